/*
 * Signs byte strings with the identity key of a real AgentCore and checks the results
 * independently through libsodium. The fixture opens a core on a database in a temporary
 * directory, and sign() runs the asynchronous call to its end on the fixture's runtime. An
 * identity has to be created before signing can succeed; the second test leaves that step out to
 * see the error.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/identity_signature.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

class IdentitySignature : public ::testing::Test {
 protected:
  // A gtest ASSERT cannot be used in a constructor, so a failed open is recorded with EXPECT and
  // then aborts: the tests dereference core_ without checking it.
  IdentitySignature() {
    auto opened = AgentCore::open(dir_ / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    if (!opened) std::abort();
    core_ = std::move(*opened);
  }

  // The mcp:: qualifier is needed because inside this class the plain name means the fixture.
  // Blocking here also keeps the viewed text alive until signing has finished.
  Result<mcp::IdentitySignature> sign(std::string_view text) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return test::block_on(runtime_, sign_with_identity_key(*core_, bytes));
  }

  // Members are destroyed in reverse order: this fixture's reference to the core goes first, then
  // the runtime, and the directory holding the database last.
  test::TempDir dir_;
  base::Runtime runtime_{2};
  std::shared_ptr<AgentCore> core_;
};

TEST_F(IdentitySignature, VerifiesAgainstTheReturnedKeyOfTheIdentity) {
  ASSERT_TRUE(test::block_on(runtime_, core_->identity->create_identity(std::nullopt)));
  const auto identity = test::block_on(runtime_, core_->identity->get_identity());
  ASSERT_TRUE(identity);
  const std::regex lower_hex("[0-9a-f]*");
  // The empty text and the 5000 zero bytes show that the length decides what is signed, not a
  // terminating zero.
  for (const std::string& text : {std::string("skill package bytes"), std::string(), std::string(5000, '\0')}) {
    const auto signed_once = sign(text);
    ASSERT_TRUE(signed_once) << signed_once.error().display();
    // Hex doubles the sizes: a 64-byte signature gives 128 characters and a 32-byte key gives 64.
    ASSERT_EQ(signed_once->signature.size(), 128u);
    ASSERT_EQ(signed_once->public_key.size(), 64u);
    EXPECT_TRUE(std::regex_match(signed_once->signature, lower_hex));
    EXPECT_TRUE(std::regex_match(signed_once->public_key, lower_hex));
    EXPECT_EQ(base::hex_decode(signed_once->public_key).value(), identity->pubkey);
    const auto signature = base::hex_decode(signed_once->signature).value();
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                          text.size(), identity->pubkey.data()),
              0);
    // Deterministic: the same bytes give the same signature; other bytes do not verify.
    EXPECT_EQ(sign(text).value(), *signed_once);
    const std::string other = text + "x";
    EXPECT_NE(crypto_sign_verify_detached(signature.data(), reinterpret_cast<const std::uint8_t*>(other.data()),
                                          other.size(), identity->pubkey.data()),
              0);
  }
}

// No identity is created here, so the identity service's own error must reach the caller with its
// kind and text unchanged.
TEST_F(IdentitySignature, WithoutIdentityTheServiceErrorComesBack) {
  const auto refused = sign("bytes");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kNotFound);
  EXPECT_EQ(refused.error().display(), "not found: identity not created");
}

}  // namespace
}  // namespace tavrel::agent::mcp
