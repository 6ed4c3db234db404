#pragma once
// Outgoing connections through an HTTP proxy: the two command-line values of `serve`, the choice of
// a proxy for one target from those and the conventional proxy variables (honouring NO_PROXY), and
// the CONNECT tunnel through an http:// proxy.
//
// The environment is read through an EnvReader so that tests (and two agents in one process) never
// write the process environment; nothing here caches it. The command-line values are written once,
// before any task runs, and are read without a lock afterwards.
//
// A proxy URL may carry a password: every text meant for a log or an error goes through
// base::redact_url_userinfo; the raw URL is used only to build the CONNECT request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/expected.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

using EnvReader = base::EnvReader;
using base::process_env_reader;

enum class ProxyTarget : std::uint8_t {
  Relay,  // the relay's WebSocket: WSS_PROXY / wss_proxy take part
  Https,  // other HTTPS requests: the WebSocket variables are skipped
};

struct ProxyConfig {
  std::string url;          // exactly as configured, credentials included: never log it raw
  std::string_view source;  // one of the fixed labels, e.g. "HTTPS_PROXY env"
  bool operator==(const ProxyConfig&) const = default;
};

// `ProxyConfig { url: "http://***@h:3128", source: "CLI --relay-proxy" }`: the URL redacted.
std::string debug_string(const ProxyConfig& config);

// The URL with its user information replaced by "***". The user information is what the tunnel
// takes as such: everything after "://" (or from the start) up to the last '@'.


// Stores the `serve` options once per process; a later call changes nothing. The entry calls it
// right after logging is set up ((nullopt, false) for every command other than `serve`).
void init_cli_proxy_flags(std::optional<std::string> relay_proxy, bool disable_direct_relay);
// nullopt / false until stored.
std::optional<std::string> cli_relay_proxy();
bool cli_disable_direct_relay();

// The proxy for one connection: a non-empty command-line value first, then the variables in their
// fixed order; the first candidate decides, and a host listed in NO_PROXY gets no proxy at all.
// `host` is absent when there is no target host (then NO_PROXY never applies).
std::optional<ProxyConfig> resolve_proxy(ProxyTarget target, const std::optional<std::string>& cli_value,
                                         const std::optional<std::string>& host, const EnvReader& env);

// NO_PROXY when set and UTF-8 (even empty), else no_proxy likewise, else "".
std::string no_proxy_list(const EnvReader& env);

// Whether `host` is bypassed by the comma-separated `list`: "*", address blocks "a.b.c.d/n" (IP
// literals only) and domains with or without a leading dot (the domain and its subdomains).
bool no_proxy_matches(const std::optional<std::string_view>& host, std::string_view list);

// Failure of connect_via_proxy. `message` is the display text; it never holds a password.
struct ProxyError {
  enum class Kind : std::uint8_t {
    InvalidInput,  // malformed proxy URL
    Unsupported,   // an https:// proxy
    Connect,       // reaching the proxy failed: the system's text, unwrapped
    Tunnel,        // the CONNECT exchange failed: "CONNECT: ..." or "CONNECT (auth): ..."
  };
  Kind kind;
  std::string message;
};

// Largest proxy answer head, in bytes, read before giving up; and the header lines it may carry.
inline constexpr std::size_t kMaxConnectHeadBytes = 4096;
inline constexpr std::size_t kMaxConnectHeaders = 16;

// Opens a tunnel to host:port through the http:// proxy at `proxy_url`. On success the socket's next
// bytes go to the target. Runs on the caller's executor; a host name is resolved on the blocking
// pool. Cancellable per operation (it can stand inside `||` with a timer). On failure the socket is
// closed.
asio::awaitable<base::Expected<asio::ip::tcp::socket, ProxyError>> connect_via_proxy(std::string proxy_url,
                                                                                    std::string host,
                                                                                    std::uint16_t port);

// ---- Pieces of the tunnel, exposed for the tests and the fuzz target. ----

struct ProxyUrlParts {
  std::string scheme;  // "http" when the URL has no "://"
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;
  std::uint16_t port = 0;
};
// Splits as the tunnel does: no percent-decoding, no path removal. Errors are
// "invalid proxy URL <redacted url>: <detail>".
base::Expected<ProxyUrlParts, std::string> split_proxy_url(std::string_view url);

// The parts of a proxy URL the tunnel can use: InvalidInput when it does not split, Unsupported for
// an https:// proxy. connect_via_proxy starts with this check.
base::Expected<ProxyUrlParts, ProxyError> check_proxy_url(std::string_view proxy_url);

// Reads a u16 as the proxy port: decimal, one optional leading '+'. The error is the reason text.
base::Expected<std::uint16_t, std::string> parse_port(std::string_view text);

// The CONNECT request bytes for `parts`, and whether it carries a Proxy-Authorization line.
struct ConnectRequest {
  std::string bytes;
  bool has_auth = false;
};
ConnectRequest build_connect_request(const ProxyUrlParts& parts, std::string_view host, std::uint16_t port);

// Checks a complete answer head (ending in CR LF CR LF). The error is the text after the
// "CONNECT: " prefix, e.g. "The HTTP code is not equal 200: 407".
base::Expected<void, std::string> check_connect_response(std::string_view head);

}  // namespace tavrel::zizaru
