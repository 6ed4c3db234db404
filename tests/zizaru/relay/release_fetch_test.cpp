#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "agent/site_config.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/test_connect_proxy.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_pki.hpp"
#include "zizaru/relay/release_fetch.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using FetchOutcome = base::Expected<std::string, std::string>;

using test::HttpScript;
constexpr std::string_view kReleasePath = "/.well-known/tavrel.json";

std::string release_fetch_outcome(const FetchOutcome& outcome) {
  return outcome ? "body:[" + *outcome + "]" : "error:[" + outcome.error() + "]";
}

// A TLS release site made of the test PKI's chain, and fetches that trust only its root.
class ReleaseFetch : public ::testing::Test {
 protected:
  ReleaseFetchOptions options_for(const test::TestHttpServer& server, std::string_view path = kReleasePath) const {
    ReleaseFetchOptions options;
    options.url = server.url(path);
    options.root_pems = {pki_.root().cert_pem};
    // Room for a sanitizer build on a loaded machine, which takes over a second to load the public
    // roots; the deadline's own cases set a short one.
    options.timeout = 20s;
    options.proxy = nullptr;
    return options;
  }
  FetchOutcome fetch(ReleaseFetchOptions options) {
    return test::block_on(runtime_, fetch_release_manifest(std::move(options)));
  }
  // The outcome and how long it took.
  std::pair<FetchOutcome, std::chrono::milliseconds> timed_fetch(ReleaseFetchOptions options) {
    const auto started = std::chrono::steady_clock::now();
    FetchOutcome outcome = fetch(std::move(options));
    return {std::move(outcome),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
  }

  test::TestPki pki_;
  test::TestHttpServer site_{{.tls = true, .pki = &pki_}};
  base::Runtime runtime_{2};
};

TEST_F(ReleaseFetch, AnyStatusGivesItsBodyAsBytes) {
  struct Case {
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {404, "<html>Not Found</html>"},
      {500, "oops"},
      {200, ""},
      {200, std::string("{\"a\":1}\0\xff", 9)},
  };
  for (const Case& c : cases) {
    site_.route(std::string(kReleasePath), {.status = c.status, .body = c.body});
    EXPECT_EQ(release_fetch_outcome(fetch(options_for(site_))), "body:[" + c.body + "]") << c.status;
  }
}

TEST_F(ReleaseFetch, SendsOneGetWithoutUserAgentUnlessGiven) {
  site_.route(std::string(kReleasePath), {.body = "m"});
  ASSERT_TRUE(fetch(options_for(site_)));
  ReleaseFetchOptions named = options_for(site_);
  named.user_agent = "tavrel-zizaru/test";
  ASSERT_TRUE(fetch(named));
  const auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kReleasePath);
  EXPECT_EQ(requests[0].headers.at("host"), "127.0.0.1:" + std::to_string(site_.port()));
  EXPECT_EQ(requests[0].headers.at("accept"), "*/*");
  EXPECT_EQ(requests[0].headers.count("user-agent"), 0u);
  EXPECT_EQ(requests[1].headers.at("user-agent"), "tavrel-zizaru/test");
}

// Each stage past the deadline: the answer's head late or never, and a body trickled too slowly.
// The call ends soon after the deadline, never at the server's pace.
TEST_F(ReleaseFetch, TheDeadlineBoundsTheWholeExchange) {
  struct Case {
    std::string name;
    test::HttpScript script;
    std::string expected;
  };
  const Case cases[] = {
      {"late head", {.body = "x", .head_delay = 30s}, "error:[fetch: operation timed out]"},
      {"no answer", {.no_answer = true}, "error:[fetch: operation timed out]"},
      {"trickled body", {.body = std::string(64, 'b'), .trickle_bytes = 4, .trickle_interval = 2s},
       "error:[body: operation timed out]"},
  };
  for (const Case& c : cases) {
    site_.route(std::string(kReleasePath), c.script);
    ReleaseFetchOptions hasty = options_for(site_);
    hasty.timeout = 1s;
    auto [outcome, took] = timed_fetch(std::move(hasty));
    EXPECT_EQ(release_fetch_outcome(outcome), c.expected) << c.name;
    // The server would take 30 s; the bound leaves a loaded machine room past the 1 s deadline.
    EXPECT_GE(took, 900ms) << c.name;
    EXPECT_LT(took, 10s) << c.name;
  }
}

TEST_F(ReleaseFetch, BodiesPastTheLimitAreRefused) {
  site_.route(std::string(kReleasePath), {.body = std::string(9 * 1024 * 1024, 'z')});
  ReleaseFetchOptions options = options_for(site_);
  EXPECT_EQ(release_fetch_outcome(fetch(options)), "error:[body: response larger than 8388608 bytes]");
  // Exactly at the limit is still a manifest-sized read.
  site_.route(std::string(kReleasePath), {.body = std::string(kReleaseBodyLimit, 'z')});
  const auto at_limit = fetch(options);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->size(), kReleaseBodyLimit);
}

TEST_F(ReleaseFetch, ARefusedPortIsAFetchError) {
  std::uint16_t closed_port = 0;
  {
    test::TestHttpServer gone;
    closed_port = gone.port();
  }
  ReleaseFetchOptions options = options_for(site_);
  options.url = "http://127.0.0.1:" + std::to_string(closed_port) + std::string(kReleasePath);
  EXPECT_EQ(release_fetch_outcome(fetch(options)), "error:[fetch: Connection refused]");
}

// Ten redirects, absolute and relative, are followed to the body; an eleventh is refused.
TEST_F(ReleaseFetch, FollowsTenRedirectsAndRefusesTheEleventh) {
  for (int hop = 0; hop < 11; ++hop) {
    const std::string next = hop % 2 == 0 ? site_.url("/hop" + std::to_string(hop + 1)) : "hop" + std::to_string(hop + 1);
    site_.route("/hop" + std::to_string(hop), {.status = hop % 3 == 0 ? 302u : 301u, .headers = {{"Location", next}}});
  }
  site_.route("/hop11", {.body = "final"});
  EXPECT_EQ(release_fetch_outcome(fetch(options_for(site_, "/hop1"))), "body:[final]");
  EXPECT_EQ(release_fetch_outcome(fetch(options_for(site_, "/hop0"))), "error:[fetch: too many redirects]");
  EXPECT_EQ(site_.request_count("/hop11"), 1u);

  site_.route("/bad", {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  EXPECT_EQ(release_fetch_outcome(fetch(options_for(site_, "/bad"))), "error:[fetch: unusable redirect to ftp://127.0.0.1/x]");
}

// Only the roots given are trusted, and the name must match: the compiled-in public roots refuse
// the test chain, and a leaf for another name fails even under the test root.
TEST_F(ReleaseFetch, TlsTrustsOnlyItsRootsAndChecksTheName) {
  site_.route(std::string(kReleasePath), {.body = "m"});
  ReleaseFetchOptions public_roots = options_for(site_);
  public_roots.root_pems.clear();
  const auto refused = fetch(public_roots);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("fetch: ")) << refused.error();
  EXPECT_NE(refused.error().find("certificate verify failed"), std::string::npos) << refused.error();

  test::TestHttpServer wrong_name({.tls = true, .pki = &pki_, .chain = test::TestChain::WrongName});
  wrong_name.route(std::string(kReleasePath), {.body = "m"});
  const auto mismatch = fetch(options_for(wrong_name));
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().find("certificate verify failed"), std::string::npos) << mismatch.error();
  EXPECT_EQ(wrong_name.request_count(), 0u);

  EXPECT_EQ(release_fetch_outcome(fetch(options_for(site_, kReleasePath))), "body:[m]");
}

TEST_F(ReleaseFetch, TunnelsThroughTheChosenProxy) {
  site_.route(std::string(kReleasePath), {.body = "via proxy"});
  test::TestConnectProxy proxy;
  ReleaseFetchOptions options = options_for(site_);
  std::vector<std::string> asked;
  options.proxy = [&](const std::string& host) -> std::optional<std::string> {
    asked.push_back(host);
    return proxy.url();
  };
  EXPECT_EQ(release_fetch_outcome(fetch(options)), "body:[via proxy]");
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(proxy.request_heads().size(), 1u);
  EXPECT_TRUE(proxy.request_heads()[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(site_.port()) + " "))
      << proxy.request_heads()[0];

  proxy.set_mode(test::ConnectProxyMode::Status407);
  const auto refused = fetch(options);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("fetch: CONNECT")) << refused.error();
  EXPECT_EQ(site_.request_count(), 1u);

  // A proxy that reads the CONNECT and never answers: the deadline still ends the fetch.
  test::TestHttpServer silent_proxy;
  HttpScript silence;
  silence.no_answer = true;
  silent_proxy.route("127.0.0.1:" + std::to_string(site_.port()), silence);
  options.proxy = [&](const std::string&) -> std::optional<std::string> { return silent_proxy.url(""); };
  options.timeout = 1s;
  auto [outcome, took] = timed_fetch(options);
  EXPECT_EQ(release_fetch_outcome(outcome), "error:[fetch: operation timed out]");
  EXPECT_EQ(silent_proxy.request_count(), 1u);
  EXPECT_LT(took, 10s);
}

TEST_F(ReleaseFetch, BlockingFormRunsOnItsOwnRuntime) {
  test::TestHttpServer plain;
  plain.route(std::string(kReleasePath), {.body = "manifest"});
  ReleaseFetchOptions options;
  options.url = plain.url(kReleasePath);
  options.proxy = nullptr;
  EXPECT_EQ(release_fetch_outcome(fetch_release_manifest_blocking(options)), "body:[manifest]");
  EXPECT_EQ(release_manifest_url(), std::string(agent::kSiteOrigin) + "/.well-known/tavrel.json");
}

// In a death-test child: no descriptor may be opened, then one blocking fetch; exits 0 when it
// failed, after printing the outcome.
[[noreturn]] void release_fetch_without_descriptors(const std::string& url) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_NOFILE, &none);
  ReleaseFetchOptions options;
  options.url = url;
  options.proxy = nullptr;
  const auto outcome = fetch_release_manifest_blocking(options);
  std::fprintf(stderr, "%s\n", release_fetch_outcome(outcome).c_str());
  std::fflush(stderr);
  std::_Exit(outcome ? 1 : 0);
}

// With no descriptor left the runtime cannot be made: an error, no fetch, no abnormal end.
TEST_F(ReleaseFetch, BlockingFormReportsARuntimeThatCannotBeMade) {
  test::TestHttpServer plain;
  const std::string url = plain.url(kReleasePath);
  EXPECT_EXIT(release_fetch_without_descriptors(url), ::testing::ExitedWithCode(0),
              "error:\\[cannot create runtime: Too many open files\\]");
  EXPECT_EQ(plain.request_count(), 0u);
}

}  // namespace
}  // namespace tavrel::zizaru
