// Starting a session resync (the nonce's two wire forms, the request body, the queued request and
// its notification) and the accept-intro key: its stored record, and re-bootstrapping a known
// contact only from the key it first introduced.

#include <gtest/gtest.h>

#include "agent/services/accept_intro_key.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/sealed_blob.hpp"
#include "agent/use_cases/handle_incoming_resync.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {
namespace {

// Each test gets a new pair of agents, since the tests below count rows across whole tables.
class ResyncInitiation : public ::testing::Test {
 protected:
  AgentPairFixture pair;
};

class AcceptIntroKey : public ::testing::Test {
 protected:
  AgentPairFixture pair;
};

TEST(ResyncInitiationForms, NonceArrayAndBase64FormsAndRequestBody) {
  using nlohmann::json;
  // The array 0 to 31 and its Base64 form must both parse to the same 32 bytes.
  json valid = json::array();
  for (int i = 0; i < 32; ++i) valid.push_back(i);
  agent::ResyncNonce expected{};
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i);
  // Numbers above 255 are not refused but keep their low eight bits: 300 - 256 = 44, as checked
  // after the loop.
  json with_300 = valid;
  with_300[0] = 300;
  // Holds 33 elements but only 32 numbers. It is accepted, so the length rule counts the numbers
  // and passes over the string, while 33 numbers are refused.
  json with_string = valid;
  with_string.push_back("x");
  json thirty_three = valid;
  thirty_three.push_back(1);
  // Negative numbers are refused, unlike those that are too large.
  json negative = valid;
  negative[5] = -1;
  // 32 bytes take 44 Base64 characters, the last one padding; cut to 43 the text must be refused.
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    const char* name;
    json value;
    bool ok;
  } cases[] = {{"array", valid, true},       {"extra string", with_string, true}, {"33", thirty_three, false},
               {"negative", negative, false}, {"base64", b64, true},             {"unpadded", b64.substr(0, 43), false},
               {"url-safe", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_", false}, {"object", json::object(), false},
               // a no-break space in place of two digits: the same length, and not Base64
               {"non-ASCII", b64.substr(0, 20) + "\xC2\xA0" + b64.substr(22), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nonce = agent::parse_resync_nonce(c.value);
    ASSERT_EQ(nonce.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*nonce, expected);
    }
  }
  auto wrapped = agent::parse_resync_nonce(with_300);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((*wrapped)[0], 44);
  // Compared as text, so the field order and the absence of spaces are held too. The 4 and the 9
  // differ to show which argument goes to which field.
  const auto body = agent::session_resync_body(expected, 4, 9);
  EXPECT_TRUE(body.starts_with("{\"resync_nonce\":[0,1,2,"));
  EXPECT_TRUE(body.ends_with(",31],\"sender_epoch\":4,\"sender_recv_count\":9,\"resync_version\":1}"));
}

TEST_F(ResyncInitiation, RequestIsQueuedWithItsNotification) {
  MessagingAgent& a = pair.a;
  // Subscribed before the request is sent, so that its event reaches this receiver.
  auto events = a.core->notification->subscribe();
  auto sent = a.run(agent::send_session_resync(*a.core->crypto, *a.core->messaging, *a.core->notification,
                                               pair.b.mailbox(), pair.b_at_a));
  ASSERT_TRUE(sent);
  EXPECT_EQ(a.text("SELECT content_type FROM messages"), "SessionResync");
  EXPECT_TRUE(a.run(a.core->crypto->resync_in_flight(pair.b.mailbox())));
  auto event = events.try_receive();
  ASSERT_TRUE(event && *event);
  const auto* system = std::get_if<agent::NotificationSystem>(&**event);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->code, "session_resync");
  // Without a session nothing is queued but the peer stays marked.
  protocol::MailboxId nobody{};
  // A mailbox A has no session with. The contact id is still B's, so the missing session is what
  // makes the call fail.
  nobody.fill(1);
  EXPECT_FALSE(a.run(agent::send_session_resync(*a.core->crypto, *a.core->messaging, *a.core->notification, nobody,
                                                pair.b_at_a)));
  EXPECT_TRUE(a.run(a.core->crypto->resync_in_flight(nobody)));
  // The one row is the first request; the failed one added none.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(AcceptIntroKey, RecordAndSwappedIntroductions) {
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;
  agent::Database& db = *b.core->db;
  // Writes the stored value directly, replacing the one before, to put each broken form in front
  // of the loader.
  const auto put = [&](const std::string& value) {
    ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('x25519_privkey', ?1)", {value}));
  };
  // Only for use while the load is expected to fail, as it reads the error without looking for a
  // value.
  const auto load_error = [&]() { return agent::load_accept_intro_key(db, *b.keystore).error().display(); };
  EXPECT_EQ(load_error(), "identity: x25519_privkey not found in metadata — run with --accept-intro first");
  // 46 hex digits are 23 bytes, one short of the least the loader tries to decrypt. The 48 digits
  // below make 24 bytes, which pass the length check and fail in decryption.
  put(std::string(46, 'a'));
  EXPECT_EQ(load_error(), "crypto: x25519_privkey blob too short");
  put(std::string(48, 'a'));
  EXPECT_EQ(load_error(), "crypto: x25519_privkey decrypt: decryption failed");
  put("zz");
  EXPECT_TRUE(load_error().starts_with("crypto: x25519_privkey hex decode: "));
  // Sealed properly under the real master key and label, so decryption succeeds and the length
  // check on the key itself has to refuse the sizes on either side of 32.
  for (std::size_t n : {31u, 33u}) {
    auto master = b.keystore->load_master_key();
    std::vector<std::uint8_t> plain(n, 5);
    auto sealed = agent::seal_blob(master->span(), plain, agent::label_bytes("x25519-at-rest"));
    put(base::hex_encode(*sealed));
    EXPECT_EQ(load_error(), "crypto: x25519_privkey wrong length");
  }
  // The broken record has to go first, since an existing row makes the next call create nothing.
  ASSERT_TRUE(db.execute("DELETE FROM metadata WHERE key = 'x25519_privkey'"));
  // True means a key pair was created; the second call finds it and answers false.
  ASSERT_TRUE(agent::ensure_accept_intro_keypair(db, *b.keystore, pair.clock).value());
  EXPECT_FALSE(agent::ensure_accept_intro_keypair(db, *b.keystore, pair.clock).value());
  // 144 hex digits are 72 bytes: the 32 of the key and 40 added by sealing.
  EXPECT_EQ(b.count("SELECT LENGTH(value) FROM metadata WHERE key = 'x25519_privkey'"), 144);
  EXPECT_TRUE(agent::load_accept_intro_key(db, *b.keystore));

  // A's envelope with an introduction of A's own identity key and some X25519 key.
  auto sent = a.run(agent::send_message(*a.core, pair.b_at_a, "hi", protocol::ContentKind::Text));
  ASSERT_TRUE(sent);
  protocol::SenderIntro intro;
  intro.ed25519_pubkey = a.public_key();
  intro.x25519_pub.fill(0x21);
  // Reads the sealed column as it is stored, so an equal value means the row was not rewritten.
  const auto psk = [&] { return b.text("SELECT hex(psk_encrypted) FROM pairing_keys"); };
  const std::string psk_before = psk();
  // Each attempt uses the same envelope from A, so the outcomes differ only by the introduction
  // and by what B has recorded.
  const auto rebootstrap = [&](const protocol::SenderIntro& i) {
    return b.run(agent::re_bootstrap_psk_from_intro(b.core->db, b.keystore, *b.core->crypto, *sent, i, pair.a_at_b,
                                                    pair.clock));
  };
  EXPECT_EQ(rebootstrap(intro).error().display(), "crypto: sender_intro: no introduced key recorded for this contact");
  // From here on B has a first key to compare with; without one, even A's honest introduction was
  // refused.
  ASSERT_TRUE(agent::record_introduced_x25519(db, pair.a_at_b, intro.x25519_pub));
  protocol::SenderIntro swapped = intro;
  swapped.x25519_pub.fill(0x22);
  EXPECT_EQ(rebootstrap(swapped).error().display(),
            "crypto: sender_intro: x25519_pub differs from the key first introduced");
  EXPECT_EQ(psk(), psk_before);
  // The X25519 key is the recorded one, but the identity key is B's, so the failure is one of
  // signature verification.
  protocol::SenderIntro forged = intro;
  forged.ed25519_pubkey = b.public_key();
  EXPECT_EQ(rebootstrap(forged).error().kind(), agent::AgentErrorKind::kSignatureVerification);
  // Comes last because success replaces the stored key, and the unchanged value checked above
  // would no longer hold.
  EXPECT_TRUE(rebootstrap(intro));
  EXPECT_NE(psk(), psk_before);
}

}  // namespace
}  // namespace tavrel::test
