#pragma once
// An HTTP CONNECT proxy on 127.0.0.1 (port 0), on its own thread, for tunnel tests. Its mode decides
// how it answers each CONNECT; in Tunnel mode it connects to the requested loopback target and
// copies bytes both ways. Every request head it reads is recorded.
//
// Thread-safe: the setters and readers may be called from any thread while it runs.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::test {

enum class ConnectProxyMode : std::uint8_t {
  Tunnel,         // "<version> 200 <reason>", then the tunnel (407 when the credentials are wrong)
  Status407,      // "HTTP/1.1 407 Proxy Authentication Required"
  GarbageHead,    // a head that is no HTTP response
  OversizeHead,   // a 5000-byte header line with no end of head
  TooManyHeaders, // 200 with 17 header lines
  CloseEarly,     // half a status line, then close
};

class TestConnectProxy {
 public:
  TestConnectProxy();
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  void set_mode(ConnectProxyMode mode);
  // The status line's version and reason phrase in Tunnel mode ("HTTP/1.1", "Connection established").
  void set_success_line(std::string version, std::string reason);
  // Tunnel mode then requires "Proxy-Authorization: Basic <base64(user:password)>".
  void require_basic(std::string user, std::string password);

  // Every CONNECT head received, in order, as read (up to and including the blank line).
  std::vector<std::string> request_heads() const;
  // Number of tunnels that reached their target.
  std::size_t tunnels_opened() const;

 private:
  struct Settings {
    ConnectProxyMode mode = ConnectProxyMode::Tunnel;
    std::string version = "HTTP/1.1";
    std::string reason = "Connection established";
    std::optional<std::string> expected_auth;  // the whole header value
  };
  Settings settings() const;
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);

  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  Settings settings_;                 // guarded by mutex_
  std::vector<std::string> heads_;    // guarded by mutex_
  std::size_t tunnels_ = 0;           // guarded by mutex_
  std::thread thread_;
};

}  // namespace tavrel::test
