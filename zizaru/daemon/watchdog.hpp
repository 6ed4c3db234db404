#pragma once
// The `serve --watchdog` loop: runs the daemon again after a failed run, after 1, 2, 4, 8, 16, 32
// and then 60 seconds, and gives up when five failures fall within 60 seconds. A run that ends
// successfully ends the loop. Runs on the serve task; not shared.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

// One run of the daemon with the accept-intro flag; the error is its display text.
using DaemonRunner = std::function<asio::awaitable<base::Expected<void, std::string>>(bool accept_intro)>;

// Success after the first successful run; otherwise "V019-DAEMON-02: crash loop detected — {n}
// crashes within 60s. Last error: {error}". Sleeps on `clock`.
asio::awaitable<base::Expected<void, std::string>> run_watchdog(bool accept_intro, DaemonRunner runner,
                                                                base::Clock& clock);

}  // namespace tavrel::zizaru
