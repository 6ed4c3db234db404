/*
 * Sends one HTTP request over a new connection, plain or TLS, directly or through a proxy tunnel,
 * and returns the status, the Location header and the body. A URL is first split into an origin;
 * the exchange then opens the connection, does the TLS handshake if needed, writes the request and
 * reads the answer. One absolute deadline bounds it all: a timer raced against name lookup and
 * tunnel set-up, and the stream's own expiry from then on. Network failures come back as values
 * that name the stage, and a redirect is reported, not followed.
 */
#include "zizaru/relay/http_exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <utility>
#include <vector>

#include "base/runtime/strand.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/relay/name_lookup.hpp"
#include "zizaru/relay/proxy.hpp"
#include "zizaru/relay/tls.hpp"

// g++ 12 reports asio's awaitable frame allocator as mismatched inside coroutines at -O2; both sides
// are asio's own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrel::zizaru {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

using base::kTuple;
constexpr std::string_view kTimedOut = "operation timed out";

// The Request stage covers everything up to and including the answer's header: lookup, tunnel,
// connect, handshake and writing. The false says that no body limit was involved.
HttpExchangeFailure request_failure(std::string text) {
  return HttpExchangeFailure{HttpExchangeFailure::Stage::Request, false, std::move(text)};
}

// An expiry below a TLS stream reaches the caller as a plain cancellation; past the deadline any
// failure is the time-out.
std::string failure_text(const boost::system::error_code& ec, Clock::time_point deadline) {
  if (Clock::now() >= deadline || ec == beast::error::timeout) return std::string(kTimedOut);
  return ec.message();
}

// A failure while reading the answer: a body over the limit says so, anything else as failure_text.
HttpExchangeFailure body_failure(const boost::system::error_code& ec, Clock::time_point deadline) {
  const bool too_large = ec == http::error::body_limit;
  return HttpExchangeFailure{HttpExchangeFailure::Stage::Body, too_large,
                             too_large ? ec.message() : failure_text(ec, deadline)};
}

// Works on the plain and the TLS stream alike. It sets no time limit itself: the caller must have
// put the deadline on the underlying TCP stream, and the stream and request must live until this
// completes.
template <class Stream>
asio::awaitable<base::Expected<HttpExchangeAnswer, HttpExchangeFailure>> write_and_read(
    Stream& stream, http::request<http::string_body>& request, const HttpExchangeOptions& options) {
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  if (write_ec) co_return base::unexpected(request_failure(failure_text(write_ec, options.deadline)));
  // Both reads share this buffer, because the header read may already have taken in the start of
  // the body.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the header is read, since a declared length is checked against it there.
  parser.body_limit(options.body_limit);
  auto [head_ec, head] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  // With a limit of 1000, an announced Content-Length of 1001 fails already at the header. It is
  // reported as a Body failure, just like a body found too long while being read.
  if (head_ec == http::error::body_limit) co_return base::unexpected(body_failure(head_ec, options.deadline));
  if (head_ec) co_return base::unexpected(request_failure(failure_text(head_ec, options.deadline)));
  auto [body_ec, read] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (body_ec) co_return base::unexpected(body_failure(body_ec, options.deadline));
  HttpExchangeAnswer answer;
  answer.status = parser.get().result_int();
  // The header value is a view into the parser, so it is copied out; with several Location fields
  // the first one counts.
  if (auto location = parser.get().find(http::field::location); location != parser.get().end()) {
    answer.location = std::string(location->value());
  }
  answer.body = std::move(parser.get().body());
  co_return answer;
}

// The target's addresses: an IP literal as it is, a name through the system resolver, waited for
// until the deadline at most.
asio::awaitable<base::Expected<std::vector<tcp::endpoint>, HttpExchangeFailure>> resolve_target(
    const HttpOrigin& origin, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code address_ec;
  // An IP literal skips the resolver. The bare host is needed here, since make_address does not
  // accept the brackets of an IPv6 host.
  const auto address = asio::ip::make_address(origin.bare_host, address_ec);
  if (!address_ec) {
    // stoul throws on text that is not a number; parse_http_origin lets only digits up to 65535
    // through, so an origin built by hand must keep to that.
    endpoints.emplace_back(address, static_cast<std::uint16_t>(std::stoul(origin.port)));
    co_return endpoints;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever side finishes first cancels the other. A deadline already past makes the timer
  // complete at once, so the wait never goes beyond it.
  auto raced = co_await base::on_strand(look_up_name(origin.bare_host, origin.port) ||
                                        timer.async_wait(asio::use_awaitable));
  // Index 1 is the timer: the deadline came before the lookup's result.
  if (raced.index() == 1) co_return base::unexpected(request_failure(std::string(kTimedOut)));
  NameLookup& found = std::get<0>(raced);
  if (found.error) co_return base::unexpected(request_failure(found.error.message()));
  co_return std::move(found.endpoints);
}

// The tunnel's outcome in a default-constructible holder, as a race on a strand needs.
asio::awaitable<std::optional<base::Expected<tcp::socket, ProxyError>>> tunnel_attempt(std::string proxy_url,
                                                                                       std::string host,
                                                                                       std::uint16_t port) {
  co_return co_await connect_via_proxy(std::move(proxy_url), std::move(host), port);
}

asio::awaitable<base::Expected<tcp::socket, HttpExchangeFailure>> tunnel_to(const HttpOrigin& origin,
                                                                            std::string proxy_url,
                                                                            Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  const auto port = static_cast<std::uint16_t>(std::stoul(origin.port));
  // The tunnel code gets the host as text without brackets or port, and the port as a number. The
  // timer bounds the whole set-up, since there is no stream yet that could carry an expiry.
  auto raced = co_await base::on_strand(tunnel_attempt(std::move(proxy_url), origin.bare_host, port) ||
                                        timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return base::unexpected(request_failure(std::string(kTimedOut)));
  // The optional is filled whenever this branch wins, because tunnel_attempt returns a socket or
  // an error in it; hence no test before the dereference.
  auto tunnel = std::move(*std::get<0>(raced));
  if (!tunnel) co_return base::unexpected(request_failure(std::move(tunnel.error().message)));
  co_return std::move(*tunnel);
}

asio::awaitable<base::Expected<beast::tcp_stream, HttpExchangeFailure>> open_connection(
    const HttpOrigin& origin, const HttpExchangeOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  // With a proxy the target's name is not looked up here but passed on to the tunnel code.
  if (options.proxy_url) {
    auto tunnel = co_await tunnel_to(origin, *options.proxy_url, options.deadline);
    if (!tunnel) co_return base::unexpected(std::move(tunnel.error()));
    beast::tcp_stream stream(std::move(*tunnel));
    // The timer of the tunnel race is gone by now. Without this expiry the handshake and the
    // transfer over the tunnel would have no time limit.
    stream.expires_at(options.deadline);
    co_return stream;
  }
  auto endpoints = co_await resolve_target(origin, options.deadline);
  if (!endpoints) co_return base::unexpected(std::move(endpoints.error()));
  beast::tcp_stream stream(executor);
  // An absolute time, so setting it once bounds the connect and each later operation together
  // rather than granting each a fresh allowance.
  stream.expires_at(options.deadline);
  // Tries the endpoints in order until one accepts; the single expiry covers all attempts, so a
  // silent first address can use up the time of the rest.
  auto [connect_ec, endpoint] = co_await stream.async_connect(*endpoints, kTuple);
  if (connect_ec) co_return base::unexpected(request_failure(failure_text(connect_ec, options.deadline)));
  co_return stream;
}

}  // namespace

// Splits an absolute URL whose scheme is lower-case http or https; other schemes give nullopt.
// After https, the text h:8443/a?b yields host h:8443, bare_host h, port 8443 and path /a?b.
// Without a slash the path keeps its default.
std::optional<HttpOrigin> parse_http_origin(std::string_view url) {
  HttpOrigin o;
  if (url.starts_with("https://")) {
    o.tls = true;
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  if (slash != std::string_view::npos) o.path = std::string(url.substr(slash));
  // User information before the host is refused, not stripped.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    // A bracketed IPv6 host has colons of its own, so the port is looked for only after the
    // bracket: [::1]:8080 gives bare_host ::1 and port 8080. Anything but a colon after the
    // bracket is refused.
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
    o.bare_host = std::string(host.substr(1, host.size() - 2));
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    o.bare_host = std::string(host);
  }
  // Refuses hosts such as [] or :80, which leave nothing to connect to. Capping the port at five
  // characters also keeps stoul below from going out of range.
  if (o.bare_host.empty() || port.size() > 5) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // 65535 passes and 65536 does not, so the later casts to 16 bits lose nothing.
  if (!port.empty() && std::stoul(std::string(port)) > 65535) return std::nullopt;
  // Kept as written, with brackets and port, for the Host header. A colon with no digits after it
  // counts as no port and gets the scheme's default.
  o.host = std::string(authority);
  o.port = port.empty() ? (o.tls ? "443" : "80") : std::string(port);
  return o;
}

// The request and options are owned by this coroutine, but the origin is a reference that must
// outlive the await. The request's target is the caller's to set: origin.path is not used here.
asio::awaitable<base::Expected<HttpExchangeAnswer, HttpExchangeFailure>> http_exchange(
    const HttpOrigin& origin, http::request<http::string_body> request, HttpExchangeOptions options) {
  // Checked before connecting, so a missing TLS context costs no network traffic.
  if (origin.tls && options.tls == nullptr) co_return base::unexpected(request_failure("no TLS configuration"));
  // Replaces any Host the caller set.
  request.set(http::field::host, origin.host);

  auto connected = co_await open_connection(origin, options);
  if (!connected) co_return base::unexpected(std::move(connected.error()));
  if (!origin.tls) co_return co_await write_and_read(*connected, request, options);

  beast::ssl_stream<beast::tcp_stream> stream(std::move(*connected), *options.tls);
  // Must come before the handshake, which works with what is set on the handle here. It gets the
  // bare host because a port or brackets are not part of the server's name.
  if (auto prepared = prepare_relay_tls(stream.native_handle(), origin.bare_host); !prepared) {
    co_return base::unexpected(request_failure(prepared.error()));
  }
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (handshake_ec) {
    // The deadline is tested before asking the TLS handle for a text, so an expiry reads as a
    // time-out and not as a TLS failure.
    if (Clock::now() >= options.deadline) co_return base::unexpected(request_failure(std::string(kTimedOut)));
    co_return base::unexpected(request_failure(tls_failure_text(stream.native_handle(), handshake_ec)));
  }
  co_return co_await write_and_read(stream, request, options);
}

}  // namespace tavrel::zizaru
