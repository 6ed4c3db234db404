#include "zizaru/daemon/shutdown.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <optional>

#include "base/log/log.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/runtime.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kSignalsTarget = "tavrel_zizaru::shutdown";

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace shutdown_detail {

// The process's signal listeners and the current waiter, if any.
struct SignalState {
  std::mutex mutex;
  std::unique_ptr<asio::signal_set> signals;           // guarded by mutex; never removed
  std::optional<base::CancellationToken> waiter;       // guarded by mutex
  int last_signal = 0;                                 // guarded by mutex
  int pending = 0;       // a signal that came before any wait began; guarded by mutex
  bool fired = false;    // a wait has been given its signal; guarded by mutex
};

}  // namespace shutdown_detail

namespace {

using shutdown_detail::SignalState;

SignalState& state() {
  static SignalState* s = new SignalState();  // outlives detached tasks at exit
  return *s;
}

asio::awaitable<void> deliver_signals(asio::signal_set* signals) {
  for (;;) {
    auto [err, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (err) co_return;
    SignalState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.waiter) {
      s.last_signal = number;
      s.fired = true;
      s.waiter->cancel();
      s.waiter.reset();
    } else if (!s.fired) {
      s.pending = number;  // still starting: the first wait takes it
      base::log::debug(kSignalsTarget, "signal kept for the first shutdown wait", {{"signal", number}});
    } else {
      base::log::debug(kSignalsTarget, "signal ignored: shutdown already under way", {{"signal", number}});
    }
  }
}

void install_once(const asio::any_io_executor& executor) {
  SignalState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.signals) return;
  s.signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  s.signals->add(SIGTERM, ec);
  if (ec) {
    std::fprintf(stderr, "failed to install SIGTERM handler: %s\n", ec.message().c_str());
    std::abort();
  }
  s.signals->add(SIGINT, ec);
  if (ec) {
    std::fprintf(stderr, "failed to install Ctrl+C handler: %s\n", ec.message().c_str());
    std::abort();
  }
  base::spawn_task(executor, deliver_signals(s.signals.get()), "shutdown_signals");
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace shutdown_detail {

// Unregisters an abandoned wait, so that its signal is not consumed on its behalf.
struct WaiterGuard {
  ~WaiterGuard() {
    SignalState& s = state();
    std::lock_guard lock(s.mutex);
    s.waiter.reset();
  }
};

}  // namespace shutdown_detail

namespace {

using shutdown_detail::WaiterGuard;

}  // namespace

void install_shutdown_signals(const asio::any_io_executor& executor) { install_once(executor); }

asio::awaitable<void> wait_for_shutdown_signal() {
  install_once(co_await asio::this_coro::executor);
  base::CancellationToken fired;
  {
    SignalState& s = state();
    std::lock_guard lock(s.mutex);
    if (s.pending != 0) {
      s.last_signal = std::exchange(s.pending, 0);
      s.fired = true;
      fired.cancel();
    } else {
      s.waiter = fired;
    }
  }
  WaiterGuard guard;
  co_await fired.cancelled();
  int number = 0;
  {
    SignalState& s = state();
    std::lock_guard lock(s.mutex);
    number = s.last_signal;
  }
  base::log::info(kSignalsTarget, number == SIGTERM ? "received SIGTERM" : "received Ctrl+C");
}

void checkpoint_wal(agent::Database& db) {
  struct Outcome {
    std::optional<std::string> error;
    bool row = false;
    std::int64_t busy = 0, log = 0, checkpointed = 0;
  };
  const Outcome o = db.with_connection([](agent::Connection& c) noexcept {
    Outcome out;
    auto stmt = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!stmt) {
      out.error = stmt.error().display();
      return out;
    }
    auto row = stmt->step();
    if (!row) {
      out.error = row.error().display();
      return out;
    }
    if (!*row) return out;
    auto busy = stmt->get<std::int64_t>(0);
    auto log = stmt->get<std::int64_t>(1);
    auto done = stmt->get<std::int64_t>(2);
    if (!busy || !log || !done) {
      out.error = (!busy ? busy.error() : !log ? log.error() : done.error()).display();
      return out;
    }
    out.row = true;
    out.busy = *busy;
    out.log = *log;
    out.checkpointed = *done;
    return out;
  });
  if (o.error) {
    base::log::warn(kSignalsTarget, "WAL checkpoint failed", {{"error", *o.error}});
  } else if (!o.row) {
    base::log::warn(kSignalsTarget, "WAL checkpoint returned no rows");
  } else if (o.busy != 0) {
    base::log::warn(kSignalsTarget, "WAL checkpoint was blocked",
                    {{"busy", o.busy}, {"log", o.log}, {"checkpointed", o.checkpointed}});
  } else {
    base::log::info(kSignalsTarget, "WAL checkpoint completed", {{"log", o.log}, {"checkpointed", o.checkpointed}});
  }
}

}  // namespace tavrel::zizaru
