// The first two stages: sender resolution with the accept-intro bootstrap, the signature check,
// decryption failures with desync recovery, and the in-band ratchet and resync control messages.

#include <sodium.h>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/accept_intro_key.hpp"
#include "agent/use_cases/handle_incoming_resync.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/use_cases/inbound/inbound_fixture.hpp"

namespace tavrel::test {
namespace {

using agent::AgentErrorKind;
using protocol::ContentKind;

// B's pipeline again, with the accept-intro flag of the test's choice.
std::unique_ptr<agent::HandleIncoming> pipeline_of(MessagingAgent& agent, base::ManualClock& clock, bool accept_intro) {
  // The parts are taken from the agent's own core, so the pipeline works on the same database,
  // tracker and sessions that the test inspects afterwards. The clock goes in as a plain pointer
  // and has to outlive the returned pipeline.
  agent::HandleIncomingParts parts;
  parts.crypto = agent.core->crypto;
  parts.contacts = agent.core->contacts;
  parts.messaging = agent.core->messaging;
  parts.notification = agent.core->notification;
  parts.decrypt_tracker = agent.core->decrypt_tracker;
  parts.db = agent.core->db;
  parts.keystore = agent.core->keystore;
  parts.accept_intro = accept_intro;
  parts.clock = &clock;
  return std::make_unique<agent::HandleIncoming>(std::move(parts));
}

// Checks made before decryption: who the sender is, whether its key is usable and whether the
// signature holds. The tests compare the contact count around a refusal to show that refusing
// leaves no new contact.
class InboundEntry : public InboundFixture {
 protected:
  const std::string contacts = "SELECT count(*) FROM contacts";
};

TEST_F(InboundEntry, RefusalsInCheckOrder) {
  // One refusal. `prepare` runs on an envelope that is already sealed and signed, and may change
  // the envelope, B's database or both. `accept_intro` selects the pipeline's flag, and `kind` and
  // `text` give the exact error expected.
  struct Case {
    const char* name;
    std::function<void(protocol::Envelope&)> prepare;
    bool accept_intro;
    AgentErrorKind kind;
    std::string text;
  };
  // This key pair gives the cases a well-formed key that B has no contact for. Its secret half is
  // never used to sign: every envelope in the table is sealed by A.
  std::array<std::uint8_t, 32> stranger{};
  std::array<std::uint8_t, 64> stranger_secret{};
  crypto_sign_keypair(stranger.data(), stranger_secret.data());
  // An Ed25519 public key is stored as its y coordinate, low byte first, so 1 followed by 31 zero
  // bytes means y = 1. The length is right, which leaves the point check as the one to refuse it.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 1;  // the identity point: small order
  const Case cases[] = {
      {"blocked beats unknown and a bad signature",
       [&](protocol::Envelope& e) {
         // This envelope is wrong in several ways at once: blocked mailbox, no contact, no intro
         // and a flipped signature bit. Getting kBlocked shows that the block list is consulted
         // before the others.
         e.sender_mailbox_id = agent::mailbox_id_from_pubkey(stranger);
         e.signature[0] ^= 1;
         ASSERT_TRUE(b.run(b.core->contacts->block_mailbox(e.sender_mailbox_id)));
       },
       true, AgentErrorKind::kBlocked, "blocked"},
      {"unknown sender", [&](protocol::Envelope& e) { e.sender_mailbox_id = agent::mailbox_id_from_pubkey(stranger); },
       false, AgentErrorKind::kNotFound, "not found: unknown sender"},
      {"unknown sender without intro",
       [&](protocol::Envelope& e) { e.sender_mailbox_id = agent::mailbox_id_from_pubkey(stranger); }, true,
       AgentErrorKind::kNotFound, "not found: sender_intro required for bootstrap"},
      {"intro key not behind the mailbox",
       [&](protocol::Envelope& e) {
         // The intro carries A's real key, but the envelope names the stranger's mailbox. The key
         // is a good one, so what is refused here is the missing link between key and mailbox id.
         e.sender_mailbox_id = agent::mailbox_id_from_pubkey(stranger);
         e.sender_intro = protocol::SenderIntro{a.public_key(), {}};
       },
       true, AgentErrorKind::kCrypto, "crypto: sender_intro: mailbox_id does not match ed25519_pubkey"},
      {"intro key that did not sign",
       [&](protocol::Envelope& e) {
         // Here the mailbox id is derived from the introduced key, so the mailbox match passes. A
         // sealed the envelope, so its signature fails under the stranger's key.
         e.sender_mailbox_id = agent::mailbox_id_from_pubkey(stranger);
         e.sender_intro = protocol::SenderIntro{stranger, {}};
       },
       true, AgentErrorKind::kSignatureVerification, "signature verification failed"},
      {"intro key not a point",
       [&](protocol::Envelope& e) {
         // The mailbox id is derived from the same bad bytes, which gets the intro past the
         // mailbox match, and the error then comes from the key itself.
         e.sender_mailbox_id = agent::mailbox_id_from_pubkey(not_a_point);
         e.sender_intro = protocol::SenderIntro{not_a_point, {}};
       },
       true, AgentErrorKind::kIdentity, "identity: invalid public key"},
      {"stored key of 31 bytes",
       [&](protocol::Envelope&) {
         // SQLite's substr counts from 1, so this keeps bytes 1 to 31 and drops the last one. A
         // wrong length is reported as a corrupt contact key, unlike the next case, where the
         // length is right.
         ASSERT_TRUE(b.core->db->execute("UPDATE contacts SET pubkey = substr(pubkey, 1, 31) WHERE contact_id = ?1",
                                         {pair.a_at_b}));
       },
       false, AgentErrorKind::kCrypto, "crypto: corrupt contact pubkey"},
      {"stored key not a point",
       [&](protocol::Envelope&) {
         // All 32 bytes are present, so the length check passes and the kind changes from kCrypto
         // to kIdentity.
         ASSERT_TRUE(b.core->db->execute("UPDATE contacts SET pubkey = ?2 WHERE contact_id = ?1",
                                         {pair.a_at_b, agent::Blob(not_a_point.begin(), not_a_point.end())}));
       },
       false, AgentErrorKind::kIdentity, "identity: invalid public key"},
      {"bad signature", [&](protocol::Envelope& e) { e.signature[5] ^= 0x10; }, false,
       AgentErrorKind::kSignatureVerification, "signature verification failed"},
  };
  const protocol::PublicKey a_pub = a.public_key();
  // A copy of the good key, written back after each case because two of the cases overwrite the
  // stored one.
  const agent::Blob a_key(a_pub.begin(), a_pub.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture lives for one pass of the loop, so the counts of log lines below belong to a
    // single case.
    base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
    protocol::Envelope envelope = seal_text("hello");
    c.prepare(envelope);
    // Counted after `prepare`, so that the comparison below covers just what the pipeline itself
    // does to the contacts table.
    const auto before = b.count(contacts);
    // A new pipeline for each case starts with no keys remembered as proven, so a stored key
    // changed by `prepare` is checked afresh.
    auto pipeline = pipeline_of(b, pair.clock, c.accept_intro);
    auto result = b.run(pipeline->handle_incoming(envelope));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().display(), c.text);
    EXPECT_EQ(b.count(contacts), before);
    EXPECT_EQ(b.count("SELECT count(*) FROM messages"), 0);
    // None of these refusals may count as a decryption failure. Repeated failures are taken for a
    // desync and start a resync, as the InboundDecrypt tests show.
    EXPECT_TRUE(b.core->decrypt_tracker->recent_failures(1).empty());
    // The name is a `const char*`, so it is turned into a std::string to compare text and not
    // addresses. The match is exact and leaves out "unknown sender without intro".
    if (std::string(c.name) == "unknown sender") {
      const auto lines = capture.events_with_message("handle_incoming: unknown sender — contact not found");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].field("sender_mailbox"), base::hex_encode(envelope.sender_mailbox_id));
    }
    if (std::string(c.name) == "bad signature") {
      EXPECT_EQ(capture.events_with_message("handle_incoming: signature verification failed").size(), 1u);
    }
    // Undo what the case changed at B.
    (void)b.core->db->execute("DELETE FROM blocked_mailboxes");
    (void)b.core->db->execute("UPDATE contacts SET pubkey = ?2 WHERE contact_id = ?1", {pair.a_at_b, a_key});
  }
}

// The pipeline remembers the contact keys it has proven to be points, by their bytes: a stored key
// that is changed to one that is not a point is refused by the same pipeline that accepted the old
// one, and the envelope it refused opens once the good key is back.
TEST_F(InboundEntry, AStoredKeyChangedToANonPointIsRefusedAfterTheOldOneWasAccepted) {
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 1;  // the identity point: small order
  const protocol::PublicKey a_pub = a.public_key();
  const agent::Blob a_key(a_pub.begin(), a_pub.end());
  const std::string messages = "SELECT count(*) FROM messages";

  // This delivery makes the pipeline accept A's key and remember it. Without it the refusal below
  // would say nothing about a stale memory.
  ASSERT_TRUE(deliver(seal_text("first")));
  ASSERT_TRUE(b.core->db->execute("UPDATE contacts SET pubkey = ?2 WHERE contact_id = ?1",
                                  {pair.a_at_b, agent::Blob(not_a_point.begin(), not_a_point.end())}));
  // Sealed once and delivered twice. If the refusal had used up the envelope's message key or
  // recorded it as already seen, the second delivery could not add a message.
  const protocol::Envelope second = seal_text("second");
  auto refused = deliver(second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kIdentity);
  EXPECT_EQ(refused.error().display(), "identity: invalid public key");
  EXPECT_EQ(b.count(messages), 1);

  ASSERT_TRUE(b.core->db->execute("UPDATE contacts SET pubkey = ?2 WHERE contact_id = ?1", {pair.a_at_b, a_key}));
  ASSERT_TRUE(deliver(second));
  EXPECT_EQ(b.count(messages), 2);
}

// A stranger C that knows B's accept-intro key and introduces itself on its first message.
class AcceptIntro : public InboundFixture {
 protected:
  // The initialisers of `c` and `open_door` use `pair` and `b`, which is sound because the base
  // class is constructed before these members. `open_door` is B's pipeline with the flag on, while
  // the fixture's `deliver` goes through one with it off.
  MessagingAgent c{pair.clock, pair.runtime};
  std::unique_ptr<agent::HandleIncoming> open_door = pipeline_of(b, pair.clock, true);
  std::array<std::uint8_t, 32> b_intro_pub{};
  std::string b_at_c;

  void SetUp() override {
    ASSERT_TRUE(agent::ensure_accept_intro_keypair(*b.core->db, *b.core->keystore, pair.clock));
    // The public half is kept in metadata as hex, so 64 digits decode to the 32 bytes copied
    // below. C needs it to work out the same shared secret as B.
    auto hex = base::hex_decode(b.text("SELECT value FROM metadata WHERE key = 'x25519_pubkey'"));
    ASSERT_TRUE(hex && hex->size() == 32);
    std::copy(hex->begin(), hex->end(), b_intro_pub.begin());
    // The planted key is filed under a contact id, so C must have B as a contact before `rekey_c`
    // can run.
    auto added = c.run(c.core->contacts->add_contact(b.public_key(), std::string("B"), "test"));
    ASSERT_TRUE(added);
    b_at_c = *added;
  }
  // C keys its session to B from an X25519 key pair, as a feedback sender does; the secret of the
  // pair, so that a test can go back to it.
  std::array<std::uint8_t, 32> rekey_c(std::optional<std::array<std::uint8_t, 32>> secret = std::nullopt) {
    std::array<std::uint8_t, 32> key{};
    if (secret) {
      key = *secret;
    } else {
      // Any 32 random bytes will do as an X25519 secret, because the scalar multiplication clamps
      // the bits it needs fixed.
      randombytes_buf(key.data(), key.size());
    }
    // Planting writes through the database and key store, past the crypto service. The
    // load_session call that follows makes the service pick up the new key; C's next envelope has
    // to be sealed from it.
    EXPECT_TRUE(agent::plant_x25519_psk(*c.core->db, *c.core->keystore, b_at_c, key, b_intro_pub, pair.clock));
    EXPECT_TRUE(c.run(c.core->crypto->load_session({b.mailbox()})));
    return key;
  }
  static std::array<std::uint8_t, 32> public_of(const std::array<std::uint8_t, 32>& secret) {
    std::array<std::uint8_t, 32> pub{};
    crypto_scalarmult_base(pub.data(), secret.data());
    return pub;
  }
  // The intro is attached after `encrypt` has returned, so it is not part of what was sealed. The
  // caller passes the X25519 key separately and must give the public half of the secret C was last
  // keyed with for B to open the message.
  protocol::Envelope from_c(std::string_view text, const std::array<std::uint8_t, 32>& x25519_pub) {
    protocol::PlaintextPayload p;
    p.body = bytes_of(text);
    auto sealed = c.run(c.core->crypto->encrypt(b.mailbox(), p));
    EXPECT_TRUE(sealed);
    sealed->sender_intro = protocol::SenderIntro{c.public_key(), x25519_pub};
    return *sealed;
  }
  // Returns the stored ciphertext as hex, not the key. Equal strings before and after a message
  // mean that B's row for the stranger was left as it was.
  std::string psk_row() {
    return b.text("SELECT hex(psk_encrypted) FROM pairing_keys WHERE contact_id = (SELECT contact_id FROM contacts "
                  "WHERE display_name = 'Feedback User')");
  }
};

TEST_F(AcceptIntro, FirstMessageMakesAContactAndLaterKeysMustMatchTheFirstIntroduction) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  const auto first_secret = rekey_c();
  const auto first_key = public_of(first_secret);
  ASSERT_TRUE(b.run(open_door->handle_incoming(from_c("hello from a stranger", first_key))));
  EXPECT_EQ(b.count("SELECT count(*) FROM contacts WHERE display_name = 'Feedback User'"), 1);
  const std::string contact_id =
      b.text("SELECT contact_id FROM contacts WHERE display_name = 'Feedback User'");
  // B records the first introduced X25519 key under the contact's id. The later introductions in
  // this test are measured against this record.
  EXPECT_EQ(b.text("SELECT value FROM metadata WHERE key = 'intro_x25519_pub:" + contact_id + "'"),
            base::hex_encode(first_key));
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming' AND contact_id = '" + contact_id + "'"), 1);
  EXPECT_EQ(capture.events_with_message("handle_incoming: unknown sender with accept_intro — attempting bootstrap").size(),
            1u);

  // C's key changes (or someone swapped it into a replay): refused, B's key for C unchanged.
  const std::string psk = psk_row();
  // `rekey_c` without an argument draws a new secret, so B's session cannot open the message and B
  // turns to the intro. The caller gets the original kDecryptionFailed; the reason the
  // re-bootstrap was refused appears in the log alone.
  const auto swapped = public_of(rekey_c());
  auto refused = b.run(open_door->handle_incoming(from_c("after the swap", swapped)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kDecryptionFailed);
  const auto failed = capture.events_with_message("re-bootstrap failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "crypto: sender_intro: x25519_pub differs from the key first introduced");
  EXPECT_EQ(psk_row(), psk);

  // Back on the key first introduced, from a fresh session: B re-keys and reads the message.
  capture.clear();
  // C's session starts again from its beginning while B's has already read a message. B therefore
  // goes through the re-bootstrap, and the recorded key matches this time. The final count of 2 is
  // the first message and this one; the swapped one left no row.
  rekey_c(first_secret);
  ASSERT_TRUE(b.run(open_door->handle_incoming(from_c("same key again", first_key))));
  EXPECT_EQ(capture.events_with_message("re_bootstrap_psk_from_intro: PSK rotated").size(), 1u);
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming' AND contact_id = '" + contact_id + "'"), 2);
}

TEST_F(AcceptIntro, ASignatureByAnotherKeyAddsNoContact) {
  const auto secret = rekey_c();
  protocol::Envelope envelope = from_c("hello", public_of(secret));
  envelope.signature[10] ^= 4;
  const auto before = b.count("SELECT count(*) FROM contacts");
  auto result = b.run(open_door->handle_incoming(envelope));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AgentErrorKind::kSignatureVerification);
  EXPECT_EQ(b.count("SELECT count(*) FROM contacts"), before);
  // A bootstrap would store a pairing key for the new contact as well. The single row is the one
  // for the fixture's existing pair.
  EXPECT_EQ(b.count("SELECT count(*) FROM pairing_keys"), 1);
}

TEST_F(AcceptIntro, OffMeansNoRebootstrapEvenWithAnIntro) {
  // A known contact whose message cannot be opened: with the flag off the intro is never used.
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  // A now seals from a secret of 7 followed by 31 zero bytes while B keeps the old one. A's
  // identity key is unchanged, so the signature still verifies and the failure comes at
  // decryption.
  ASSERT_TRUE(a.run(a.core->crypto->install_psk(a.mailbox(), b.mailbox(), std::array<std::uint8_t, 32>{7})));
  protocol::Envelope unreadable = seal_text("unreadable");
  unreadable.sender_intro = protocol::SenderIntro{a.public_key(), {}};
  auto result = deliver(unreadable);
  ASSERT_FALSE(result);
  EXPECT_TRUE(capture.events_with_message("handle_incoming: decrypt failed with sender_intro present — attempting re-bootstrap")
                  .empty());
  EXPECT_EQ(capture.events_with_message("handle_incoming: decryption failed").size(), 1u);
}

// Over the daemon's key store: the accept-intro key made at one start opens under the master key
// unsealed from the key file at the next, a stranger's first message bootstraps a contact there,
// and the stranger's later messages are read after another restart.
TEST_F(AcceptIntro, BootstrapAcrossRestartsWithThePassphraseKeyStore) {
  MessagingAgent host(pair.clock, pair.runtime, Keys::kPassphrase);
  // The value is true when a key pair was made and false when one was already there. The same call
  // after the restart has to give false, otherwise the host would have replaced a key that C
  // already relies on.
  ASSERT_TRUE(agent::ensure_accept_intro_keypair(*host.core->db, *host.core->keystore, pair.clock).value());
  auto hex = base::hex_decode(host.text("SELECT value FROM metadata WHERE key = 'x25519_pubkey'"));
  ASSERT_TRUE(hex && hex->size() == 32);
  std::array<std::uint8_t, 32> host_intro_pub{};
  std::copy(hex->begin(), hex->end(), host_intro_pub.begin());
  host.restart();
  ASSERT_TRUE(agent::load_accept_intro_key(*host.core->db, *host.keystore));
  EXPECT_FALSE(agent::ensure_accept_intro_keypair(*host.core->db, *host.core->keystore, pair.clock).value());

  // C keys its session from an X25519 pair against the host's accept-intro key.
  auto added = c.run(c.core->contacts->add_contact(host.public_key(), std::string("host"), "test"));
  ASSERT_TRUE(added);
  std::array<std::uint8_t, 32> secret{};
  randombytes_buf(secret.data(), secret.size());
  ASSERT_TRUE(agent::plant_x25519_psk(*c.core->db, *c.core->keystore, *added, secret, host_intro_pub, pair.clock));
  ASSERT_TRUE(c.run(c.core->crypto->load_session({host.mailbox()})));
  const auto from_c_to_host = [&](std::string_view text) {
    protocol::PlaintextPayload p;
    p.body = bytes_of(text);
    auto sealed = c.run(c.core->crypto->encrypt(host.mailbox(), p));
    EXPECT_TRUE(sealed);
    sealed->sender_intro = protocol::SenderIntro{c.public_key(), public_of(secret)};
    return *sealed;
  };
  // The pipeline is built for each message, so after a restart it takes its services from the
  // host's current core.
  const auto receive = [&](const protocol::Envelope& envelope) {
    auto door = pipeline_of(host, pair.clock, true);
    return host.run(door->handle_incoming(envelope));
  };

  const protocol::Envelope first = from_c_to_host("first words to a stranger");
  ASSERT_TRUE(receive(first));
  const std::string contact_id = host.text("SELECT contact_id FROM contacts WHERE display_name = 'Feedback User'");
  ASSERT_NE(contact_id, "<none>");

  host.restart();
  // C does not re-key between the two messages, so this one continues the same session. The host
  // can read it after the restart only if what it needs from the first message was stored.
  const protocol::Envelope second = from_c_to_host("second words after your restart");
  ASSERT_TRUE(receive(second));
  for (const auto* envelope : {&first, &second}) {
    auto row = host.run(host.core->messaging->get_message(base::hex_encode(envelope->message_id)));
    ASSERT_TRUE(row && *row && (*row)->body);
    EXPECT_EQ((*row)->contact_id, contact_id);
  }
  auto row = host.run(host.core->messaging->get_message(base::hex_encode(second.message_id)));
  EXPECT_NE((*row)->body->find("second words after your restart"), std::string::npos);
  // The second envelope carries an intro too, and must be matched to the existing contact instead
  // of adding another.
  EXPECT_EQ(host.count("SELECT COUNT(*) FROM contacts WHERE display_name = 'Feedback User'"), 1);
}

class InboundDecrypt : public InboundFixture {};

TEST_F(InboundDecrypt, TwoFailuresAreRecordedThenADesyncStartsOneResync) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  // A's session now starts from another secret: B can verify A's envelopes but not open them.
  ASSERT_TRUE(a.run(a.core->crypto->install_psk(a.mailbox(), b.mailbox(), std::array<std::uint8_t, 32>{9})));
  for (int i = 1; i <= 2; ++i) {
    auto result = deliver(seal_text("lost " + std::to_string(i)));
    ASSERT_FALSE(result);
    const auto failures = b.core->decrypt_tracker->recent_failures(static_cast<std::int64_t>(pair.clock.unix_seconds_now()));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].contact_id, pair.a_at_b);
    EXPECT_EQ(failures[0].count, static_cast<std::uint32_t>(i));
  }
  // The third failure in a row is treated as a desync: `deliver` now succeeds, since the pipeline
  // has handled the envelope by queuing a SessionResync, although the text is lost.
  ASSERT_TRUE(deliver(seal_text("lost 3")));
  EXPECT_EQ(outbox_types(b), std::vector<std::string>{"SessionResync"});
  // Past the minimum interval between requests, but the request is still in flight: nothing more
  // is sent.
  pair.clock.advance(std::chrono::seconds(agent::kResyncMinIntervalSeconds + 1));
  ASSERT_TRUE(deliver(seal_text("lost 4")));
  EXPECT_EQ(outbox_types(b), std::vector<std::string>{"SessionResync"});
  // Four envelopes have failed, yet the count is still 2, so the ones taken as a desync are not
  // added to it. Both were logged as desyncs, though just one request went out.
  EXPECT_EQ(b.core->decrypt_tracker->recent_failures(1)[0].count, 2u);
  EXPECT_EQ(capture.events_with_message("handle_incoming: desync detected — initiating resync").size(), 2u);
  // An unanswered request stops counting as in flight after its time: the next desync asks again.
  pair.clock.advance(std::chrono::seconds(agent::kResyncInFlightSeconds));
  ASSERT_TRUE(deliver(seal_text("lost 5")));
  EXPECT_EQ(outbox_types(b), (std::vector<std::string>{"SessionResync", "SessionResync"}));
  EXPECT_TRUE(capture.events_with_message("failed to initiate resync").empty());
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 0);
}

TEST_F(InboundDecrypt, EpochRatchetIsAnsweredInBandAndBothDirectionsStillRead) {
  // One byte short of and one byte over a 32-byte key. Such a body is dropped without an error to
  // the caller and without an answer.
  for (std::size_t size : {31u, 33u}) {
    ASSERT_TRUE(deliver(seal(ContentKind::EpochRatchet, Bytes(size, 1)))) << size;
  }
  EXPECT_TRUE(outbox_types(b).empty());

  auto own = a.run(a.core->crypto->start_dh_ratchet(b.mailbox()));
  ASSERT_TRUE(own);
  const Bytes key(own->begin(), own->end());
  ASSERT_TRUE(deliver(seal(ContentKind::EpochRatchet, key)));
  ASSERT_EQ(outbox_types(b), std::vector<std::string>{"EpochRatchetAck"});
  // Sealed anew, so this is a different envelope with the same key in it. The repeat has to be
  // recognised by the key, not by the envelope.
  ASSERT_TRUE(deliver(seal(ContentKind::EpochRatchet, key)));  // the same step again: no second answer
  ASSERT_EQ(outbox_types(b).size(), 1u);

  // The acknowledgement lets A finish its half of the step. The texts sent each way afterwards
  // show that both sides ended on matching keys.
  ASSERT_TRUE(deliver_to(a, outbox_of(b, "EpochRatchetAck").at(0)));
  auto to_b = a.run(agent::send_message(*a.core, pair.b_at_a, "after the step", ContentKind::Text));
  ASSERT_TRUE(to_b);
  ASSERT_TRUE(deliver(*to_b));
  auto to_a = b.run(agent::send_message(*b.core, pair.a_at_b, "and back", ContentKind::Text));
  ASSERT_TRUE(to_a);
  ASSERT_TRUE(deliver_to(a, *to_a));

  for (MessagingAgent* agent : {&a, &b}) {
    EXPECT_EQ(agent->count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 1);
    EXPECT_EQ(agent->count("SELECT count(*) FROM messages WHERE direction = 'incoming' AND content_type LIKE 'Epoch%'"), 0);
  }
  std::size_t announced = 0;
  // `holds_alternative` gives a bool, which adds 0 or 1. B was handed four control envelopes and
  // one text, and the text alone is announced.
  for (const auto& e : take_notifications()) announced += std::holds_alternative<agent::NotificationNewMessage>(e);
  EXPECT_EQ(announced, 1u);
}

class Resync : public InboundFixture {
 protected:
  // B's request with a nonce it remembers, as send_session_resync seals it, with a body of the test's choice.
  protocol::Envelope request_from_b(const std::string& body) {
    protocol::PlaintextPayload p;
    p.content_type = ContentKind::SessionResync;
    p.body = bytes_of(body);
    auto sealed = b.run(b.core->crypto->encrypt_resync_envelope(a.mailbox(), p));
    EXPECT_TRUE(sealed);
    return *sealed;
  }
  static std::string array_body(const agent::ResyncNonce& nonce, std::size_t count, bool version = true) {
    // Builds the nonce as a JSON array of numbers. A `count` other than 32 gives a body of the
    // wrong length, with `i % 32` keeping the index in range, and `version` false leaves out
    // resync_version.
    nlohmann::json arr = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) arr.push_back(nonce[i % 32]);
    nlohmann::json body{{"resync_nonce", arr}};
    if (version) body["resync_version"] = 1;
    return body.dump();
  }
};

TEST_F(Resync, RequestIsAcknowledgedInBandAndTheAckCompletesIt) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  // Subscribed before the first request, so that the completion events sent while A answers are
  // there to be counted.
  auto a_events = a.core->notification->subscribe();
  agent::ResyncNonce first{};
  agent::ResyncNonce second{};
  first.fill(0x11);
  // The bytes run from 200 to 231, all above 127, so a nonce written out as signed numbers would
  // fail the text comparison below.
  for (std::size_t i = 0; i < 32; ++i) second[i] = static_cast<std::uint8_t>(200 + i);

  char b64[64];
  // 32 bytes become 44 base64 characters, the last one a single '=', plus a terminating zero: 45
  // in all, within the 64 reserved. Cutting at the '=' leaves the 43-character unpadded form.
  sodium_bin2base64(b64, sizeof b64, first.data(), first.size(), sodium_base64_VARIANT_ORIGINAL);
  const std::string padded = b64;
  const std::string unpadded = padded.substr(0, padded.find('='));
  // Each body is paired with the total number of acknowledgements in A's outbox after it, not with
  // its own share. The one good request therefore comes last. The others are ignored, though
  // delivering them still succeeds.
  const std::pair<std::string, std::size_t> requests[] = {
      {R"({"resync_nonce":")" + unpadded + R"(","resync_version":1})", 0},
      {array_body(first, 32, false), 0},
      {array_body(first, 31), 0},
      {"not json", 0},
      {R"({"resync_nonce":")" + padded + R"(","resync_version":1})", 1},
  };
  for (const auto& [body, acks] : requests) {
    ASSERT_TRUE(deliver_to(a, request_from_b(body))) << body;
    EXPECT_EQ(outbox_types(a).size(), acks) << body;
  }

  // The real request, with the nonce B remembers.
  b.run(b.core->crypto->record_resync_sent(a.mailbox(), true));
  b.run(b.core->crypto->remember_resync_nonce(a.mailbox(), second));
  ASSERT_TRUE(deliver_to(a, request_from_b(agent::session_resync_body(second, 0, 0))));
  const auto acks = outbox_of(a, "SessionResyncAck");
  ASSERT_EQ(acks.size(), 2u);

  // What the acknowledgement carries, opened by a second crypto service over B's files.
  agent::CryptoService probe(b.core->identity, b.core->keystore, b.core->db, pair.clock);
  auto opened = b.run(probe.decrypt_resync_envelope(acks[1]));
  ASSERT_TRUE(std::holds_alternative<agent::resync_outcome::Opened>(opened));
  const auto& body = std::get<agent::resync_outcome::Opened>(opened).payload.body;
  // Compared as text, so the order of the keys, the absence of spaces and the nonce as plain
  // numbers, 200 to 231, are all fixed here.
  EXPECT_EQ(std::string(body.begin(), body.end()), R"({"resync_nonce":[)" + [&] {
              std::string s;
              for (std::size_t i = 0; i < 32; ++i) s += (i ? "," : "") + std::to_string(second[i]);
              return s;
            }() + R"(],"acker_epoch":0,"resync_version":1})");

  std::size_t completed = 0;
  while (auto e = a_events.try_receive()) {
    if (const auto* s = std::get_if<agent::NotificationSystem>(&**e)) {
      EXPECT_EQ(s->code, "session_resync_completed");
      EXPECT_EQ(s->message, "Connection recovered. Some earlier messages may be lost.");
      ++completed;
    }
  }
  // One for each request A answered: the padded base64 one and the real one. The four ignored
  // bodies raise no event.
  EXPECT_EQ(completed, 2u);

  // The stale acknowledgement is refused; the latest one resets B to A's state.
  ASSERT_TRUE(deliver(acks[0]));
  EXPECT_EQ(capture.events_with_message("SessionResyncAck: failed to reset session").size(), 1u);
  ASSERT_TRUE(deliver(acks[1]));
  EXPECT_EQ(capture.events_with_message("session resync completed (received SessionResyncAck)").size(), 1u);

  auto to_b = a.run(agent::send_message(*a.core, pair.b_at_a, "after the resync", ContentKind::Text));
  ASSERT_TRUE(to_b);
  ASSERT_TRUE(deliver(*to_b));
  auto to_a = b.run(agent::send_message(*b.core, pair.a_at_b, "and back", ContentKind::Text));
  ASSERT_TRUE(to_a);
  ASSERT_TRUE(deliver_to(a, *to_a));
  // One row on each side is the text alone: the resync requests and acknowledgements are not
  // stored as messages.
  EXPECT_EQ(a.count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 1);
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 1);
}

}  // namespace
}  // namespace tavrel::test
