/*
 * Holds the mesh flag and two replaceable slots, and keeps the flag in step with the database. The
 * watcher polls the database and hands the result to set_enabled, which counts a real change and
 * wakes the coroutines suspended in wait_changed. Flag and count have separate locks, taken one
 * after the other and never nested, so a waiter should read changes() before is_enabled(). The
 * slots are independent of the flag: switching it does not empty them.
 */
#include "agent/local_mesh/controller.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "agent/storage/database.hpp"
#include "base/log/log.hpp"
#include "base/runtime/strand.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kMeshControllerTarget = "tavrel_agent::local_mesh::controller";
// Waiting and notifying must name the same queue of the monitor, or a change would wake nobody.
constexpr int kChangeQueue = 0;

}  // namespace

bool LocalMeshController::is_enabled() const {
  std::shared_lock lock(flag_mutex_);
  return enabled_;
}

bool LocalMeshController::set_enabled(bool enabled) {
  bool previous = false;
  {
    std::unique_lock lock(flag_mutex_);
    // Read and replaced under one exclusive lock, so of two concurrent calls storing the same new
    // value only one sees a transition.
    previous = enabled_;
    enabled_ = enabled;
  }
  if (previous != enabled) {
    // After the flag's lock is gone: a woken waiter reads the new value at once.
    std::lock_guard lock(changed_.mutex());
    // Raised under the mutex that guards the count, together with the notification, so that both
    // belong to one step for waiters.
    ++change_count_;
    changed_.notify_all(kChangeQueue);
  }
  return previous;
}

std::uint64_t LocalMeshController::changes() const {
  std::lock_guard lock(changed_.mutex());
  return change_count_;
}

boost::asio::awaitable<void> LocalMeshController::wait_changed(std::uint64_t seen) const {
  // Returns without suspending when the count has already moved, for instance when `seen` is 3 and
  // the count is 4.
  while (changes() == seen) {
    auto changed = changed_.wait(kChangeQueue, [this, seen] { return change_count_ != seen; });
    co_await std::move(changed);
  }
}

std::shared_ptr<EnvelopeTransport> LocalMeshController::mesh_route() const {
  std::shared_lock lock(route_mutex_);
  // The copy shares ownership, so a caller can finish with this route even if the slot is replaced
  // meanwhile.
  return route_;
}

std::shared_ptr<PeerRegistry> LocalMeshController::registry() const {
  std::shared_lock lock(registry_mutex_);
  return registry_;
}

void LocalMeshController::install_mesh_route(std::shared_ptr<EnvelopeTransport> route) {
  std::unique_lock lock(route_mutex_);
  route_ = std::move(route);
}

void LocalMeshController::install_registry(std::shared_ptr<PeerRegistry> registry) {
  std::unique_lock lock(registry_mutex_);
  registry_ = std::move(registry);
}

boost::asio::awaitable<void> watch_local_mesh_flag(std::shared_ptr<LocalMeshController> controller,
                                                   std::shared_ptr<Database> db, base::CancellationToken stop,
                                                   base::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool initial = controller->is_enabled();
  base::log::info(kMeshControllerTarget, "LocalMeshController: watcher task started",
                  {{"poll_interval_secs", static_cast<std::uint64_t>(kLocalMeshPollInterval.count())},
                   {"initial_enabled", initial}});
  base::Ticker ticker(clock, clock.steady_now(), kLocalMeshPollInterval);
  co_await ticker.tick();  // the first tick is due at once: the first poll comes one period later
  for (;;) {
    // Cancellation is the first operand, so index 0 means stop. The poll below is not part of the
    // race: a stop arriving during it is acted on in the next round, after its result is stored.
    auto race = base::on_strand(stop.cancelled() || ticker.tick());
    auto woke = co_await std::move(race);
    if (woke.index() == 0) {
      base::log::debug(kMeshControllerTarget, "LocalMeshController: watcher cancelled");
      co_return;
    }
    // The reference stays valid during the blocking call because this coroutine's frame holds
    // `db`.
    Database& database = *db;
    auto poll = base::spawn_blocking([&database] { return is_local_mesh_enabled(database); });
    const bool now_enabled = co_await std::move(poll);
    const bool previous = controller->set_enabled(now_enabled);
    // Compared with the value that set_enabled replaced, not with the last poll, so a change
    // already made by another caller is not logged as a transition here.
    if (previous != now_enabled) {
      base::log::info(
          kMeshControllerTarget,
          "LocalMeshController: local_mesh_enabled transitioned (operator flag flip detected via metadata poll)",
          {{"prev", previous}, {"new", now_enabled}});
    }
  }
}

boost::asio::awaitable<base::TaskHandle> spawn_watcher(std::shared_ptr<LocalMeshController> controller,
                                                       std::shared_ptr<Database> db, base::CancellationToken stop,
                                                       base::Clock& clock) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The pointers and the token move into the new coroutine, while `clock` is passed by reference.
  co_return base::spawn_task(executor, watch_local_mesh_flag(std::move(controller), std::move(db), std::move(stop), clock),
                             "local_mesh_controller");
}

}  // namespace tavrel::agent
