// Proxy choice through an injected environment, NO_PROXY matching, the proxy URL rules, and the
// CONNECT tunnel against a real loopback proxy.

#include <gtest/gtest.h>

#include <map>

#include "base/log/capture.hpp"
#include "tests/support/test_connect_proxy.hpp"
#include "tests/zizaru/relay/loopback_tls.hpp"
#include "tests/support/fake_env.hpp"
#include "zizaru/relay/proxy.hpp"

namespace tavrel::test {
namespace {

using zizaru::ProxyConfig;
using zizaru::ProxyTarget;

using test::env_of;

TEST(Proxy, ResolutionTable) {
  struct Case {
    const char* name;
    ProxyTarget target;
    std::optional<std::string> cli;
    std::optional<std::string> host;
    std::map<std::string, std::string> env;
    std::optional<ProxyConfig> expected;
  };
  const std::string kInvalidUtf8 = "http://\xff:1";
  const std::vector<Case> cases = {
      {"cli wins over every variable", ProxyTarget::Relay, "http://cli:1", "relay.example",
       {{"WSS_PROXY", "http://w:1"}, {"HTTPS_PROXY", "http://h:1"}}, ProxyConfig{"http://cli:1", "CLI --relay-proxy"}},
      {"cli yields to NO_PROXY naming the host", ProxyTarget::Relay, "http://cli:1", "relay.example",
       {{"NO_PROXY", "relay.example"}}, std::nullopt},
      {"empty cli falls through to the variables", ProxyTarget::Relay, "", "relay.example",
       {{"HTTPS_PROXY", "http://h:1"}}, ProxyConfig{"http://h:1", "HTTPS_PROXY env"}},
      {"empty HTTPS_PROXY skipped for ALL_PROXY", ProxyTarget::Relay, std::nullopt, "relay.example",
       {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "http://a:1"}}, ProxyConfig{"http://a:1", "ALL_PROXY env"}},
      {"wss_proxy alone, relay target, upper-case label", ProxyTarget::Relay, std::nullopt, "relay.example",
       {{"wss_proxy", "http://w:1"}}, ProxyConfig{"http://w:1", "WSS_PROXY env"}},
      {"wss_proxy alone, https target", ProxyTarget::Https, std::nullopt, "relay.example",
       {{"wss_proxy", "http://w:1"}}, std::nullopt},
      {"WSS_PROXY before HTTPS_PROXY for the relay", ProxyTarget::Relay, std::nullopt, "relay.example",
       {{"WSS_PROXY", "http://w:1"}, {"HTTPS_PROXY", "http://h:1"}}, ProxyConfig{"http://w:1", "WSS_PROXY env"}},
      {"https target skips WSS_PROXY", ProxyTarget::Https, std::nullopt, "relay.example",
       {{"WSS_PROXY", "http://w:1"}, {"HTTPS_PROXY", "http://h:1"}}, ProxyConfig{"http://h:1", "HTTPS_PROXY env"}},
      {"lower-case https_proxy label", ProxyTarget::Relay, std::nullopt, "relay.example",
       {{"https_proxy", "http://h:1"}, {"ALL_PROXY", "http://a:1"}}, ProxyConfig{"http://h:1", "https_proxy env"}},
      {"lower-case all_proxy label", ProxyTarget::Https, std::nullopt, std::nullopt, {{"all_proxy", "http://a:1"}},
       ProxyConfig{"http://a:1", "all_proxy env"}},
      {"blanks count, untrimmed", ProxyTarget::Relay, std::nullopt, "relay.example", {{"HTTPS_PROXY", "  "}},
       ProxyConfig{"  ", "HTTPS_PROXY env"}},
      {"invalid UTF-8 skipped", ProxyTarget::Relay, std::nullopt, "relay.example",
       {{"HTTPS_PROXY", kInvalidUtf8}, {"ALL_PROXY", "http://a:1"}}, ProxyConfig{"http://a:1", "ALL_PROXY env"}},
      {"first candidate bypassed: no later variable tried", ProxyTarget::Relay, std::nullopt, "relay.example",
       {{"HTTPS_PROXY", "http://h:1"}, {"ALL_PROXY", "http://a:1"}, {"no_proxy", ".example"}}, std::nullopt},
      {"empty NO_PROXY hides no_proxy", ProxyTarget::Relay, std::nullopt, "relay.example",
       {{"HTTPS_PROXY", "http://h:1"}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
       ProxyConfig{"http://h:1", "HTTPS_PROXY env"}},
      {"no host: NO_PROXY never applies", ProxyTarget::Relay, std::nullopt, std::nullopt,
       {{"HTTPS_PROXY", "http://h:1"}, {"NO_PROXY", "*"}}, ProxyConfig{"http://h:1", "HTTPS_PROXY env"}},
      {"nothing set", ProxyTarget::Relay, std::nullopt, "relay.example", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zizaru::resolve_proxy(c.target, c.cli, c.host, env_of(c.env)), c.expected) << c.name;
  }
}

TEST(Proxy, NoProxyMatchTable) {
  struct Case {
    std::optional<std::string> host;
    const char* list;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"example.com", " .Example.COM ", true},
      {"api.example.com", " .Example.COM ", true},
      {"API.Example.com", "example.com", true},
      {"badexample.com", ".example.com", false},
      {"badexample.com", "example.com", false},
      {"example.com:443", "example.com", false},
      {" example.com ", ",, ,example.com,,", true},
      {"anything", "*", true},
      {"   ", "*", false},
      {std::nullopt, "*", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"ten.example", "10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/33", false},
      {"10.1.2.3", "10.0.0.0/+8", true},
      {"10.1.2.3", "10.0.0.0/-8", false},
      {"10.1.2.3", "10.0.0.0/", false},
      {"10.1.2.3", "10.0.0.0/256", false},
      {"203.0.113.9", "0.0.0.0/0", true},
      {"::1", "0.0.0.0/0", false},
      {"::1", "::1/128", true},
      {"2001:db8::7", "2001:db8::/32", true},
      {"2001:db9::7", "2001:db8::/32", false},
      {"10.1.2.3", "nothere.example, 10.1.0.0/16", true},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> host =
        c.host ? std::optional<std::string_view>(*c.host) : std::nullopt;
    EXPECT_EQ(zizaru::no_proxy_matches(host, c.list), c.expected) << c.host.value_or("<none>") << " in " << c.list;
  }
}

TEST(Proxy, CommandLineValuesAreStoredOnce) {
  EXPECT_EQ(zizaru::cli_relay_proxy(), std::nullopt);
  EXPECT_FALSE(zizaru::cli_disable_direct_relay());
  zizaru::init_cli_proxy_flags("http://first:1", true);
  zizaru::init_cli_proxy_flags("http://second:2", false);
  EXPECT_EQ(zizaru::cli_relay_proxy(), "http://first:1");
  EXPECT_TRUE(zizaru::cli_disable_direct_relay());
}

TEST(Proxy, CredentialsNeverShown) {
  EXPECT_EQ(zizaru::debug_string(ProxyConfig{"http://u:secret@h:3128", "CLI --relay-proxy"}),
            "ProxyConfig { url: \"http://***@h:3128\", source: \"CLI --relay-proxy\" }");
}

TEST(Proxy, UrlRefusalTable) {
  struct Case {
    const char* url;
    zizaru::ProxyError::Kind kind;
    const char* text;
  };
  using Kind = zizaru::ProxyError::Kind;
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3128/", Kind::InvalidInput,
       "invalid proxy URL http://127.0.0.1:3128/: bad port 3128/: invalid digit found in string"},
      {"http://proxy.local", Kind::InvalidInput, "invalid proxy URL http://proxy.local: missing port in proxy.local"},
      {"http://h:", Kind::InvalidInput, "invalid proxy URL http://h:: bad port : cannot parse integer from empty string"},
      {"http://h:65536", Kind::InvalidInput,
       "invalid proxy URL http://h:65536: bad port 65536: number too large to fit in target type"},
      {"http://h:+", Kind::InvalidInput, "invalid proxy URL http://h:+: bad port +: invalid digit found in string"},
      {"http://u:pw-7f3a@ss@h:x", Kind::InvalidInput,
       "invalid proxy URL http://***@h:x: bad port x: invalid digit found in string"},
      {"u:pw-7f3a@ss@127.0.0.1", Kind::InvalidInput,
       "invalid proxy URL ***@127.0.0.1: missing port in 127.0.0.1"},
      {"https://u:p@proxy.example:443", Kind::Unsupported,
       "HTTPS proxies (TLS-wrapped proxy itself) not supported in v0.1.5; use http:// proxy"},
      {"HtTpS://proxy.example:443", Kind::Unsupported,
       "HTTPS proxies (TLS-wrapped proxy itself) not supported in v0.1.5; use http:// proxy"},
      {"https://proxy.example", Kind::InvalidInput,
       "invalid proxy URL https://proxy.example: missing port in proxy.example"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto outcome = run_bounded(io, [](std::string url) -> asio::awaitable<std::optional<zizaru::ProxyError>> {
      auto result = co_await zizaru::connect_via_proxy(url, "127.0.0.1", 9);
      if (result) co_return std::nullopt;
      co_return result.error();
    }(c.url));
    ASSERT_TRUE(outcome.has_value() && outcome->has_value()) << c.url;
    EXPECT_EQ((*outcome)->kind, c.kind) << c.url;
    EXPECT_EQ((*outcome)->message, c.text) << c.url;
  }
  EXPECT_EQ(zizaru::parse_port("+00080").value_or(0), 80);
}

TEST(Proxy, AnswerHeadTable) {
  std::string sixteen = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 16; ++i) sixteen += "H" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string head;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 Whatever You Like\r\n\r\n", ""},
      {"HTTP/1.1 200\r\n\r\n", ""},
      {sixteen + "\r\n", ""},
      {sixteen + "H16: v\r\n\r\n", "HTTP parse error: too many headers"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "The HTTP code is not equal 200: 407"},
      {"HTTP/1.1 \r\n\r\n", "No HTTP code was found in the response"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "HTTP parse error: invalid response status"},
      {"HTTP/2 200 OK\r\n\r\n", "HTTP parse error: invalid HTTP version"},
      {"HTTP/1.1 200 OK\r\nBad Name: v\r\n\r\n", "HTTP parse error: invalid header name"},
  };
  for (const auto& c : cases) {
    const auto checked = zizaru::check_connect_response(c.head);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.head;
  }
}

class ProxyTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  // Opens a tunnel through `proxy_url` to a loopback TLS server and runs a pinned round trip.
  // Returns "" on success, else the tunnel's or TLS's error text.
  std::string round_trip(const std::string& proxy_url) {
    asio::io_context io;
    LoopbackTlsServer server(io, *pki_, TestChain::Good);
    auto config = zizaru::build_relay_tls_config(zizaru::RelayTrust({pki_->root().cert_pem}, {pki_->leaf().pin}));
    target_port_ = server.port();
    auto outcome = run_bounded(io, [](std::string url, std::uint16_t port,
                                      std::shared_ptr<zizaru::RelayTlsConfig> config) -> asio::awaitable<std::string> {
      auto tunnel = co_await zizaru::connect_via_proxy(url, "localhost", port);
      if (!tunnel) co_return tunnel.error().message;
      co_return co_await tls_round_trip(std::move(*tunnel), std::move(config), "localhost");
    }(proxy_url, target_port_, std::move(config)));
    return outcome.value_or("did not finish");
  }

  std::string url_with(const std::string& userinfo) const { return "http://" + userinfo + "@127.0.0.1:" + std::to_string(proxy_.port()); }

  static inline std::unique_ptr<TestPki> pki_;
  TestConnectProxy proxy_;
  std::uint16_t target_port_ = 0;
};

TEST_F(ProxyTunnel, CarriesThePinnedTlsConnectionWithAnyReasonPhrase) {
  for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
    proxy_.set_success_line(version, "Tunnel Ready, Go Ahead");
    EXPECT_EQ(round_trip(proxy_.url()), "") << version;
  }
  // Without a scheme the URL is a plain HTTP proxy.
  EXPECT_EQ(round_trip("127.0.0.1:" + std::to_string(proxy_.port())), "");
  ASSERT_EQ(proxy_.request_heads().size(), 3u);
  const std::string target = "localhost:" + std::to_string(target_port_);
  EXPECT_EQ(proxy_.request_heads().back(),
            "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(proxy_.tunnels_opened(), 3u);
}

TEST_F(ProxyTunnel, BasicAuthentication) {
  base::log::ScopedCapture capture("trace");
  proxy_.require_basic("us", "pw-7f3a@ss");
  // The password holds '@': the user information ends at the last one.
  EXPECT_EQ(round_trip(url_with("us:pw-7f3a@ss")), "");
  EXPECT_NE(proxy_.request_heads().back().find("\r\nProxy-Authorization: Basic dXM6cHctN2YzYUBzcw==\r\n"),
            std::string::npos);

  const std::string wrong = round_trip(url_with("us:wrong-pw-7f3a"));
  EXPECT_EQ(wrong, "CONNECT (auth): The HTTP code is not equal 200: 407");

  // A user without a password sends no authorisation line at all.
  EXPECT_EQ(round_trip(url_with("us")), "CONNECT: The HTTP code is not equal 200: 407");
  EXPECT_EQ(proxy_.request_heads().back().find("Proxy-Authorization"), std::string::npos);

  // An empty password after a colon still sends one, encoding "us:".
  EXPECT_EQ(round_trip(url_with("us:")), "CONNECT (auth): The HTTP code is not equal 200: 407");
  EXPECT_NE(proxy_.request_heads().back().find("Proxy-Authorization: Basic dXM6\r\n"), std::string::npos);

  for (const auto& event : capture.events()) EXPECT_EQ(event.line().find("pw-7f3a"), std::string::npos);
}

TEST_F(ProxyTunnel, BrokenAnswerTable) {
  struct Case {
    ConnectProxyMode mode;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {ConnectProxyMode::Status407, "CONNECT: The HTTP code is not equal 200: 407"},
      {ConnectProxyMode::GarbageHead, "CONNECT: HTTP parse error: invalid HTTP version"},
      {ConnectProxyMode::TooManyHeaders, "CONNECT: HTTP parse error: too many headers"},
      {ConnectProxyMode::CloseEarly, "CONNECT: The end of file is reached"},
      {ConnectProxyMode::OversizeHead,
       "CONNECT: The maximum response header length is exceeded: HTTP/1.1 200 OK\r\nX-Filler: aaaa"},
  };
  for (const auto& c : cases) {
    proxy_.set_mode(c.mode);
    const std::string outcome = round_trip(proxy_.url());
    EXPECT_EQ(outcome.substr(0, c.expected_prefix.size()), c.expected_prefix) << outcome.substr(0, 120);
    if (c.mode != ConnectProxyMode::OversizeHead) {
      EXPECT_EQ(outcome, c.expected_prefix);
    }
  }
  EXPECT_EQ(proxy_.tunnels_opened(), 0u);
}

TEST(ProxyConnect, UnreachableProxyGivesTheSystemText) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  auto outcome = run_bounded(io, [](std::uint16_t port) -> asio::awaitable<std::string> {
    auto tunnel = co_await zizaru::connect_via_proxy("http://127.0.0.1:" + std::to_string(port), "localhost", 443);
    co_return tunnel ? std::string("connected") : tunnel.error().message;
  }(port));
  EXPECT_EQ(outcome, "Connection refused");
}

}  // namespace
}  // namespace tavrel::test
