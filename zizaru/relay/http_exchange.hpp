#pragma once
// One HTTP/1.1 exchange over a connection of its own: the outbound side's plain HTTP clients (the
// short-link API and the release fetch) share it. It resolves the host (or takes an IP literal),
// connects directly or through a CONNECT tunnel, runs TLS with SNI and the host-name check for
// https origins, writes the request and reads the answer with a body limit. The whole exchange is
// bounded by one deadline on the real steady clock.
//
// Stateless; the TLS context must outlive the call.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

// An http:// or https:// URL cut into what a connection needs.
struct HttpOrigin {
  bool tls = false;
  std::string host;  // as written, brackets kept for IPv6 (the Host header)
  std::string bare_host;
  std::string port;
  std::string path;  // from the first "/" on (query included), "" when the URL has none
};

// nullopt for another scheme, user information, an empty host or a port that is not decimal.
std::optional<HttpOrigin> parse_http_origin(std::string_view url);

struct HttpExchangeAnswer {
  unsigned status = 0;
  std::string body;
  std::string location;  // the Location header, "" when absent
};

struct HttpExchangeFailure {
  enum class Stage : std::uint8_t {
    Request,  // resolving, connecting, the tunnel, TLS, writing, or the answer's head
    Body,     // reading the answer's body
  };
  Stage stage = Stage::Request;
  bool body_too_large = false;  // the body passed the limit
  std::string text;             // "operation timed out" once the deadline has passed
};

struct HttpExchangeOptions {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t body_limit = 1 << 20;
  asio::ssl::context* tls = nullptr;     // needed for https origins
  std::optional<std::string> proxy_url;  // an http:// proxy to tunnel through; never logged here
};

// Sends `request` (its Host header is set here) to `origin` and reads the answer.
asio::awaitable<base::Expected<HttpExchangeAnswer, HttpExchangeFailure>> http_exchange(
    const HttpOrigin& origin, boost::beast::http::request<boost::beast::http::string_body> request,
    HttpExchangeOptions options);

}  // namespace tavrel::zizaru
