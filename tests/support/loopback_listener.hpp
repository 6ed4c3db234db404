#pragma once
// The listening side the loopback test servers share (the test relay, the test HTTP server): a
// TCP acceptor on 127.0.0.1, an accept loop, and the per-connection choice of a plain stream or a
// TLS stream after a bounded server handshake.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <utility>

namespace tavrel::test {

// Opens `acceptor` on 127.0.0.1:`port` (0: any free port) with address reuse and listens; gives
// the port bound.
std::uint16_t listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// Accepts until the acceptor fails (it was closed); each socket goes to `on_socket`, which must
// not wait.
template <class OnSocket>
boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acceptor, OnSocket on_socket) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    on_socket(std::move(socket));
  }
}

// Hands the connection to `serve` as a beast::tcp_stream, or, with `tls`, as an ssl_stream over
// it once the server handshake (bounded by 10 s) has succeeded; a failed handshake ends the
// connection. `serve(stream)` returns the awaitable that serves it.
template <class Serve>
boost::asio::awaitable<void> serve_plain_or_tls(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls,
                                                Serve serve) {
  namespace beast = boost::beast;
  beast::tcp_stream plain(std::move(socket));
  if (tls == nullptr) {
    co_await serve(std::move(plain));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> secure(std::move(plain), *tls);
  beast::get_lowest_layer(secure).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await secure.async_handshake(boost::asio::ssl::stream_base::server,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  beast::get_lowest_layer(secure).expires_never();
  co_await serve(std::move(secure));
}

}  // namespace tavrel::test
