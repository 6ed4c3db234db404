/*
 * Awaits the daemon runner in a loop and keeps two separate pieces of state between failures: a
 * restart delay that only grows, and the times of recent failures, which decide when to stop
 * restarting.
 */
#include "zizaru/daemon/watchdog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>

#include "base/log/log.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kWatchdogLogTarget = "tavrel_zizaru";
constexpr std::uint64_t kDelayCapSecs = 60;
constexpr auto kCrashWindow = std::chrono::seconds(60);
constexpr std::size_t kCrashLimit = 5;

}  // namespace

asio::awaitable<base::Expected<void, std::string>> run_watchdog(bool accept_intro, DaemonRunner runner,
                                                                base::Clock& clock) {
  std::uint64_t delay_secs = 1;
  std::deque<base::SteadyTime> recent_failures;
  for (;;) {
    base::log::info(kWatchdogLogTarget, "V019-DAEMON-02: starting daemon under watchdog",
                    {{"delay_secs", delay_secs}, {"crashes_in_window", recent_failures.size()}});
    base::Expected<void, std::string> result = co_await runner(accept_intro);
    if (result) {
      base::log::info(kWatchdogLogTarget, "daemon exited cleanly — watchdog stopping");
      co_return base::Expected<void, std::string>{};
    }
    const std::string error = std::move(result).error();
    base::log::warn(kWatchdogLogTarget, "daemon exited with error; watchdog evaluating restart", {{"error", error}});

    const base::SteadyTime now = clock.steady_now();
    // A failure exactly 60 s old is already dropped. Pruning comes before the count, or old
    // failures would count towards the limit.
    std::erase_if(recent_failures, [&](base::SteadyTime t) { return now - t >= kCrashWindow; });
    recent_failures.push_back(now);
    // A daemon that fails at once gets here on its fifth failure, about 15 s after the first (1 +
    // 2 + 4 + 8).
    if (recent_failures.size() >= kCrashLimit) {
      co_return base::unexpected(fmt::format("V019-DAEMON-02: crash loop detected — {} crashes within 60s. Last error: {}",
                                             recent_failures.size(), error));
    }
    co_await clock.sleep_for(std::chrono::seconds(delay_secs));
    // After 32 comes min(64, 60) = 60. A long healthy run does not bring the delay back to 1.
    delay_secs = std::min(delay_secs * 2, kDelayCapSecs);
  }
}

}  // namespace tavrel::zizaru
