#pragma once
// Runs an awaitable on a Runtime and waits for its value on the calling thread, for results that
// are not default-constructible (a Result<T>): the runtime's future needs a default value slot.

#include <optional>
#include <utility>

#include "base/runtime/runtime.hpp"

namespace tavrel::test {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

template <class T>
T block_on(base::Runtime& runtime, boost::asio::awaitable<T> task) {
  return std::move(*runtime.block_on(as_optional(std::move(task))));
}

}  // namespace tavrel::test
