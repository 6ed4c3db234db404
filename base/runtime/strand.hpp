#pragma once
// Races (`a || b`) on a loop run by several threads.
//
// A race spawns its branches on the executor of the coroutine that awaits it. On a loop with
// several threads two branches may then run at the same time: one completes and cancels the
// other, or frees the race's shared state, while the other is still setting itself up on another
// thread. Awaited through on_strand, the race runs on a strand and its branches take turns.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "base/runtime/blocking_pool.hpp"

namespace tavrel::base {

namespace asio = boost::asio;

// Whether `executor` is a strand: work handed to it already runs one piece at a time.
inline bool is_strand(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
         executor.target<asio::strand<BlockingPool::executor_type>>() != nullptr;
}

// Runs `task` on a strand of the calling coroutine's executor and returns its value, or rethrows
// its exception; a cancellation of the caller reaches `task`. A caller already on a strand runs
// `task` where it is: its branches take turns there already, and a strand inside a strand would
// only add hops.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
  const auto executor = co_await asio::this_coro::executor;
  if (is_strand(executor)) co_return co_await std::move(task);
  auto spawned = asio::co_spawn(asio::make_strand(executor), std::move(task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace tavrel::base
