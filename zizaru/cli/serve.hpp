#pragma once
// The serve role after the command line is read: the log keepalive (once per process, and only
// with a log file), the named-pipe variables, profile activation, then one daemon run or the
// watchdog loop over runs. Runs on the main task; the process keeps one ServeProcess for its life.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "base/expected.hpp"
#include "base/time.hpp"
#include "zizaru/cli/cli.hpp"
#include "zizaru/daemon/watchdog.hpp"

namespace tavrel::zizaru {

// What the serve role runs with. The entry's set runs the real daemon on the system clock; tests
// give their own runs and a manual clock.
struct ServeProcess {
  DaemonRunner run_daemon;  // one daemon run with the accept-intro flag
  base::Clock* clock = &base::system_clock();  // the watchdog's pauses and the keepalive's hours
  std::function<base::Expected<void, std::string>(const ServeOptions&)> activate_profile;
  bool keepalive_started = false;  // the keepalive outlives every daemon run and watchdog restart
};

// Where a serve role failed: profile activation ("FAIL: {}") or the daemon or its watchdog
// ("error: {}"); both end the process with status 1.
struct ServeFailure {
  bool activation = false;
  std::string text;
};

boost::asio::awaitable<base::Expected<void, ServeFailure>> run_serve(const ServeOptions& options,
                                                                     ServeProcess& process);

}  // namespace tavrel::zizaru
