/*
 * Feeds skill package bodies to the intake and checks which become "received" rows, which become
 * "rejected", and what name, digest and size each row holds. The fixture signs version-3 bodies
 * with libsodium key pairs, hands the text to store_skill_package together with the contact's
 * public key, and reads the row back from an in-memory database by message id. The tests then
 * alter a signed body, sign with another key, send bodies that are not version 3 or not JSON, or
 * deliver one id twice. Warnings are matched by their full text, so the reason for a rejection is
 * held as well as its result.
 */
#include "agent/use_cases/handle_incoming_skill.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>

#include "base/hex.hpp"
#include "base/log/capture.hpp"

namespace tavrel::agent {
namespace {

// The digest expected for valid JSON that brings neither a package nor a claimed digest. A body
// that is not JSON gets empty text instead.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Expected when the signature is empty or the key is absent or not a string; kFailed is for fields
// that are there but do not check out.
constexpr std::string_view kMissing = "B0.12: v3 SkillPackage missing sig/pubkey field — marking row rejected";
constexpr std::string_view kFailed = "B0.12: SkillPackage v3 signature or sha verification failed — marking row rejected";

// A size of -1 tells a row that was not found from a stored row whose package is empty, which has
// size 0.
struct Row {
  std::string skill_name, skill_sha256, install_state;
  std::int64_t payload_size = -1;
};

class SkillIntake : public ::testing::Test {
 protected:
  // Each test gets its own database and key pairs, so message ids may repeat between tests. pk
  // plays the sending contact, other_pk somebody else.
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    db = Database::open(":memory:", key).value();
    crypto_sign_keypair(pk.data(), sk.data());
    crypto_sign_keypair(other_pk.data(), other_sk.data());
  }
  // A version-3 body signed with `signer`, as the sharing tool writes it.
  nlohmann::json signed_body(const std::array<std::uint8_t, 64>& signer, const std::array<std::uint8_t, 32>& signer_pk,
                             std::string_view package = "hello skill archive") {
    // libsodium's length counts the terminating NUL: the 19 bytes of the default package need 28
    // Base64 characters, so 29 are reserved.
    std::string b64(sodium_base64_ENCODED_LEN(package.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Takes the NUL off again, since it would otherwise become part of both the signed payload and
    // the JSON text.
    b64.pop_back();
    std::array<std::uint8_t, 32> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(package.data()), package.size());
    nlohmann::ordered_json body;
    body["v"] = 3;
    body["skill_name"] = "weather";
    body["skill_sha256"] = base::hex_encode(digest);
    body["tgz_b64"] = b64;
    sign(body, signer, signer_pk);
    return body;
  }
  // A template because it signs the ordered body being built as well as the plain json a test has
  // changed. It signs the fields as they stand, so a test that edits one and wants a valid
  // signature has to call it again.
  template <class J>
  void sign(J& body, const std::array<std::uint8_t, 64>& signer, const std::array<std::uint8_t, 32>& signer_pk) {
    // The signature covers these three values and not the JSON text, so the key order of the
    // dumped body does not matter.
    auto payload = skill_signature_payload(body["skill_name"].template get<std::string>(),
                                           body["skill_sha256"].template get<std::string>(),
                                           body["tgz_b64"].template get<std::string>());
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, payload.data(), payload.size(), signer.data());
    body["skill_signature"] = base::hex_encode(sig);
    body["sender_ed25519_pubkey_hex"] = base::hex_encode(signer_pk);
  }
  // Takes the body as text, so that broken JSON can be stored too. A test that stores several
  // bodies gives each its own id, because a used id keeps its first row.
  Row store(std::string_view body, std::string id = "m1") {
    store_skill_package(*db, id, "c1", body, 1234, pk);
    return read(id);
  }
  Row read(const std::string& id) {
    return db->with_connection([&](Connection& c) {
      auto s = c.prepare("SELECT skill_name, skill_sha256, install_state, payload_size, contact_id, received_at "
                         "FROM skill_inbox WHERE message_id = ?1")
                   .value();
      const SqlValue key[] = {id};
      EXPECT_TRUE(s.bind_all(key));
      Row r;
      // No row for the id: the default Row goes back, with its empty state and size -1.
      if (!s.step().value()) return r;
      r = {s.get<std::string>(0).value(), s.get<std::string>(1).value(), s.get<std::string>(2).value(),
           s.get<std::int64_t>(3).value()};
      // Checked here on each row found, so the tests need not repeat that contact and receive time
      // are kept.
      EXPECT_EQ(s.get<std::string>(4).value(), "c1");
      EXPECT_EQ(s.get<std::int64_t>(5).value(), 1234);
      return r;
    });
  }
  std::shared_ptr<Database> db;
  std::array<std::uint8_t, 32> pk{}, other_pk{};
  std::array<std::uint8_t, 64> sk{}, other_sk{};
};

TEST_F(SkillIntake, SignedPackageIsReceivedWithTheComputedDigest) {
  auto body = signed_body(sk, pk);
  const std::string lower = body["skill_sha256"];
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  body["skill_sha256"] = upper;
  // The upper-case digest is signed anew, so only the letter case differs from an ordinary
  // package. The row must still hold the lower-case form.
  sign(body, sk, pk);
  auto row = store(body.dump());
  EXPECT_EQ(row.install_state, "received");
  EXPECT_EQ(row.skill_sha256, lower);
  EXPECT_EQ(row.skill_name, "weather");
  // Counts the decoded bytes, 19, not the 28 Base64 characters.
  EXPECT_EQ(row.payload_size, 19);
}

TEST_F(SkillIntake, TamperedOrForeignPackagesAreRejected) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    std::string_view warning;
  };
  // The changes come after signing and are not signed again, so each case breaks one field of an
  // otherwise valid body.
  const Case cases[] = {
      {"name", [](auto& b) { b["skill_name"] = "weathes"; }, kFailed},
      {"digest text", [](auto& b) { b["skill_sha256"] = std::string(b["skill_sha256"]).substr(0, 63) + "0"; }, kFailed},
      {"package", [](auto& b) { b["tgz_b64"] = "aGVsbG8gc2tpbGwgYXJjaGl2Zg=="; }, kFailed},
      {"invalid base64", [](auto& b) { b["tgz_b64"] = "not base64!"; }, kFailed},
      {"signature", [](auto& b) { std::string s = b["skill_signature"]; s[0] = s[0] == '0' ? '1' : '0'; b["skill_signature"] = s; }, kFailed},
      {"short signature", [](auto& b) { b["skill_signature"] = std::string(b["skill_signature"]).substr(2); }, kFailed},
      {"key", [](auto& b) { b["sender_ed25519_pubkey_hex"] = std::string(64, '0'); }, kFailed},
      {"empty signature", [](auto& b) { b["skill_signature"] = ""; }, kMissing},
      {"no key", [](auto& b) { b.erase("sender_ed25519_pubkey_hex"); }, kMissing},
      {"key not a string", [](auto& b) { b["sender_ed25519_pubkey_hex"] = 7; }, kMissing},
  };
  // The ten cases are stored as t0 to t9; under one shared id the later ones would only read back
  // the first row.
  int n = 0;
  for (const auto& c : cases) {
    auto body = signed_body(sk, pk);
    c.change(body);
    // Lives for one pass of the loop, so the single warning counted below belongs to this case.
    base::log::ScopedCapture capture("tavrel_agent=warn");
    auto row = store(body.dump(), "t" + std::to_string(n++));
    EXPECT_EQ(row.install_state, "rejected") << c.what;
    EXPECT_EQ(capture.events_with_message(c.warning).size(), 1u) << c.what;
  }
  // Well signed, but by a key that is not the sending contact's.
  base::log::ScopedCapture capture("tavrel_agent=warn");
  // This body agrees with itself: its signature fits the key it names. Only the contact's key
  // given to store_skill_package differs, hence sig_ok is false while sha_match is true.
  auto row = store(signed_body(other_sk, other_pk).dump(), "foreign");
  EXPECT_EQ(row.install_state, "rejected");
  auto warned = capture.events_with_message(kFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("sig_ok"), "false");
  EXPECT_EQ(warned[0].field("sha_match"), "true");
}

TEST_F(SkillIntake, UncheckedAndUndecodedBodies) {
  // The version as the text "3" does not count as version 3, so the first body needs no signature,
  // yet its digest is computed from the 3 decoded bytes. Where the package cannot be decoded, the
  // claimed digest is kept with size 0.
  const struct {
    std::string body;
    std::string name, sha, state;
    std::int64_t size;
  } cases[] = {
      {R"({"v":"3","skill_name":"s","tgz_b64":"YWJj"})", "s",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "received", 3},
      {R"({"v":1,"skill_name":"s"})", "s", std::string(kEmptySha), "received", 0},
      {R"({"v":1,"skill_sha256":"claimed","tgz_b64":"%%"})", "(undecoded)", "claimed", "received", 0},
      {R"([1,2,3])", "(undecoded)", std::string(kEmptySha), "received", 0},
      {"not json {", "(undecoded)", "", "received", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    base::log::ScopedCapture capture("tavrel_agent=warn");
    auto row = store(c.body, "u" + std::to_string(n++));
    EXPECT_EQ(row.skill_name, c.name) << c.body;
    EXPECT_EQ(row.skill_sha256, c.sha) << c.body;
    EXPECT_EQ(row.install_state, c.state) << c.body;
    EXPECT_EQ(row.payload_size, c.size) << c.body;
    // An array such as [1,2,3] still parses, so only the last body may give the placeholder
    // warning.
    const bool not_json = c.body == "not json {";
    EXPECT_EQ(capture.events_with_message("B0.12: SkillPackage body is not valid JSON; inserting placeholder row").size(),
              not_json ? 1u : 0u);
  }
}

TEST_F(SkillIntake, SecondDeliveryLeavesTheFirstRow) {
  ASSERT_EQ(store(signed_body(sk, pk).dump(), "dup").install_state, "received");
  // This body has another name and no signature. Had it replaced the row, both the name and the
  // state would show it.
  auto row = store(R"({"v":3,"skill_name":"other"})", "dup");
  EXPECT_EQ(row.skill_name, "weather");
  EXPECT_EQ(row.install_state, "received");
}

}  // namespace
}  // namespace tavrel::agent
