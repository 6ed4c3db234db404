/*
 * Runs an HTTP CONNECT proxy as coroutines on one io_context driven by one thread. The accept loop
 * spawns a serve coroutine for each client, which reads and records the request head, copies the
 * settings, and then either writes a scripted or error answer and ends, or connects to loopback.
 * Once connected, the two sockets pass into a shared pair and two pump coroutines copy bytes, one
 * per direction. Callers on other threads meet the coroutines only in settings_, heads_ and
 * tunnels_, which mutex_ guards.
 */
#include "tests/support/test_connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include <array>
#include <memory>
#include <utility>

// g++ 12 reports asio's awaitable frame allocator as mismatched inside this file's coroutines at -O2;
// both sides are asio's own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a peer that goes away ends a coroutine through a plain check.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string base64(std::string_view data) {
  // The length macro counts the terminating zero, so 3 input bytes give a 5-character buffer; the
  // resize below cuts it back to the 4 that are text.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The value of header `name` (case-insensitive) in `head`, if present.
std::optional<std::string> header(const std::string& head, std::string_view name) {
  // Starting at the first line end skips the request line. Each pass then takes the text between
  // two line ends, and an empty line marks the end of the head.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    // Comparing the colon's position with the name's length first keeps std::equal inside the
    // line, and rejects names that merely share a prefix.
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

using SocketPair = std::pair<tcp::socket, tcp::socket>;

// Copies one direction of the tunnel until either side ends; both directions share the pair.
asio::awaitable<void> pump(std::shared_ptr<SocketPair> sockets, bool forward) {
  // These refer into the shared pair, whose pointer lives in the coroutine frame, so both sockets
  // stay alive until the second pump has finished.
  tcp::socket& from = forward ? sockets->first : sockets->second;
  tcp::socket& to = forward ? sockets->second : sockets->first;
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), kTuple);
    if (read_ec) break;
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kTuple);
    (void)written;
    if (write_ec) break;
  }
  boost::system::error_code ignored;
  // Only the sending half is closed, so the receiver sees the end of the stream while the opposite
  // direction can still deliver what remains. The socket may already be disconnected, hence the
  // ignored error.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

TestConnectProxy::TestConnectProxy() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Port 0 lets the system choose a free port. The real number is stored before the thread starts,
  // so port() needs no lock.
  port_ = acceptor_.local_endpoint().port();
  // Spawned before run() is called, because run() returns at once when the context has no work.
  asio::co_spawn(context_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

TestConnectProxy::~TestConnectProxy() {
  // Stopping abandons pending operations rather than waiting for open tunnels. The join then
  // ensures that no coroutine is running while the members are destroyed.
  context_.stop();
  thread_.join();
}

std::string TestConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Takes effect for requests whose settings have not been copied yet; one already being answered
// keeps its mode.
void TestConnectProxy::set_mode(ConnectProxyMode mode) {
  std::lock_guard lock(mutex_);
  settings_.mode = mode;
}

void TestConnectProxy::set_success_line(std::string version, std::string reason) {
  std::lock_guard lock(mutex_);
  settings_.version = std::move(version);
  settings_.reason = std::move(reason);
}

void TestConnectProxy::require_basic(std::string user, std::string password) {
  std::lock_guard lock(mutex_);
  // Stores the complete header value so that serve can compare it in one step: user "a" with
  // password "b" gives "Basic YTpi".
  settings_.expected_auth = "Basic " + base64(user + ":" + password);
}

std::vector<std::string> TestConnectProxy::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

std::size_t TestConnectProxy::tunnels_opened() const {
  std::lock_guard lock(mutex_);
  return tunnels_;
}

TestConnectProxy::Settings TestConnectProxy::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

asio::awaitable<void> TestConnectProxy::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    // Each client gets its own coroutine, so a slow one does not hold up the next accept.
    asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> TestConnectProxy::serve(tcp::socket client) {
  std::string buffered;
  // The read may take in more than the head; head_size counts only up to and including the blank
  // line. A head that does not fit in 65536 bytes ends in an error and the connection closes
  // unrecorded.
  auto [read_ec, head_size] =
      co_await asio::async_read_until(client, asio::dynamic_buffer(buffered, 65536), "\r\n\r\n", kTuple);
  if (read_ec) co_return;
  const std::string head = buffered.substr(0, head_size);
  // What remains was sent early by the client for the target, and is forwarded once the tunnel is
  // open.
  buffered.erase(0, head_size);
  {
    std::lock_guard lock(mutex_);
    // Recorded before anything is answered, so a client that has seen a reply can rely on its head
    // being in request_heads().
    heads_.push_back(head);
  }
  // One copy serves the whole request: its fields belong together, and the mutex is not held
  // across a co_await.
  const Settings s = settings();

  // Named locals only around co_await: g++ 12 may destroy a temporary of the await expression twice.
  std::string answer;
  switch (s.mode) {
    case ConnectProxyMode::Status407:
      answer = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n\r\n";
      break;
    case ConnectProxyMode::GarbageHead:
      answer = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
      break;
    case ConnectProxyMode::OversizeHead:
      answer = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(5000, 'a') + "\r\n";
      break;
    case ConnectProxyMode::TooManyHeaders:
      answer = "HTTP/1.1 200 OK\r\n";
      for (int i = 0; i < 17; ++i) answer += "X-Header-" + std::to_string(i) + ": v\r\n";
      answer += "\r\n";
      break;
    case ConnectProxyMode::CloseEarly:
      answer = "HTTP/1.1 2";
      break;
    case ConnectProxyMode::Tunnel:
      break;
  }
  // "CONNECT host:port HTTP/1.1": only loopback targets are ever opened.
  const std::size_t space = head.find(' ');
  // For "CONNECT localhost:8443 HTTP/1.1" the spaces are at 7 and 22, so the target is the 14
  // characters from 8, and its last colon splits host from port.
  const std::size_t end = head.find(' ', space + 1);
  const std::string target = head.substr(space + 1, end - space - 1);
  const std::size_t colon = target.rfind(':');
  const std::string host = target.substr(0, colon);
  // An empty answer means Tunnel mode so far. A missing header yields nullopt, which differs from
  // the expected value and is refused like a wrong one.
  if (answer.empty() && s.expected_auth && header(head, "Proxy-Authorization") != s.expected_auth) {
    answer = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
  }
  if (answer.empty() && host != "127.0.0.1" && host != "localhost") answer = "HTTP/1.1 403 Forbidden\r\n\r\n";
  if (!answer.empty()) {
    co_await asio::async_write(client, asio::buffer(answer), kTuple);
    co_return;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
  tcp::socket upstream(client.get_executor());
  auto [connect_ec] =
      co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
  if (connect_ec) {
    answer = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(answer), kTuple);
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    // Counted before the success line is written, so a client that has read that line already
    // finds its tunnel in tunnels_opened().
    ++tunnels_;
  }
  answer = s.version + " 200 " + s.reason + "\r\n\r\n";
  co_await asio::async_write(client, asio::buffer(answer), kTuple);
  // Must finish before the pumps start, or bytes read later from the client could reach the target
  // ahead of these.
  if (!buffered.empty()) co_await asio::async_write(upstream, asio::buffer(buffered), kTuple);
  auto sockets = std::make_shared<SocketPair>(std::move(client), std::move(upstream));
  asio::co_spawn(context_, pump(sockets, true), asio::detached);
  asio::co_spawn(context_, pump(sockets, false), asio::detached);
}

}  // namespace tavrel::test
