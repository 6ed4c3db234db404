/*
 * Sends one length-prefixed frame over a Unix socket and turns the one-byte answer into success or
 * an error text. mesh_exchange fixes the deadline and owns the socket, bounded_exchange races the
 * work against the clock, and exchange_steps connects, writes, reads and lets judge_ack decide.
 * Input and output failures travel as values through all these layers.
 */
#include "agent/local_mesh/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "base/runtime/strand.hpp"

namespace tavrel::agent {
namespace {

namespace asio = boost::asio;
using Outcome = base::Expected<void, std::string>;
using UnixSocket = asio::local::stream_protocol::socket;
// Completions arrive as a tuple with the error code first, so a failed operation does not throw at
// co_await.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Outcome judge_ack(std::uint8_t byte) {
  if (byte == static_cast<std::uint8_t>(MeshAck::kAck)) return {};
  if (byte == static_cast<std::uint8_t>(MeshAck::kNack)) {
    return base::unexpected(std::string("mesh peer returned NACK (handle_incoming failed)"));
  }
  return base::unexpected(fmt::format("mesh peer returned unknown ack byte 0x{:02x}", byte));
}

asio::awaitable<Outcome> write_all(UnixSocket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
  if (ec) co_return base::unexpected(ec.message());
  if (n != bytes.size()) co_return base::unexpected(std::string("write zero"));
  co_return Outcome{};
}

asio::awaitable<Outcome> exchange_steps(UnixSocket& socket, const std::string& socket_path,
                                        std::span<const std::uint8_t> body) {
  auto [connect_error] = co_await socket.async_connect(asio::local::stream_protocol::endpoint(socket_path), kAsTuple);
  if (connect_error) co_return base::unexpected(connect_error.message());
  // The cast keeps 32 bits only, so the caller must bound the body's size first, as
  // MeshTransport::publish does.
  const std::array<std::uint8_t, 4> prefix = mesh_frame_prefix(static_cast<std::uint32_t>(body.size()));
  // `prefix` lives in this coroutine's frame, which keeps its bytes valid while the write is
  // suspended.
  if (auto wrote = co_await write_all(socket, prefix); !wrote) co_return wrote;
  if (auto wrote = co_await write_all(socket, body); !wrote) co_return wrote;
  std::uint8_t answer = 0;
  auto [read_error, n] = co_await asio::async_read(socket, asio::buffer(&answer, 1), kAsTuple);
  // The peer closed without answering. This is tested before the general error so that it gets its
  // own text.
  if (read_error == asio::error::eof || (!read_error && n == 0)) co_return base::unexpected(std::string("early eof"));
  if (read_error) co_return base::unexpected(read_error.message());
  co_return judge_ack(answer);
}

// The exchange raced with the deadline; the losing branch is cancelled and awaited, so the socket
// outlives both.
asio::awaitable<Outcome> bounded_exchange(UnixSocket& socket, const std::string& socket_path,
                                          std::span<const std::uint8_t> body, base::Clock& clock,
                                          base::SteadyTime deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The first branch to end without an exception wins. Since exchange failures are values, a
  // refused connection ends the race at once instead of waiting for the deadline.
  auto result = co_await (exchange_steps(socket, socket_path, body) || clock.sleep_until(deadline));
  // Index 0 means that the exchange finished, with success or with an error; index 1 means that
  // the sleep did.
  if (result.index() == 0) co_return std::move(std::get<0>(result));
  co_return base::unexpected(fmt::format("mesh publish timed out after {}ms", kMeshPublishDeadline.count()));
}

}  // namespace

std::array<std::uint8_t, 4> mesh_frame_prefix(std::uint32_t length) {
  // Each cast keeps the lowest 8 bits, most significant byte first: 258 (0x00000102) gives 00 00
  // 01 02.
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t mesh_frame_length(std::span<const std::uint8_t, 4> prefix) {
  // The bytes are widened before shifting, because a uint8_t would promote to a signed int and a
  // top bit shifted by 24 would land in its sign. 00 00 01 02 gives 256 + 2 = 258.
  return (static_cast<std::uint32_t>(prefix[0]) << 24) | (static_cast<std::uint32_t>(prefix[1]) << 16) |
         (static_cast<std::uint32_t>(prefix[2]) << 8) | static_cast<std::uint32_t>(prefix[3]);
}

asio::awaitable<Outcome> mesh_exchange(std::string socket_path, std::span<const std::uint8_t> body,
                                       base::Clock& clock) {
  // One absolute point in time, taken before connecting, so the steps share a single budget rather
  // than getting one each.
  const base::SteadyTime deadline = clock.steady_now() + kMeshPublishDeadline;
  UnixSocket socket(co_await asio::this_coro::executor);
  // Closed when this frame ends, whichever branch won.
  co_return co_await base::on_strand(bounded_exchange(socket, socket_path, body, clock, deadline));
}

}  // namespace tavrel::agent
