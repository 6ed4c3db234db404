#pragma once
// The least HTTP server a floor can stand on: it reads each connection's one request to the end of
// its Content-Length body and writes a fixed reply, with nothing of the daemon's routing.

#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavrel::bench {

// Reads one request from `socket` through the end of its body; returns early when the peer closes.
inline boost::asio::awaitable<void> read_http_request(boost::asio::local::stream_protocol::socket& socket) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::string received;
  std::array<char, 4096> buffer{};
  for (;;) {
    const auto head_end = received.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const auto at = received.find("Content-Length: ");
      if (at != std::string::npos) std::from_chars(received.data() + at + 16, received.data() + head_end, length);
      if (received.size() >= head_end + 4 + length) co_return;
    }
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(buffer), use_tuple);
    if (ec) co_return;
    received.append(buffer.data(), n);
  }
}

// Answers the first request of every connection `acceptor` takes with `reply`, until it closes.
inline boost::asio::awaitable<void> answer_every_connection(boost::asio::local::stream_protocol::acceptor& acceptor,
                                                            const std::string& reply) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) co_return;
    boost::asio::co_spawn(
        acceptor.get_executor(),
        [](boost::asio::local::stream_protocol::socket s, const std::string& r) -> boost::asio::awaitable<void> {
          co_await read_http_request(s);
          co_await boost::asio::async_write(s, boost::asio::buffer(r), boost::asio::as_tuple(boost::asio::use_awaitable));
        }(std::move(socket), reply),
        boost::asio::detached);
  }
}

}  // namespace tavrel::bench
