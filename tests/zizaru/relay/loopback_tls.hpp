#pragma once
// Loopback helpers for the TLS and proxy tests: a TLS server that presents one chain of the TestPki
// and answers "ping" with "pong", a client round trip through the relay's TLS configuration, and a
// bounded run of one coroutine on a test-owned io_context.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/runtime.hpp"
#include "tests/support/test_pki.hpp"
#include "zizaru/relay/tls.hpp"

namespace tavrel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::kTuple;

class LoopbackTlsServer {
 public:
  LoopbackTlsServer(asio::io_context& io, const TestPki& pki, TestChain chain)
      : context_(asio::ssl::context::tls_server), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    pki.use_chain(context_, chain);
    asio::co_spawn(io, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
    auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (hs_ec) co_return;
    std::string in(4, '\0');
    auto [read_ec, n] = co_await asio::async_read(stream, asio::buffer(in), kTuple);
    if (read_ec || in != "ping") co_return;
    std::string out = "pong";
    co_await asio::async_write(stream, asio::buffer(out), kTuple);
  }

  asio::ssl::context context_;
  tcp::acceptor acceptor_;
};

// Handshakes over `socket` for `host` with `config` and exchanges ping/pong. "" on success, else the
// failure text as the relay connection would report it.
inline asio::awaitable<std::string> tls_round_trip(tcp::socket socket, std::shared_ptr<zizaru::RelayTlsConfig> config,
                                                   std::string host) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), config->context());
  if (auto prepared = zizaru::prepare_relay_tls(stream.native_handle(), host); !prepared) co_return prepared.error();
  auto [hs_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hs_ec) co_return zizaru::tls_failure_text(stream.native_handle(), hs_ec);
  std::string out = "ping";
  auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(out), kTuple);
  if (write_ec) co_return write_ec.message();
  std::string in(4, '\0');
  auto [read_ec, n] = co_await asio::async_read(stream, asio::buffer(in), kTuple);
  if (read_ec) co_return read_ec.message();
  co_return in == "pong" ? std::string() : "unexpected answer " + in;
}

// Runs `task` on `io` (driven by this thread) until it ends or 10 s pass.
template <class T>
std::optional<T> run_bounded(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> result;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    done = true;
    if (!error) result = std::move(value);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(done) << "task did not finish within 10 s";
  return result;
}

}  // namespace tavrel::test
