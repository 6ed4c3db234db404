#pragma once
// The executable's supervision wrapper and its two liveness tasks for the log.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/supervise.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

// base::supervised under the executable's supervisor target.
asio::awaitable<void> supervised(std::string task_name, base::Criticality criticality, asio::awaitable<void> body);

// Writes "log-keepalive: 0 ticks since start" at once and one line every hour after, for the life
// of the process, so that a log file under the default filter gets a line at least hourly.
asio::awaitable<void> log_keepalive_task(base::Clock& clock = base::system_clock());

// Writes one `log_heartbeat` event a minute (a target the default filter leaves out) until
// `shutdown` fires. Missed minutes are written back to back with consecutive `seq` values.
asio::awaitable<void> log_heartbeat(base::CancellationToken shutdown, base::Clock& clock = base::system_clock());

}  // namespace tavrel::zizaru
