/*
 * Decides which proxy, if there is one, carries an outbound connection, and opens a CONNECT tunnel
 * through it. resolve_proxy takes the command-line value first, then the environment in a fixed
 * order, and lets the no-proxy list veto whatever it found. connect_via_proxy then splits the URL,
 * connects to the proxy, sends the CONNECT request and checks the answer before it hands the
 * socket over. The command-line values are the only state kept between calls, and readers see them
 * as unset until init_cli_proxy_flags has run. Failures come back as values whose kind names the
 * step that failed.
 */
#include "zizaru/relay/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "protocol/compact_reader.hpp"
#include "zizaru/relay/name_lookup.hpp"

namespace tavrel::zizaru {

namespace {

using tcp = asio::ip::tcp;
using base::kTuple;

bool is_utf8(const std::string& text) {
  return protocol::is_valid_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) { return base::ascii_lower(a) == base::ascii_lower(b); }

// An IPv4 or IPv6 literal; brackets around an IPv6 literal are allowed.
std::optional<asio::ip::address> ip_literal(std::string_view text) {
  // Brackets come off before the address is parsed, so the host part of "[::1]:3128", which
  // split_proxy_url leaves bracketed, is recognised here as ::1.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// Unsigned decimal with an optional leading '+', as the port and the block prefix are read.
template <class Int>
base::Expected<Int, std::string> parse_unsigned(std::string_view text) {
  // The error texts matter to callers: split_proxy_url appends them to its own message for a bad
  // port.
  if (text.empty()) return base::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return base::unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::unexpected(std::string("invalid digit found in string"));
    // After an overflow the scan goes on without accumulating, so a later bad character still
    // wins: for a 16-bit port "70000" is too large, but "70000x" is an invalid digit. Stopping the
    // sum also keeps value from wrapping, since it never grows far past the target type's maximum.
    if (!overflow) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > std::numeric_limits<Int>::max()) overflow = true;
    }
  }
  if (overflow) return base::unexpected(std::string("number too large to fit in target type"));
  return static_cast<Int>(value);
}

bool prefix_bits_equal(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Needed for more than speed: with a full-length prefix such as 32 for IPv4, a[whole] would lie
  // past the end of the array.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Expects an entry that contains a slash; no_proxy_matches checks that first. A malformed prefix
// or address makes the entry match nothing instead of failing the whole list. The families must
// agree, so an IPv4 host never matches an IPv6 block, and a prefix of 0 matches every host of its
// block's family.
bool block_matches(const asio::ip::address& host, std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const auto prefix = parse_unsigned<std::uint8_t>(entry.substr(slash + 1));
  if (!prefix) return false;
  const auto block = ip_literal(entry.substr(0, slash));
  if (!block) return false;
  if (host.is_v4() && block->is_v4()) {
    // The 8-bit parse lets through values up to 255, so the limit of each family has to be
    // enforced before the bytes are compared.
    if (*prefix > 32) return false;
    const auto h = host.to_v4().to_bytes();
    const auto b = block->to_v4().to_bytes();
    return prefix_bits_equal(h.data(), b.data(), *prefix);
  }
  if (host.is_v6() && block->is_v6()) {
    if (*prefix > 128) return false;
    const auto h = host.to_v6().to_bytes();
    const auto b = block->to_v6().to_bytes();
    return prefix_bits_equal(h.data(), b.data(), *prefix);
  }
  return false;
}

// Both arguments must already be in lower case. A leading dot in the entry makes no difference:
// "example.com" and ".example.com" each cover the domain itself and its subdomains.
bool domain_matches(std::string_view host, std::string_view entry) {
  std::string_view bare = entry;
  if (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
  if (host == entry || host == bare) return true;
  // The character before the suffix must be a dot, so that a match falls on a label boundary. With
  // "example.com" (11 characters), "api.example.com" has its dot at index 15 - 11 - 1 = 3 and
  // matches, while "badexample.com" has "d" at index 2 and does not.
  return host.size() > bare.size() && host.ends_with(bare) && host[host.size() - bare.size() - 1] == '.';
}

struct Candidate {
  const char* variable;
  std::string_view label;
  bool websocket_only;
};

// The order is the precedence: resolve_proxy stops at the first usable value, so moving a row
// changes which proxy wins when several variables are set.
constexpr std::array<Candidate, 6> kCandidates{{
    {"WSS_PROXY", "WSS_PROXY env", true},
    {"wss_proxy", "WSS_PROXY env", true},
    {"HTTPS_PROXY", "HTTPS_PROXY env", false},
    {"https_proxy", "https_proxy env", false},
    {"ALL_PROXY", "ALL_PROXY env", false},
    {"all_proxy", "all_proxy env", false},
}};

constexpr std::string_view kCliLabel = "CLI --relay-proxy";

std::string base64_standard(std::string_view data) {
  // The length macro counts the terminating NUL that libsodium writes, so 3 input bytes need 5
  // characters here. The resize below cuts the string back to the 4 of encoded text; without it
  // the NUL would end up inside the request header.
  std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The characters HTTP permits in a header name; a space is not among them, so "Name : value" and
// folded continuation lines are rejected by check_connect_response.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The command-line values: written once, then read without a lock.
struct CliProxyFlags {
  std::once_flag once;
  // Publishes the two plain fields below: it is set with release order after they are written, and
  // a reader must load it with acquire order before touching them.
  std::atomic<bool> stored{false};
  std::optional<std::string> relay_proxy;
  bool disable_direct = false;
};

CliProxyFlags& cli_flags() {
  static CliProxyFlags flags;
  return flags;
}

// The prefix records whether credentials went out with the request, so a refusal can be told apart
// from one where none were offered, without showing them.
ProxyError tunnel_error(bool has_auth, std::string text) {
  return ProxyError{ProxyError::Kind::Tunnel, std::string(has_auth ? "CONNECT (auth): " : "CONNECT: ") + text};
}

// Connects to the proxy: an IP literal directly, a name through the system resolver off the I/O
// threads, trying every address in the resolver's order.
asio::awaitable<base::Expected<tcp::socket, ProxyError>> connect_tcp(const std::string& host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (auto address = ip_literal(host)) {
    endpoints.emplace_back(*address, port);
  } else {
    auto found = co_await look_up_name(host, std::to_string(port));
    if (found.error) co_return base::unexpected(ProxyError{ProxyError::Kind::Connect, found.error.message()});
    endpoints = std::move(found.endpoints);
  }
  // This text survives only when the lookup succeeded with an empty list; otherwise each failed
  // attempt overwrites it, and the caller gets the error of the last address tried.
  std::string last_error = "could not resolve to any address";
  for (const auto& endpoint : endpoints) {
    // A fresh socket for each address: a failed one is closed as it leaves the scope, and the next
    // address may belong to the other family.
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect(endpoint, kTuple);
    if (!ec) co_return std::move(socket);
    last_error = ec.message();
  }
  co_return base::unexpected(ProxyError{ProxyError::Kind::Connect, std::move(last_error)});
}

// Reads the answer head line by line without taking a byte past it: each step peeks at what has
// arrived and consumes up to the next line feed, so the tunnel's first bytes stay in the socket.
asio::awaitable<base::Expected<std::string, std::string>> read_connect_head(tcp::socket& socket) {
  std::string head;
  // One byte more than the limit, so a single long run without a line feed can already trip the
  // size check. As head is within the limit at the start of each pass, it never grows beyond twice
  // the limit plus one.
  std::array<char, kMaxConnectHeadBytes + 1> chunk{};
  for (;;) {
    auto [peek_ec, available] =
        co_await socket.async_receive(asio::buffer(chunk), tcp::socket::message_peek, kTuple);
    if (peek_ec == asio::error::eof) co_return base::unexpected(std::string("The end of file is reached"));
    if (peek_ec) co_return base::unexpected("IO Error: " + peek_ec.message());
    const auto* begin = chunk.data();
    const auto* newline = std::find(begin, begin + available, '\n');
    // Takes up to and including the line feed, or all that was peeked when the line is still
    // incomplete. Stopping at each line feed means the blank line that closes the head can only
    // appear at the end of what was read, which is where the check below looks for it.
    const std::size_t take = newline == begin + available ? available : static_cast<std::size_t>(newline - begin) + 1;
    // These bytes have already arrived, so this read removes them from the socket without waiting
    // for more.
    auto [read_ec, got] = co_await asio::async_read(socket, asio::buffer(chunk.data(), take), kTuple);
    if (read_ec) co_return base::unexpected("IO Error: " + read_ec.message());
    head.append(chunk.data(), got);
    // Tested before the size, so a head that is complete is accepted even if its last piece took
    // it past the limit.
    if (head.ends_with("\r\n\r\n")) co_return head;
    if (head.size() > kMaxConnectHeadBytes) {
      co_return base::unexpected("The maximum response header length is exceeded: " + head);
    }
  }
}

}  // namespace

// The user information in the URL is redacted, which makes this the form to use for logs;
// config.url itself may hold a password.
std::string debug_string(const ProxyConfig& config) {
  return "ProxyConfig { url: \"" + base::redact_url_userinfo(config.url) + "\", source: \"" + std::string(config.source) +
         "\" }";
}

void init_cli_proxy_flags(std::optional<std::string> relay_proxy, bool disable_direct_relay) {
  auto& flags = cli_flags();
  // The first call wins, and later calls are ignored whatever their arguments.
  std::call_once(flags.once, [&] {
    flags.relay_proxy = std::move(relay_proxy);
    flags.disable_direct = disable_direct_relay;
    flags.stored.store(true, std::memory_order_release);
  });
}

std::optional<std::string> cli_relay_proxy() {
  const auto& flags = cli_flags();
  if (!flags.stored.load(std::memory_order_acquire)) return std::nullopt;
  return flags.relay_proxy;
}

bool cli_disable_direct_relay() {
  const auto& flags = cli_flags();
  return flags.stored.load(std::memory_order_acquire) && flags.disable_direct;
}

// A variable that is set but empty still ends the search, so an empty NO_PROXY hides a filled
// no_proxy. A value that is not valid UTF-8 is passed over as if unset.
std::string no_proxy_list(const EnvReader& env) {
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    auto value = env(name);
    if (value && is_utf8(*value)) return *value;
  }
  return {};
}

// Without a host, or with a blank one, nothing matches and the proxy stays in use. The host and
// each entry are lower-cased here because domain_matches compares exactly.
bool no_proxy_matches(const std::optional<std::string_view>& host, std::string_view list) {
  if (!host) return false;
  const std::string_view trimmed = trim(*host);
  if (trimmed.empty()) return false;
  const std::string name = base::ascii_lower(trimmed);
  const auto host_address = ip_literal(name);
  std::size_t pos = 0;
  // The bound is inclusive so that the last piece, which has no comma after it, is handled too.
  // For "a,b" the pieces start at 0 and 2, then pos becomes 4 and the loop ends; an empty list
  // yields one empty piece, which is skipped.
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    const std::string_view raw = trim(list.substr(pos, comma - pos));
    pos = comma + 1;
    if (raw.empty()) continue;
    const std::string entry = base::ascii_lower(raw);
    // The star works only as a whole entry; "*.example.com" is compared as ordinary text.
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_address && block_matches(*host_address, entry)) return true;
      // An entry with a slash is an address block and nothing else, so it is never tried as a
      // domain name.
      continue;
    }
    if (domain_matches(name, entry)) return true;
  }
  return false;
}

std::optional<ProxyConfig> resolve_proxy(ProxyTarget target, const std::optional<std::string>& cli_value,
                                         const std::optional<std::string>& host, const EnvReader& env) {
  // Evaluated only once a proxy has been found, so the no-proxy list is not read when there is
  // nothing to bypass.
  const auto bypassed = [&] {
    if (!host) return false;
    return no_proxy_matches(std::string_view(*host), no_proxy_list(env));
  };
  // An empty command-line value counts as not given and falls through to the environment. A real
  // one is still subject to the no-proxy list.
  if (cli_value && !cli_value->empty()) {
    if (bypassed()) return std::nullopt;
    return ProxyConfig{*cli_value, kCliLabel};
  }
  for (const auto& candidate : kCandidates) {
    if (candidate.websocket_only && target == ProxyTarget::Https) continue;
    auto value = env(candidate.variable);
    if (!value || value->empty() || !is_utf8(*value)) continue;
    // A bypass ends the search with a direct connection; going on to the next variable would only
    // find another proxy for a host that is meant to have none.
    if (bypassed()) return std::nullopt;
    return ProxyConfig{std::move(*value), candidate.label};
  }
  return std::nullopt;
}

base::Expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  return parse_unsigned<std::uint16_t>(text);
}

base::Expected<ProxyUrlParts, std::string> split_proxy_url(std::string_view url) {
  const auto invalid = [&](const std::string& detail) {
    // The URL is redacted before it goes into the message, and the details added by the callers
    // below come from the part after the last "@".
    return base::unexpected("invalid proxy URL " + base::redact_url_userinfo(url) + ": " + detail);
  };
  ProxyUrlParts parts;
  std::string_view rest = url;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    parts.scheme = std::string(url.substr(0, sep));
    rest = url.substr(sep + 3);
  } else {
    parts.scheme = "http";
  }
  std::string_view host_port = rest;
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    host_port = rest.substr(at + 1);
    if (const std::size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      parts.user = std::string(userinfo.substr(0, colon));
      parts.password = std::string(userinfo.substr(colon + 1));
    } else {
      parts.user = std::string(userinfo);
    }
  }
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port in " + std::string(host_port));
  const std::string_view port_text = host_port.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return invalid("bad port " + std::string(port_text) + ": " + port.error());
  parts.host = std::string(host_port.substr(0, colon));
  parts.port = *port;
  return parts;
}

ConnectRequest build_connect_request(const ProxyUrlParts& parts, std::string_view host, std::uint16_t port) {
  // The same host and port serve as the request target and the Host header, in the form the caller
  // passed.
  const std::string target = std::string(host) + ":" + std::to_string(port);
  ConnectRequest request;
  request.bytes = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: Keep-Alive\r\n";
  // A user without a password sends nothing: only a colon in the user information asks for Basic.
  if (parts.user && parts.password) {
    // An empty password still counts: "user:@proxy:3128" sends the encoding of "user:". For user
    // "a" and password "b" the header carries "YTpi".
    std::string credentials = *parts.user + ":" + *parts.password;
    request.bytes += "Proxy-Authorization: Basic " + base64_standard(credentials) + "\r\n";
    sodium_memzero(credentials.data(), credentials.size());
    request.has_auth = true;
  }
  request.bytes += "\r\n";
  return request;
}

// Validates the whole head before it looks at the code, so a malformed header is reported as a
// parse error whether the proxy agreed or refused. Accepts line ends with or without a carriage
// return.
base::Expected<void, std::string> check_connect_response(std::string_view head) {
  const auto parse_error = [](std::string_view reason) {
    return base::unexpected("HTTP parse error: " + std::string(reason));
  };
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return parse_error("invalid HTTP version");

  std::string_view status = lines.front();
  if (!status.starts_with("HTTP/1.0") && !status.starts_with("HTTP/1.1")) return parse_error("invalid HTTP version");
  // The eight characters of "HTTP/1.1" are gone; what follows must be a space or nothing, which
  // rules out "HTTP/1.10".
  status.remove_prefix(8);
  if (!status.empty() && status.front() != ' ') return parse_error("invalid HTTP version");
  while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
  if (status.empty()) return base::unexpected(std::string("No HTTP code was found in the response"));
  // Exactly three digits, then a space or the end: "200" and "200 OK" pass, "2000" does not.
  if (status.size() < 3 || !std::all_of(status.begin(), status.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 3 && status[3] != ' ')) {
    return parse_error("invalid response status");
  }
  const std::string_view code = status.substr(0, 3);

  // The status line is not a header, hence the minus one.
  if (lines.size() - 1 > kMaxConnectHeaders) return parse_error("too many headers");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char)) {
      return parse_error("invalid header name");
    }
    for (char c : line.substr(colon + 1)) {
      const auto byte = static_cast<unsigned char>(c);
      // Control characters other than tab are refused; bytes from 0x80 up are let through.
      if ((byte < 0x20 && c != '\t') || byte == 0x7F) return parse_error("invalid header value");
    }
  }
  // Other 2xx codes are treated as refusals too.
  if (code != "200") return base::unexpected("The HTTP code is not equal 200: " + std::string(code));
  return {};
}

// Rejects what cannot work before any connection is made; the scheme is compared without regard to
// case.
base::Expected<ProxyUrlParts, ProxyError> check_proxy_url(std::string_view proxy_url) {
  auto parts = split_proxy_url(proxy_url);
  if (!parts) return base::unexpected(ProxyError{ProxyError::Kind::InvalidInput, std::move(parts.error())});
  if (iequals(parts->scheme, "https")) {
    return base::unexpected(ProxyError{
        ProxyError::Kind::Unsupported,
        "HTTPS proxies (TLS-wrapped proxy itself) not supported in v0.1.5; use http:// proxy"});
  }
  return std::move(*parts);
}

// The strings are taken by value because the coroutine suspends and still needs them afterwards.
// On success the returned socket stands just past the answer head, so the caller's first read gets
// the tunnel's own bytes; on any failure the socket closes with this frame.
asio::awaitable<base::Expected<tcp::socket, ProxyError>> connect_via_proxy(std::string proxy_url, std::string host,
                                                                          std::uint16_t port) {
  auto parts = check_proxy_url(proxy_url);
  if (!parts) co_return base::unexpected(std::move(parts.error()));
  auto connected = co_await connect_tcp(parts->host, parts->port);
  if (!connected) co_return base::unexpected(std::move(connected.error()));
  tcp::socket socket = std::move(*connected);

  ConnectRequest request = build_connect_request(*parts, host, port);
  // Kept apart from the request because the error texts need it after the bytes have been wiped.
  const bool has_auth = request.has_auth;
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request.bytes), kTuple);
  (void)written;
  // Has to come after the write completes, since the buffer only refers to this string, and before
  // the error check, so that the encoded credentials are cleared when the write fails as well.
  sodium_memzero(request.bytes.data(), request.bytes.size());
  if (write_ec) co_return base::unexpected(tunnel_error(has_auth, "IO Error: " + write_ec.message()));

  auto head = co_await read_connect_head(socket);
  if (!head) co_return base::unexpected(tunnel_error(has_auth, std::move(head.error())));
  if (auto checked = check_connect_response(*head); !checked) {
    co_return base::unexpected(tunnel_error(has_auth, checked.error()));
  }
  co_return std::move(socket);
}

}  // namespace tavrel::zizaru
