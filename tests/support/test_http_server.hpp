#pragma once
// An HTTP server for the tests of our HTTP clients (release fetch, downloads through curl): a Beast
// server on 127.0.0.1, plain or TLS with a TestPki chain, on a thread of its own. Each path answers
// from its script: a status, headers and a body, written at once or trickled a few bytes per
// interval, optionally after a delay before the head, or never answered at all (the request is read
// and the connection held silent until the server ends). A path without a script answers 404 "not
// found". Every request is counted and recorded, so a case can also assert that nothing was asked.
//
//   test::TestHttpServer server({.tls = true, .pki = &pki});
//   server.route("/.well-known/tavrel.json", {.status = 200, .body = manifest});
//   ... fetch server.url("/.well-known/tavrel.json") ...
//   EXPECT_EQ(server.request_count("/.well-known/tavrel.json"), 1u);
//
// Thread-safe: every public member may be called from any thread; waits are bounded in real time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_pki.hpp"

namespace tavrel::test {

struct TestHttpServerOptions {
  bool tls = false;
  const TestPki* pki = nullptr;  // required with tls; must outlive the server
  TestChain chain = TestChain::Good;
  std::uint16_t port = 0;  // 0: any free port
};

// How one path answers.
struct HttpScript {
  unsigned status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // extra header lines, e.g. Location
  std::chrono::milliseconds head_delay{0};                  // wait before the head is written
  std::size_t trickle_bytes = 0;                            // > 0: the body in pieces of this size
  std::chrono::milliseconds trickle_interval{0};            // the wait before each piece
  bool no_answer = false;                                   // read the request, answer nothing
};

struct HttpServerRequest {
  std::string method;
  std::string target;                         // as sent, query included
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TestHttpServer {
 public:
  explicit TestHttpServer(TestHttpServerOptions options = {});
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Scripts `path` (the target up to any '?'), replacing its earlier script.
  void route(std::string path, HttpScript script);

  std::uint16_t port() const;
  // "http(s)://<host>:<port><path>".
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Requests read so far, all paths or one path.
  std::size_t request_count() const;
  std::size_t request_count(std::string_view path) const;
  std::vector<HttpServerRequest> requests() const;

  // Polls `done` until it holds or `timeout` passes; returns its last value.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::test
