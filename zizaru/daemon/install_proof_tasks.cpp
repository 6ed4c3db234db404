/*
 * Runs install-proof passes on the blocking pool, either once or from a five-second polling loop
 * that first looks for the pending file. Both tasks share one_pass and wait for it, so passes
 * within a task never overlap.
 */
#include "zizaru/daemon/install_proof_tasks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <system_error>

#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::chrono::seconds kPollPeriod{5};

boost::asio::awaitable<void> one_pass(const std::filesystem::path& data_dir, base::Clock& clock,
                                      const agent::install_proof::InstallProofOptions& options) {
  // Capturing by reference is sound because the awaiting caller keeps the arguments alive until
  // the pass ends.
  co_await base::spawn_blocking([&] { agent::install_proof::dispatch_install_proof(data_dir, clock, options); });
}

bool pending_exists(const std::filesystem::path& data_dir) {
  // A failed lookup counts as no file; the next tick looks again.
  std::error_code ec;
  return std::filesystem::exists(data_dir / "install-proof-pending.json", ec) && !ec;
}

}  // namespace

boost::asio::awaitable<void> install_proof_once_task(std::filesystem::path data_dir, base::Clock& clock,
                                                     agent::install_proof::InstallProofOptions options) {
  co_await one_pass(data_dir, clock, options);
}

boost::asio::awaitable<void> install_proof_poll_task(std::filesystem::path data_dir, base::CancellationToken shutdown,
                                                     base::Clock& clock,
                                                     agent::install_proof::InstallProofOptions options) {
  using namespace boost::asio::experimental::awaitable_operators;
  base::Ticker ticker(clock, clock.steady_now(), kPollPeriod);
  co_await ticker.tick();  // due at once: the first check comes one period later
  for (;;) {
    if (shutdown.is_cancelled()) co_return;
    // Overdue ticks skip the race. If the check at 5 s starts a pass lasting until 17 s, the ticks
    // for 10 and 15 fire at once and the next wait ends at 20.
    if (clock.steady_now() >= ticker.next_due()) {
      co_await ticker.tick();
    } else {
      auto first = co_await base::on_strand(shutdown.cancelled() || ticker.tick());
      if (first.index() == 0) co_return;
    }
    if (pending_exists(data_dir)) co_await one_pass(data_dir, clock, options);
  }
}

}  // namespace tavrel::zizaru
