// The relay's TLS trust over real loopback handshakes: chain and name first, then the pins.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/log/capture.hpp"
#include "tests/zizaru/relay/loopback_tls.hpp"
#include "zizaru/relay/relay_build_config.hpp"
#include "zizaru/relay/tls.hpp"

namespace tavrel::test {
namespace {

// Runs TLS handshakes between a loopback server that presents a chosen certificate chain and a
// client that uses the relay's trust configuration. A handshake yields an empty string on success
// and the failure text otherwise, and the tests compare that text with the log events captured
// meanwhile. Chain and name failures are tried with pins that would match, so a pass on the pin
// alone would show up. The later tests call the certificate walk, the pin matcher and the debug
// form directly, without a network. All of them read one suite-wide set of certificates.
class Tls : public ::testing::Test {
 protected:
  // One PKI for the suite: key generation is the slow part.
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }
  static const TestPki& pki() { return *pki_; }

  std::string handshake(TestChain chain, std::shared_ptr<zizaru::RelayTlsConfig> config, std::string host) {
    asio::io_context io;
    LoopbackTlsServer server(io, pki(), chain);
    const auto port = server.port();
    // The coroutine lambda captures nothing and takes its state as arguments. Parameters are moved
    // into the coroutine frame, whereas captures would stay in the closure object, which the
    // coroutine does not keep alive.
    auto outcome = run_bounded(io, [](std::uint16_t port, std::shared_ptr<zizaru::RelayTlsConfig> config,
                                      std::string host) -> asio::awaitable<std::string> {
      tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kTuple);
      // The prefix keeps a plain TCP failure from being mistaken for a TLS verdict.
      if (ec) co_return "connect: " + ec.message();
      co_return co_await tls_round_trip(std::move(socket), std::move(config), std::move(host));
    }(port, std::move(config), std::move(host)));
    // A handshake that hangs becomes a text no case expects, so it fails the accepting cases as
    // well as the refusing ones.
    return outcome.value_or("did not finish");
  }

  // The test root is the single trust anchor and only the pins vary between cases.
  static zizaru::RelayTrust trust(std::vector<std::string> pins) {
    return zizaru::RelayTrust({pki().root().cert_pem}, std::move(pins));
  }

 private:
  static inline std::unique_ptr<TestPki> pki_;
};

std::string upper(std::string text) {
  // std::toupper is undefined for negative values other than EOF, hence the detour through
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST_F(Tls, ChainNameAndPinTable) {
  // It has the length of a real pin but belongs to none of the certificates. Placed before the
  // leaf's pin in the first case, it shows that matching goes on past a pin that fails.
  const std::string kOtherPin(64, 'a');
  struct Case {
    const char* name;
    TestChain chain;
    std::vector<std::string> pins;
    const char* host;
    std::string expected;  // "" accepted; else the failure text must contain it
  };
  // Each chain or name failure carries the pin of the leaf being presented, so the refusal cannot
  // come from the pins. The root's pin appears twice with opposite results: it matches only when
  // the server sends the root along.
  const std::vector<Case> cases = {
      {"leaf pinned, by name", TestChain::Good, {kOtherPin, pki().leaf().pin}, "localhost", ""},
      {"intermediate pinned, by IP", TestChain::Good, {pki().intermediate().pin}, "127.0.0.1", ""},
      {"no certificate matches", TestChain::Good, {kOtherPin}, "localhost", "E02: TLS SPKI pin mismatch"},
      {"root not sent, so its pin cannot match", TestChain::Good, {pki().root().pin}, "localhost",
       "E02: TLS SPKI pin mismatch"},
      {"root sent by the server, pinned", TestChain::WithRoot, {pki().root().pin}, "localhost", ""},
      // The pinned intermediate is public: a server with any leaf the root issued for the name must
      // not pass by sending it along when it is not on the chain that was verified.
      {"pinned intermediate sent beside a leaf it did not issue", TestChain::RootIssuedWithIntermediate,
       {pki().intermediate().pin}, "localhost", "E02: TLS SPKI pin mismatch"},
      {"leaf the root issued, itself pinned", TestChain::RootIssuedWithIntermediate, {pki().root_issued_leaf().pin},
       "localhost", ""},
      {"upper-case pin never matches", TestChain::Good, {upper(pki().leaf().pin)}, "localhost",
       "E02: TLS SPKI pin mismatch"},
      {"expired leaf though pinned", TestChain::Expired, {pki().expired_leaf().pin}, "localhost",
       "certificate has expired"},
      {"wrong name though pinned", TestChain::WrongName, {pki().wrong_name_leaf().pin}, "localhost",
       "hostname mismatch"},
      {"IP not in the leaf though pinned", TestChain::Good, {pki().leaf().pin}, "127.0.0.2", "IP address mismatch"},
      {"intermediate missing though leaf pinned", TestChain::MissingIntermediate, {pki().leaf().pin}, "localhost",
       "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    // A capture for each case keeps the event counts below from including earlier handshakes.
    base::log::ScopedCapture capture("tavrel_zizaru::tls=trace");
    const std::string outcome = handshake(c.chain, zizaru::build_relay_tls_config(trust(c.pins)), c.host);
    if (c.expected.empty()) {
      EXPECT_EQ(outcome, "") << c.name;
      EXPECT_EQ(capture.events_with_message("TLS SPKI pin matched").size(), 1u) << c.name;
    } else {
      // A substring is enough here because the verifier's message may have other text around it; a
      // pin refusal is compared in full further down.
      EXPECT_NE(outcome.find(c.expected), std::string::npos) << c.name << ": " << outcome;
      EXPECT_TRUE(capture.events_with_message("TLS SPKI pin matched").empty()) << c.name;
    }
    const bool pin_refused = c.expected == "E02: TLS SPKI pin mismatch";
    if (pin_refused) {
      EXPECT_EQ(outcome, "E02: TLS SPKI pin mismatch") << c.name;
    }
    const auto mismatch = capture.events_with_message("E02: TLS SPKI pin mismatch — no cert in chain matches any pin");
    // A chain or name failure must leave no mismatch event, so the log never blames the pins for a
    // certificate that was refused earlier.
    EXPECT_EQ(mismatch.size(), pin_refused ? 1u : 0u) << c.name;
    for (const auto& event : mismatch) {
      EXPECT_EQ(event.level, base::log::Level::kError);
      EXPECT_EQ(event.target, "tavrel_zizaru::tls");
    }
  }
}

TEST_F(Tls, EmptyPinListWarnsAndAcceptsOnlyWhatTheChainVerifierAccepts) {
  base::log::ScopedCapture capture("tavrel_zizaru::tls=trace");
  EXPECT_EQ(handshake(TestChain::Good, zizaru::build_relay_tls_config(trust({})), "localhost"), "");
  const auto skipped = capture.events_with_message("TLS SPKI pin verification skipped: no pins configured (dev mode)");
  // The events were collected before the second handshake below, so the count covers the accepted
  // connection alone.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, base::log::Level::kWarn);
  // An empty pin list drops only the pin check; an expired leaf is still refused by the chain
  // verifier.
  EXPECT_NE(handshake(TestChain::Expired, zizaru::build_relay_tls_config(trust({})), "localhost")
                .find("certificate has expired"),
            std::string::npos);
}

TEST_F(Tls, ProductionTrustRefusesTheTestChainEvenWithItsPins) {
  // The compiled-in store never holds the test root, whatever the pins say.
  const std::string outcome = handshake(TestChain::Good, zizaru::build_relay_tls_config(), "localhost");
  EXPECT_NE(outcome.find("unable to get local issuer certificate"), std::string::npos) << outcome;

  const auto built_in = zizaru::RelayTrust::built_in();
  EXPECT_EQ(built_in.pins().size(), 2u);
  std::size_t mozilla_files = 0;
  // The expected number of roots is counted on the machine running the test, so the compiled-in
  // store has to match the installed ca-certificates package. directory_iterator throws if the
  // directory is absent.
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla")) {
    if (entry.path().extension() == ".crt") ++mozilla_files;
  }
  EXPECT_EQ(built_in.root_pems().size(), mozilla_files);
  // The finished configuration must hold as many roots as there are files, so none may be lost
  // while the store is loaded.
  EXPECT_EQ(zizaru::build_relay_tls_config()->root_count(), mozilla_files);
}

TEST_F(Tls, PinWalkAgreesWithOpenSslAndSkipsWhatDoesNotWalk) {
  // The walk's SPKI digest equals OpenSSL's i2d_X509_PUBKEY digest for every certificate.
  for (const auto* cert : {&pki().root(), &pki().intermediate(), &pki().leaf(), &pki().expired_leaf()}) {
    EXPECT_EQ(zizaru::spki_pin(cert->der), cert->pin);
  }
  const auto& leaf = pki().leaf().der;
  // Every truncation fails to walk (the SPKI lies inside the declared lengths).
  for (std::size_t size = 0; size < leaf.size(); ++size) {
    ASSERT_FALSE(zizaru::find_spki(std::span(leaf.data(), size)).has_value()) << size;
  }
  std::vector<std::uint8_t> wrong_tag = leaf;
  // A DER certificate starts with 0x30, the SEQUENCE tag; 0x31 is SET.
  wrong_tag[0] = 0x31;
  std::vector<std::uint8_t> indefinite = leaf;
  // A length byte of 0x80 means indefinite length, which BER allows and DER does not.
  indefinite[1] = 0x80;
  EXPECT_FALSE(zizaru::find_spki(wrong_tag).has_value());
  EXPECT_FALSE(zizaru::find_spki(indefinite).has_value());

  // The matcher skips certificates that do not walk and still matches a later one.
  const std::vector<std::vector<std::uint8_t>> chain = {wrong_tag, {0x30, 0x03, 0x30, 0x01}, pki().intermediate().der};
  // The second entry is cut short: its header 0x30 0x03 promises three content bytes and only two
  // follow. The match must come from the third entry.
  EXPECT_TRUE(zizaru::chain_matches_pins(chain, {pki().intermediate().pin}));
  EXPECT_FALSE(zizaru::chain_matches_pins(chain, {pki().leaf().pin}));
  // A chain in which no certificate can be walked counts as a mismatch, not as nothing to check.
  EXPECT_FALSE(zizaru::chain_matches_pins({wrong_tag}, {pki().leaf().pin}));
}

TEST_F(Tls, DebugFormNamesTheVerifierAndItsPins) {
  const auto config = zizaru::build_relay_tls_config(trust({pki().leaf().pin}));
  // The count is 1 because trust() supplies a single root. The pin is printed in full between
  // quotes.
  EXPECT_EQ(zizaru::debug_string(*config), "SpkiPinVerifier { webpki: 1 roots, pins: [\"" + pki().leaf().pin + "\"] }");
}

}  // namespace
}  // namespace tavrel::test
