/*
 * Wraps task bodies in the shared supervisor and runs two log writers paced by a ticker on a
 * supplied clock. Both writers use up the ticker's immediate first tick before their loop, so
 * periodic lines start one full period later. The hourly writer has no stop of its own, while the
 * minute writer watches a cancellation token.
 */
#include "zizaru/daemon/supervisor.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <limits>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/runtime/strand.hpp"

namespace tavrel::zizaru {
namespace {

constexpr const char* kKeepaliveTarget = "tavrel_zizaru";
constexpr const char* kHeartbeatTarget = "log_heartbeat";
constexpr std::chrono::seconds kKeepalivePeriod{3600};
constexpr std::chrono::seconds kHeartbeatPeriod{60};

bool coin_flip() { return base::random_uniform_u64(2) == 1; }

}  // namespace

asio::awaitable<void> supervised(std::string task_name, base::Criticality criticality, asio::awaitable<void> body) {
  co_await base::supervised(base::kSupervisorTarget, std::move(task_name), criticality, std::move(body));
}

asio::awaitable<void> log_keepalive_task(base::Clock& clock) {
  std::uint64_t ticks = 0;
  const base::SteadyTime start = clock.steady_now();
  base::log::info(kKeepaliveTarget, "log-keepalive: 0 ticks since start", {{"ticks", ticks}, {"elapsed_secs", 0}});
  base::Ticker ticker(clock, start, kKeepalivePeriod);
  co_await ticker.tick();  // the first tick is due at once and writes nothing
  for (;;) {
    co_await ticker.tick();
    // The count stays at its maximum instead of wrapping back to 0.
    if (ticks != std::numeric_limits<std::uint64_t>::max()) ++ticks;
    const auto now = clock.steady_now();
    const std::uint64_t elapsed =
        now > start ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count())
                    : 0;
    base::log::info(kKeepaliveTarget, fmt::format("log-keepalive: {} ticks since start ({}s elapsed)", ticks, elapsed),
                    {{"ticks", ticks}, {"elapsed_secs", elapsed}});
  }
}

asio::awaitable<void> log_heartbeat(base::CancellationToken shutdown, base::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::Ticker ticker(clock, clock.steady_now(), kHeartbeatPeriod);
  co_await ticker.tick();  // due at once, writes nothing
  std::uint64_t seq = 0;
  for (;;) {
    // When the stop and a tick are both ready, which one wins is drawn anew on every pass.
    const bool stop_first = coin_flip();
    if (stop_first && shutdown.is_cancelled()) break;
    // An overdue tick is taken without a race, which writes out missed minutes one per pass. The
    // coin lets a stop cut into such a backlog: the chance that three passes in a row put the tick
    // first is 1 in 8.
    if (clock.steady_now() >= ticker.next_due()) {
      co_await ticker.tick();
    } else {
      // Nothing is due here, so the stop is honoured whichever way the coin fell.
      if (shutdown.is_cancelled()) break;
      auto race = base::on_strand(shutdown.cancelled() || ticker.tick());
      auto first = co_await std::move(race);
      if (first.index() == 0) break;
    }
    ++seq;
    base::log::info(kHeartbeatTarget, "log_heartbeat", {{"seq", seq}});
  }
}

}  // namespace tavrel::zizaru
