/*
 * Drives two crypto services that share a pairing secret and a manual clock, and checks sealing,
 * opening, epoch steps, stored sessions and recovery once the two sides disagree. A session lives
 * in memory and as a row in forward_secrecy_sessions: tests read the first through snapshots and
 * the second through SQL, and restart an agent to rebuild one from the other. Sealing and opening
 * each advance a chain, so the order of these calls is part of every test. Failures are forced
 * with triggers, damaged rows and altered envelopes.
 */
#include "agent/services/crypto_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "agent/services/crypto/primitives.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/support/crypto_pair.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;
using protocol::ContentKind;
using protocol::Envelope;
using protocol::PlaintextPayload;
using test::AgentPair;
using test::CryptoAgent;

PlaintextPayload text(const std::string& s) {
  PlaintextPayload p;
  p.content_type = ContentKind::Text;
  p.body.assign(s.begin(), s.end());
  return p;
}

std::string body_of(const PlaintextPayload& p) { return std::string(p.body.begin(), p.body.end()); }

// Encodes and decodes the envelope, so tests open what a receiver would get from the wire and not
// the sender's object. Both results are dereferenced unchecked, so the envelope must be encodable.
Envelope through_bytes(const Envelope& e) {
  auto bytes = protocol::encode_envelope(e);
  auto back = protocol::decode_envelope(*bytes);
  return *back;
}

class CryptoServiceTest : public ::testing::Test {
 protected:
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;

  // Seals for the other agent of the pair and moves the sender's index on by one. Tests drop the
  // returned envelope when they need a lost message or just a higher index.
  Envelope seal(CryptoAgent& from, const std::string& s) {
    auto e = pair.run(from.crypto->encrypt(pair.peer_of(from).id, text(s)));
    EXPECT_TRUE(e) << e.error().display();
    return through_bytes(*e);
  }
  Result<PlaintextPayload> open(CryptoAgent& to, const Envelope& e) { return pair.run(to.crypto->decrypt(e)); }
  // Opens through the resynchronising path. Unlike open(), it tells failure from desync, so
  // repeated failures can change its answer.
  ResyncDecryptOutcome outcome(CryptoAgent& to, const Envelope& e) {
    return pair.run(to.crypto->decrypt_resync_envelope(e));
  }
  // Reads the session held in memory, not the stored row, so it also works right after pairing,
  // when no row exists yet. The peer must have a session.
  SessionSnapshot snapshot(CryptoAgent& of) {
    auto s = pair.run(of.crypto->session_snapshot(pair.peer_of(of).id));
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  void sql(CryptoAgent& on, const std::string& statement) {
    ASSERT_TRUE(on.db->execute(statement)) << statement;
  }
  std::int64_t count(CryptoAgent& on, const std::string& query) {
    auto v = on.db->with_connection([&](Connection& c) { return c.query_value<std::int64_t>(query); });
    // -1 stands for a failed query, no row or NULL, so none of these can pass for a real count,
    // zero included.
    return v && v->has_value() ? **v : -1;
  }
  Blob blob(CryptoAgent& on, const std::string& query) {
    auto v = on.db->with_connection([&](Connection& c) { return c.query_value<Blob>(query); });
    // An empty blob is returned for a stored empty value as well as for NULL or a failed query.
    // Tests that must tell these apart query the length through count().
    return v && v->has_value() ? **v : Blob{};
  }
  // Seals `plain` under `on`'s master key, as stored values are.
  Blob sealed_at_rest(CryptoAgent& on, std::span<const std::uint8_t> plain, std::string_view ad) {
    auto master = on.keystore->load_master_key();
    // The label must be the one the service uses for that kind of value. With another one the
    // value would not open at all, and a test of its length would see a decryption error instead.
    return aead_encrypt(master->span(), plain, label_bytes(ad))->joined();
  }
  // Makes each later attempt to store a session fail on this agent only, until the test drops the
  // trigger. Reads and sessions in memory go on working.
  void refuse_session_rows(CryptoAgent& on) {
    sql(on, "CREATE TRIGGER refuse_fs BEFORE INSERT ON forward_secrecy_sessions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // Copies a key into a plain array, which EXPECT_EQ can compare and print.
  static std::array<std::uint8_t, 32> arr(const crypto::Key32& k) {
    std::array<std::uint8_t, 32> out{};
    std::copy(k.span().begin(), k.span().end(), out.begin());
    return out;
  }
};

// ----- pre-shared keys and the stored session -----

TEST_F(CryptoServiceTest, InstallStoresSealedPskAndReplacesOnRepairing) {
  const Blob first = blob(a, "SELECT psk_encrypted FROM pairing_keys");
  // 32 bytes of key plus 40 bytes that sealing adds.
  EXPECT_EQ(first.size(), 72u);
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM pairing_keys WHERE key_type = 'psk' AND contact_id = 'contact-b'"), 1);

  (void)seal(a, "one");
  // The seal moves the session off its starting point and stores a row. Without it, the checks
  // after the second install would pass even if nothing had been reset.
  ASSERT_EQ(snapshot(a).send_index, 1u);
  ASSERT_EQ(count(a, "SELECT COUNT(*) FROM forward_secrecy_sessions"), 1);

  std::array<std::uint8_t, 32> other{};
  other.fill(0x42);
  ASSERT_TRUE(pair.run(a.crypto->install_psk(a.id, b.id, other)));
  EXPECT_NE(blob(a, "SELECT psk_encrypted FROM pairing_keys"), first);
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM pairing_keys"), 1);
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM forward_secrecy_sessions"), 0);  // rows of the earlier pairing go
  // The session starts over in memory as well: the send index is 0 again, not 1.
  const SessionSnapshot fresh = snapshot(a);
  EXPECT_EQ(fresh.epoch, 0u);
  EXPECT_EQ(fresh.send_index, 0u);
}

TEST_F(CryptoServiceTest, InstallForUnknownMailboxWritesNothing) {
  protocol::MailboxId stranger{};
  stranger.fill(0x77);
  auto result = pair.run(a.crypto->install_psk(a.id, stranger, pair.pairing_secret));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "not found: no contact for peer");
  // The single row is the one from the original pairing, so the failed install added none. No
  // session for the stranger was left in memory either.
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM pairing_keys"), 1);
  EXPECT_FALSE(pair.run(a.crypto->session_snapshot(stranger)));
}

TEST_F(CryptoServiceTest, StoredPskShapesAndTheirErrors) {
  struct Case {
    const char* name;
    Blob value;
    std::string display;
  };
  const std::vector<std::uint8_t> p31(31, 1), p33(33, 1);
  // 23 bytes are refused for their shape, while 24 get as far as decryption and fail there. The
  // last two open correctly and are refused for their length, one byte to either side of the
  // required 32.
  const Case cases[] = {
      {"23 bytes", Blob(23, 0), "crypto: corrupt PSK blob"},
      {"24 bytes", Blob(24, 0), "decryption failed"},
      {"opens to 31", sealed_at_rest(a, p31, "psk-at-rest"), "crypto: PSK length mismatch"},
      {"opens to 33", sealed_at_rest(a, p33, "psk-at-rest"), "crypto: PSK length mismatch"},
  };
  protocol::MailboxId nonce{};
  for (const Case& c : cases) {
    ASSERT_TRUE(a.db->execute("UPDATE pairing_keys SET psk_encrypted = ?1", {c.value}));
    // reset_session has to read the stored key, so each damaged shape shows up as its error. The
    // nonce plays no part in that.
    auto reset = pair.run(a.crypto->reset_session(b.id, nonce));
    ASSERT_FALSE(reset) << c.name;
    EXPECT_EQ(reset.error().display(), c.display) << c.name;
  }
  sql(a, "DELETE FROM pairing_keys");
  auto none = pair.run(a.crypto->reset_session(b.id, nonce));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "not found: no PSK for peer");
}

TEST_F(CryptoServiceTest, SessionRowLayoutAndRestore) {
  (void)seal(a, "x");
  (void)seal(a, "y");
  const Blob value = blob(a, "SELECT session_key_encrypted FROM forward_secrecy_sessions");
  // The parts add up: 8 bytes of send index, 8 of receive index, 4 for L, then 72 bytes as L says,
  // which leaves 72 for the second sealed part. 8 + 8 + 4 + 72 + 72 = 164.
  ASSERT_EQ(value.size(), 164u);
  EXPECT_EQ(value[0], 2);    // send index, little-endian
  EXPECT_EQ(value[8], 0);    // receive index
  EXPECT_EQ(value[16], 72);  // L
  EXPECT_EQ(blob(a, "SELECT peer_ephemeral FROM forward_secrecy_sessions").size(), 0u);
  // The length of NULL is NULL, which count() turns into -1, so 0 can only come from a real empty
  // value.
  EXPECT_EQ(count(a, "SELECT length(peer_ephemeral) FROM forward_secrecy_sessions"), 0);  // empty, not NULL
  EXPECT_EQ(count(a, "SELECT message_count FROM forward_secrecy_sessions"), 2);
  // 30 days in seconds: 30 x 86,400.
  EXPECT_EQ(count(a, "SELECT expires_at - created_at FROM forward_secrecy_sessions"), 2'592'000);

  EXPECT_EQ(pair.restart(a), 1u);
  const SessionSnapshot restored = snapshot(a);
  EXPECT_EQ(restored.send_index, 2u);

  // A negative stored epoch is a reset epoch: the same 64 bits come back.
  sql(a, "UPDATE forward_secrecy_sessions SET epoch = -5");
  pair.restart(a);
  // SQLite integers are signed, so an epoch with its top bit set is stored as a negative number.
  // -5 stands for 2^64 - 5 and must come back as that.
  EXPECT_EQ(snapshot(a).epoch, static_cast<std::uint64_t>(-5));

  // Unreadable shapes leave the fresh session from the PSK.
  for (const char* damage : {"UPDATE forward_secrecy_sessions SET session_key_encrypted = "
                             "substr(session_key_encrypted, 1, 16) || x'17000000' || substr(session_key_encrypted, 21)",
                             "UPDATE forward_secrecy_sessions SET session_key_encrypted = "
                             "substr(session_key_encrypted, 1, 115)"}) {
    sql(a, "DELETE FROM forward_secrecy_sessions");
    (void)seal(a, "z");
    // Both statements leave a sealed part of 23 bytes, one short of the smallest readable size.
    // The first overwrites L with hex 17, which is 23. The second cuts the value to 115 bytes, and
    // 115 - 20 - 72 = 23.
    sql(a, damage);
    pair.restart(a);
    const SessionSnapshot s = snapshot(a);
    // The seal before the damage had moved the index past 0, so zeros here show that the damaged
    // row was ignored and not read in part.
    EXPECT_EQ(s.epoch, 0u) << damage;
    EXPECT_EQ(s.send_index, 0u) << damage;
  }
}

TEST_F(CryptoServiceTest, LoadSessionCounts) {
  EXPECT_EQ(*pair.run(a.crypto->load_session({})), 0u);
  sql(a, "DELETE FROM pairing_keys");
  // A new service starts without sessions in memory, so loading has to rely on the database, where
  // the key row has just been deleted.
  a.crypto = std::make_unique<CryptoService>(a.identity, a.keystore, a.db, pair.clock);
  EXPECT_EQ(*pair.run(a.crypto->load_session({b.id})), 1u);  // no PSK: counted, nothing installed
  EXPECT_FALSE(pair.run(a.crypto->session_snapshot(b.id)));
}

TEST_F(CryptoServiceTest, RestoreWithoutSessionStillPersists) {
  base::log::ScopedCapture capture("tavrel_agent=warn");
  protocol::MailboxId stranger{};
  stranger.fill(0x55);
  SessionSnapshot snap = snapshot(a);
  // This call reports no error to its caller, so the warning in the log is the only sign that
  // storing failed. The capture is set up first in order to catch it.
  pair.run(a.crypto->restore_session(stranger, std::move(snap)));
  auto lines = capture.events_with_message(
      "persist_session_snapshot: silent-log fallback (FWD-AC-09 callers should use try_persist_session_snapshot)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::kWarn);
  EXPECT_EQ(lines[0].target, "tavrel_agent::services::crypto");
  EXPECT_EQ(lines[0].field("peer"), base::hex_encode(stranger));
  EXPECT_EQ(lines[0].field("error"), "database: persist ratchet: no contact row for mailbox " + base::hex_encode(stranger));
}

// ----- sealing and opening -----

TEST_F(CryptoServiceTest, MessagesOpenInOrderAndRejectsMoveNothing) {
  const Envelope first = seal(a, "m0");
  const Envelope second = seal(a, "m1");
  EXPECT_EQ(first.epoch, 0u);
  EXPECT_EQ(first.message_index, 0u);
  EXPECT_EQ(second.message_index, 1u);
  EXPECT_EQ(first.protocol_version, 3);
  // One day in milliseconds.
  EXPECT_EQ(first.ttl_ms, 86'400'000u);
  EXPECT_EQ(first.recipient_mailbox_id, b.id);
  EXPECT_TRUE(verify_envelope_signature(first, a.identity->public_key()));

  // Tampered routing fields never open, and each refusal leaves the chain where it was.
  std::vector<Envelope> tampered(5, first);
  tampered[0].sender_mailbox_id[0] ^= 1;
  tampered[1].recipient_mailbox_id[0] ^= 1;
  tampered[2].epoch = 1;
  tampered[3].message_index = 1;
  tampered[4].protocol_version = 2;
  for (const Envelope& t : tampered) EXPECT_FALSE(open(b, t));
  const Envelope ahead = second;  // index 1 while the receiver expects 0
  auto early = open(b, ahead);
  // The envelope is genuine but one step ahead of the receiver. The gap is not bridged: opening
  // fails and the receive index stays at 0, so messages of the current epoch must be opened in
  // order.
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), AgentErrorKind::kDecryptionFailed);
  EXPECT_EQ(snapshot(b).receive_index, 0u);

  // The untouched envelope opens after six refusals, which it could not do had one of them used up
  // the key for index 0.
  auto p0 = open(b, first);
  ASSERT_TRUE(p0) << p0.error().display();
  EXPECT_EQ(body_of(*p0), "m0");
  auto p1 = open(b, second);
  ASSERT_TRUE(p1);
  EXPECT_EQ(body_of(*p1), "m1");
  EXPECT_EQ(snapshot(b).receive_index, 2u);
}

TEST_F(CryptoServiceTest, EnvelopeWithoutEpochOpensAsEpochZero) {
  Envelope e = seal(a, "bare");
  // Removes the position after sealing. The receiver still stands at epoch 0 and index 0, where
  // the message was sealed, so it can be opened without being told.
  e.epoch.reset();
  e.message_index.reset();
  auto p = open(b, through_bytes(e));
  ASSERT_TRUE(p);
  EXPECT_EQ(body_of(*p), "bare");
}

TEST_F(CryptoServiceTest, EncryptToWireUndoesTheStepWhenTooLarge) {
  auto sized = pair.run(a.crypto->encrypt_to_wire(b.id, text("sized"), 100'000));
  ASSERT_TRUE(sized);
  const auto& sealed = std::get<seal_outcome::Sealed>(*sized);
  const std::size_t size = sealed.size;
  EXPECT_EQ(protocol::encode_envelope(sealed.envelope)->size(), size);

  // Byte values above 127 take two bytes, so sizes vary by a few bytes from seal to seal.
  const std::size_t limit = size - 100;
  // The limit lies 100 bytes below a size just measured for the same text. That is far more than
  // the few bytes by which sizes vary, so the refusal does not depend on chance.
  auto too_large = pair.run(a.crypto->encrypt_to_wire(b.id, text("sized"), limit));
  ASSERT_TRUE(too_large);
  const auto& refused = std::get<seal_outcome::TooLarge>(*too_large);
  EXPECT_GT(refused.size, limit);
  EXPECT_EQ(refused.limit, limit);
  // Two calls were made but only the first counts, so a message too large to send leaves no gap
  // that the receiver could not get past.
  EXPECT_EQ(snapshot(a).send_index, 1u);

  // The refused call consumed no key: the next seal takes index 1 and both open in order.
  auto again = pair.run(a.crypto->encrypt_to_wire(b.id, text("sized"), 100'000));
  ASSERT_TRUE(again);
  const Envelope next = through_bytes(std::get<seal_outcome::Sealed>(*again).envelope);
  EXPECT_EQ(next.message_index, 1u);
  EXPECT_TRUE(open(b, through_bytes(sealed.envelope)));
  EXPECT_TRUE(open(b, next));
}

TEST_F(CryptoServiceTest, ExactLimitIsAccepted) {
  const SessionSnapshot before = snapshot(a);
  // Sizes depend on the byte values, spread over some thirty bytes. Aimed at the median of a
  // sample, about one seal in fifteen lands on it exactly, so 1,000 tries from the same state never
  // all miss, and the loop ends at the first hit. Aimed at the size of one seal, the aim fell now
  // and then in a tail of the spread, where 1,000 tries could all miss.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 31; ++i) {
    // Each seal advances the session, so every try is put back to the same starting state.
    // restore_session takes the snapshot over, which is why a clone is passed and the original
    // kept.
    pair.run(a.crypto->restore_session(b.id, before.clone()));
    auto probe = pair.run(a.crypto->encrypt_to_wire(b.id, text("exact"), 100'000));
    ASSERT_TRUE(probe);
    sizes.push_back(std::get<seal_outcome::Sealed>(*probe).size);
  }
  // Puts the median of the 31 sizes at position 15, with 15 values on either side, without sorting
  // the rest.
  std::nth_element(sizes.begin(), sizes.begin() + 15, sizes.end());
  const std::size_t size = sizes[15];
  bool accepted = false;
  for (int i = 0; i < 1000 && !accepted; ++i) {
    pair.run(a.crypto->restore_session(b.id, before.clone()));
    auto at_limit = pair.run(a.crypto->encrypt_to_wire(b.id, text("exact"), size));
    ASSERT_TRUE(at_limit);
    // A seal that comes out larger than the limit yields the other alternative and is simply tried
    // again. Smaller ones are accepted by the service but do not end the loop, since only an exact
    // hit tests the boundary.
    if (auto* s = std::get_if<seal_outcome::Sealed>(&*at_limit)) {
      accepted = s->size == size;
      EXPECT_LE(s->size, size);
    }
  }
  EXPECT_TRUE(accepted);
}

TEST_F(CryptoServiceTest, FailedPersistOnOpenRefusesThenOpens) {
  base::log::ScopedCapture capture("tavrel_agent=error");
  const Envelope e = seal(a, "keep me");
  refuse_session_rows(b);
  // The message can be decrypted, but the advanced chain cannot be stored. Handing out the text
  // anyway would leave the row behind the session in memory, and a restart would bring the old
  // position back.
  auto refused = open(b, e);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_EQ(snapshot(b).receive_index, 0u);
  auto lines =
      capture.events_with_message("FWD-AC-09: ratchet persist failed, rolled back in-memory advance; refusing to ACK");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::log::Level::kError);
  EXPECT_EQ(lines[0].field("peer"), base::hex_encode(a.id));
  EXPECT_EQ(lines[0].field("error"), refused.error().display());
  // The log line about the failure must not carry the plaintext.
  EXPECT_EQ(lines[0].line().find("keep me"), std::string::npos);

  sql(b, "DROP TRIGGER refuse_fs");
  // The very same envelope opens now, because the failed attempt left the receive index at 0.
  auto opened = open(b, e);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(body_of(*opened), "keep me");
}

// A late message of an earlier epoch opens on a kept chain; when its persist fails, that kept chain
// goes back to where it stood and the current chain is left alone.
TEST_F(CryptoServiceTest, FailedPersistOnKeptChainUndoesOnlyThatChain) {
  // Both are sealed in epoch 0 and held back until the pair has moved to epoch 1, so b can open
  // them only on the chain it kept.
  const Envelope late0 = seal(a, "late 0");
  const Envelope late1 = seal(a, "late 1");
  const auto ka = *pair.run(a.crypto->start_dh_ratchet(b.id));
  const auto kb = *pair.run(b.crypto->start_dh_ratchet(a.id));
  // An epoch step takes two calls on each side: start gives the own public key, and finish takes
  // the peer's. Both sides must finish before messages of the new epoch can pass.
  ASSERT_TRUE(pair.run(b.crypto->finish_dh_ratchet(a.id, ka)));
  ASSERT_TRUE(pair.run(a.crypto->finish_dh_ratchet(b.id, kb)));
  // Moves the current chain to index 1, so an undo applied to the wrong chain would show in the
  // comparison below.
  ASSERT_TRUE(open(b, seal(a, "current 0")));
  const SessionSnapshot before = snapshot(b);
  ASSERT_EQ(before.epoch, 1u);
  ASSERT_EQ(before.receive_index, 1u);

  refuse_session_rows(b);
  auto refused = open(b, late0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kDatabase);
  const SessionSnapshot after = snapshot(b);
  EXPECT_EQ(after.epoch, 1u);
  EXPECT_EQ(after.receive_index, 1u);
  EXPECT_EQ(arr(after.receive_key), arr(before.receive_key));
  EXPECT_EQ(arr(after.send_key), arr(before.send_key));
  EXPECT_EQ(after.send_index, before.send_index);

  sql(b, "DROP TRIGGER refuse_fs");
  // Had the kept chain stayed one step ahead, the first late message could never open.
  auto first = open(b, late0);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(body_of(*first), "late 0");
  auto second = open(b, late1);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(body_of(*second), "late 1");
  // The current chain must still be in step with the sender after the refused and the late
  // messages.
  auto current = open(b, seal(a, "current 1"));
  ASSERT_TRUE(current) << current.error().display();
  EXPECT_EQ(body_of(*current), "current 1");
}

TEST_F(CryptoServiceTest, SealWhosePersistFailsStillReturnsItsEnvelope) {
  // Sealing treats a failed store differently from opening: the envelope is still returned, and it
  // opens at the peer.
  refuse_session_rows(a);
  const Envelope e = seal(a, "sent anyway");
  auto p = open(b, e);
  ASSERT_TRUE(p);
  EXPECT_EQ(body_of(*p), "sent anyway");
}

TEST_F(CryptoServiceTest, MisaddressedAndRedeliveredEnvelopesAreNotCounted) {
  const Envelope e = seal(a, "once");
  Envelope elsewhere = e;
  elsewhere.recipient_mailbox_id.fill(0x99);
  // Four rounds are one more than the three failures in a row that report a desync. If these
  // failures were counted, a later round would return Desync instead of Failed.
  for (int i = 0; i < 4; ++i) {
    auto o = outcome(b, elsewhere);
    ASSERT_TRUE(std::holds_alternative<resync_outcome::Failed>(o));
    EXPECT_EQ(std::get<resync_outcome::Failed>(o).error.display(), "crypto: envelope not addressed to this agent");
  }
  ASSERT_TRUE(std::holds_alternative<resync_outcome::Opened>(outcome(b, e)));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(outcome(b, e)));
  // Neither kind moved the chain or the count: the next message opens.
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Opened>(outcome(b, seal(a, "next"))));
}

// ----- epoch steps -----

TEST_F(CryptoServiceTest, EpochStepIsDueAfterTwentySendsOrTwelveHours) {
  auto due = [&] { return *pair.run(a.crypto->needs_epoch_ratchet(b.id)); };
  // One hour is far below the twelve-hour limit, so up to the next install only the number of
  // sends can make a step due.
  pair.clock.advance(1h);
  for (int i = 0; i < 19; ++i) (void)seal(a, "m");
  EXPECT_FALSE(due());  // send index 19
  (void)seal(a, "m");
  EXPECT_TRUE(due());  // 20

  // Installing the key again resets both the send index and the start of the epoch, so what
  // follows tests the time limit alone.
  ASSERT_TRUE(pair.run(a.crypto->install_psk(a.id, b.id, pair.pairing_secret)));
  // One second short of twelve hours, which are 43,200 seconds.
  pair.clock.advance(std::chrono::seconds(43'199));
  EXPECT_FALSE(due());
  pair.clock.advance(1s);
  EXPECT_TRUE(due());

  ASSERT_TRUE(pair.run(a.crypto->install_psk(a.id, b.id, pair.pairing_secret)));
  pair.clock.set_system(pair.clock.system_now() - 1s);  // the epoch started "in the future"
  EXPECT_TRUE(due());

  // A step started here keeps answering "not due" for 300 s, then asks again with the same key.
  ASSERT_TRUE(pair.run(a.crypto->install_psk(a.id, b.id, pair.pairing_secret)));
  // Brings the send index to 20 again, so a step is due by count and only the pending start can
  // hold the answer back.
  for (int i = 0; i < 20; ++i) (void)seal(a, "m");
  ASSERT_TRUE(due());
  const auto key = *pair.run(a.crypto->start_dh_ratchet(b.id));
  pair.clock.advance(299s);
  EXPECT_FALSE(due());
  pair.clock.advance(1s);
  EXPECT_TRUE(due());
  EXPECT_EQ(*pair.run(a.crypto->start_dh_ratchet(b.id)), key);
  EXPECT_EQ(*pair.run(a.crypto->pending_ratchet_pubkey(b.id)), key);
}

TEST_F(CryptoServiceTest, EpochStepsKeepTwoEarlierReceiveChains) {
  std::vector<Envelope> per_epoch;
  for (int step = 0; step < 3; ++step) {
    // Sealed before the step and not opened until the end, so each entry is a late message of the
    // epoch that its text names.
    per_epoch.push_back(seal(a, "epoch " + std::to_string(step)));
    const auto ka = *pair.run(a.crypto->start_dh_ratchet(b.id));
    const auto kb = *pair.run(b.crypto->start_dh_ratchet(a.id));
    ASSERT_TRUE(pair.run(b.crypto->finish_dh_ratchet(a.id, ka)));
    ASSERT_TRUE(pair.run(a.crypto->finish_dh_ratchet(b.id, kb)));
    // A second finish with the same key changes nothing.
    const SessionSnapshot once = snapshot(a);
    // Repeating the finish must neither raise the epoch nor change the keys; otherwise a key
    // delivered twice would put the two sides out of step.
    ASSERT_TRUE(pair.run(a.crypto->finish_dh_ratchet(b.id, kb)));
    EXPECT_EQ(snapshot(a).epoch, once.epoch);
    EXPECT_EQ(arr(snapshot(a).send_key), arr(once.send_key));
    EXPECT_TRUE(pair.run(a.crypto->epoch_ratchet_key_seen(b.id, kb)));
  }
  EXPECT_EQ(snapshot(b).epoch, 3u);
  // At epoch 3 the chains of epochs 2 and 1 are kept. The one of epoch 0 was dropped by the third
  // step, so its message can no longer be opened.
  auto oldest = open(b, per_epoch[0]);
  ASSERT_FALSE(oldest);
  EXPECT_EQ(oldest.error().display(), "ratchet: no chain for epoch 0 (current: 3)");
  EXPECT_TRUE(open(b, per_epoch[1]));  // kept chains of epochs 1 and 2 still open late messages
  EXPECT_TRUE(open(b, per_epoch[2]));
  auto fresh = open(b, seal(a, "now"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(body_of(*fresh), "now");
}

// ----- resynchronisation -----

TEST_F(CryptoServiceTest, ThirdFailureInARowReportsDesync) {
  (void)seal(a, "lost");
  // It has index 1 while the receiver still waits for index 0, so it fails each time it is tried.
  // One envelope is therefore enough to reach three failures.
  const Envelope unreadable = seal(a, "after the lost one");
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(outcome(b, unreadable)));
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(outcome(b, unreadable)));
  auto third = outcome(b, unreadable);
  ASSERT_TRUE(std::holds_alternative<resync_outcome::Desync>(third));
  const auto& d = std::get<resync_outcome::Desync>(third);
  EXPECT_EQ(d.failures, 3u);
  EXPECT_EQ(d.our_epoch, 0u);
  EXPECT_EQ(d.their_epoch, 0u);
  EXPECT_EQ(d.sender, a.id);

  // An envelope that opens clears the count.
  AgentPair fresh;
  // The first pair has already reported a desync, so a new pair starts from a clean count. Here
  // index 0 will open, index 1 is lost and `late` has index 2, which stays unreadable even after
  // `ok` has opened.
  const Envelope ok = through_bytes(*fresh.run(fresh.a->crypto->encrypt(fresh.b->id, text("ok"))));
  (void)fresh.run(fresh.a->crypto->encrypt(fresh.b->id, text("lost")));
  const Envelope late = through_bytes(*fresh.run(fresh.a->crypto->encrypt(fresh.b->id, text("late"))));
  auto o = [&](const Envelope& e) { return fresh.run(fresh.b->crypto->decrypt_resync_envelope(e)); };
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(o(late)));
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(o(late)));
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Opened>(o(ok)));
  // This is the third failure overall but the first since the success. Had the count not been
  // cleared, the result would be Desync.
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(o(late)));
}

TEST_F(CryptoServiceTest, SenderWithoutSessionDesyncsAtOurEpochZero) {
  const Envelope e = seal(a, "hello");
  b.crypto = std::make_unique<CryptoService>(b.identity, b.keystore, b.db, pair.clock);  // no session loaded
  // Failures are counted for a sender even when there is no session to count them on. The third
  // one reports a desync, with 0 given as our epoch.
  for (int i = 0; i < 2; ++i) {
    auto o = outcome(b, e);
    ASSERT_TRUE(std::holds_alternative<resync_outcome::Failed>(o));
    EXPECT_EQ(std::get<resync_outcome::Failed>(o).error.display(), "crypto: no session for sender");
  }
  auto third = outcome(b, e);
  ASSERT_TRUE(std::holds_alternative<resync_outcome::Desync>(third));
  EXPECT_EQ(std::get<resync_outcome::Desync>(third).our_epoch, 0u);
}

TEST_F(CryptoServiceTest, ResyncEnvelopeOpensAcrossDisagreeingSessions) {
  for (int i = 0; i < 3; ++i) (void)seal(a, "never delivered");
  const auto ka = *pair.run(a.crypto->start_dh_ratchet(b.id));
  (void)ka;
  // b starts a step but never finishes it, so it stays in epoch 0 while a moves to epoch 1.
  // Together with the three lost messages, no ordinary message from a could be opened now.
  const auto kb = *pair.run(b.crypto->start_dh_ratchet(a.id));
  ASSERT_TRUE(pair.run(a.crypto->finish_dh_ratchet(b.id, kb)));  // a alone moved to epoch 1

  auto sealed = pair.run(a.crypto->encrypt_resync_envelope(b.id, text("resync body")));
  ASSERT_TRUE(sealed);
  const Envelope resync = through_bytes(*sealed);
  // The envelope names no position in a chain, since the two sides no longer agree on one.
  EXPECT_FALSE(resync.epoch);
  EXPECT_FALSE(resync.message_index);
  const auto bytes = *protocol::encode_envelope(resync);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<std::uint8_t>{0xc0, 0xc0, 0xc0, 0xc0}));
  EXPECT_TRUE(verify_envelope_signature(resync, a.identity->public_key()));

  Envelope altered = resync;
  altered.protocol_version = 4;
  // The altered copy goes first: its failure must not keep the genuine envelope from opening right
  // after.
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(outcome(b, altered)));
  auto o = outcome(b, resync);
  ASSERT_TRUE(std::holds_alternative<resync_outcome::Opened>(o));
  EXPECT_EQ(body_of(std::get<resync_outcome::Opened>(o).payload), "resync body");
  EXPECT_EQ(snapshot(b).receive_index, 0u);  // the epoch-0 attempt was taken back

  // With an epoch, the resynchronisation key is never tried.
  Envelope with_epoch = resync;
  with_epoch.epoch = 0;
  // The message id changes too, so the refusal does not merely come from seeing the same message
  // again.
  with_epoch.message_id[0] ^= 1;
  EXPECT_TRUE(std::holds_alternative<resync_outcome::Failed>(outcome(b, with_epoch)));
}

TEST_F(CryptoServiceTest, ResyncTimers) {
  auto allowed = [&] { return pair.run(a.crypto->resync_allowed(b.id)); };
  auto in_flight = [&] { return pair.run(a.crypto->resync_in_flight(b.id)); };
  EXPECT_TRUE(allowed());
  EXPECT_FALSE(in_flight());
  pair.run(a.crypto->record_resync_sent(b.id, true));
  // Two windows run from the same send: another request is allowed after 60 seconds, while the
  // first counts as in flight for 300. The steps 59, 1, 239 and 1 land on either side of both
  // limits.
  pair.clock.advance(59s);
  EXPECT_FALSE(allowed());
  pair.clock.advance(1s);
  EXPECT_TRUE(allowed());
  pair.clock.advance(239s);  // 299 s
  EXPECT_TRUE(in_flight());
  pair.clock.advance(1s);
  EXPECT_FALSE(in_flight());
  pair.clock.advance(-300s);  // back before the send: the flag stays cleared
  EXPECT_FALSE(in_flight());

  pair.run(a.crypto->record_resync_sent(b.id, true));
  pair.run(a.crypto->record_resync_sent(b.id, false));
  EXPECT_FALSE(in_flight());
  EXPECT_FALSE(allowed());  // the last time is kept
}

TEST_F(CryptoServiceTest, ResetsWithOneNonceAgree) {
  ResyncNonce nonce{};
  nonce.fill(0x5c);
  (void)seal(a, "m");
  ASSERT_TRUE(pair.run(a.crypto->reset_session(b.id, nonce)));
  const SessionSnapshot first = snapshot(a);
  // The top bit marks an epoch that came from a reset, which keeps it apart from the small numbers
  // that epoch steps count up.
  EXPECT_NE(first.epoch & (std::uint64_t{1} << 63), 0u);
  EXPECT_EQ(first.send_index, 0u);
  ASSERT_TRUE(pair.run(a.crypto->reset_session(b.id, nonce)));
  const SessionSnapshot second = snapshot(a);
  EXPECT_EQ(second.epoch, first.epoch);
  EXPECT_EQ(arr(second.send_key), arr(first.send_key));
  // Epoch and chain keys repeat for the same pairing key and nonce, which lets two sides reset
  // separately and still agree. The own ephemeral key is made anew each time.
  EXPECT_NE(second.own_ephemeral, first.own_ephemeral);
  EXPECT_EQ(pair.run(a.crypto->session_epoch(b.id))->first, first.epoch);
  EXPECT_EQ(count(a, "SELECT COUNT(*) FROM forward_secrecy_sessions"), 1);
  // The top bit of the epoch is the sign bit of the stored integer, so a reset epoch is negative
  // in the table.
  EXPECT_LT(count(a, "SELECT epoch FROM forward_secrecy_sessions"), 0);

  ASSERT_TRUE(pair.run(b.crypto->reset_session(a.id, nonce)));
  const SessionSnapshot other = snapshot(b);
  EXPECT_EQ(other.epoch, first.epoch);
  // The directions mirror each other: what a sends with is what b receives with, and the other way
  // round.
  EXPECT_EQ(arr(other.receive_key), arr(first.send_key));
  EXPECT_EQ(arr(other.send_key), arr(first.receive_key));
  EXPECT_TRUE(open(b, seal(a, "after reset")));

  protocol::MailboxId stranger{};
  auto none = pair.run(a.crypto->session_epoch(stranger));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "not found: no session for peer");
}

TEST_F(CryptoServiceTest, AcknowledgementMustMatchTheLatestRequest) {
  ResyncNonce asked{};
  asked.fill(1);
  ResyncNonce stale{};
  stale.fill(2);
  const SessionSnapshot before = snapshot(a);
  // No request has been remembered yet, so there is nothing that an acknowledgement could match.
  auto unknown = pair.run(a.crypto->accept_resync_ack(b.id, asked));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "ratchet: resync ack does not match our latest request");

  pair.run(a.crypto->remember_resync_nonce(b.id, stale));
  // The second nonce replaces the first, so only the latest request can be acknowledged.
  pair.run(a.crypto->remember_resync_nonce(b.id, asked));
  EXPECT_FALSE(pair.run(a.crypto->accept_resync_ack(b.id, stale)));
  EXPECT_EQ(snapshot(a).epoch, before.epoch);
  // Refusing the stale one did not use up the pending request. Accepting the right one resets the
  // session, after which that nonce counts as applied.
  ASSERT_TRUE(pair.run(a.crypto->accept_resync_ack(b.id, asked)));
  EXPECT_TRUE(pair.run(a.crypto->resync_nonce_applied(b.id, asked)));
  EXPECT_FALSE(pair.run(a.crypto->resync_nonce_applied(b.id, stale)));
  const std::uint64_t reset_epoch = snapshot(a).epoch;
  // An acknowledgement works once: accepting it uses up the remembered request, and a repeat
  // leaves the session alone.
  EXPECT_FALSE(pair.run(a.crypto->accept_resync_ack(b.id, asked)));  // replayed
  EXPECT_EQ(snapshot(a).epoch, reset_epoch);
}

TEST_F(CryptoServiceTest, NoSessionTexts) {
  protocol::MailboxId stranger{};
  stranger.fill(0x12);
  EXPECT_EQ(pair.run(a.crypto->encrypt(stranger, text("x"))).error().display(), "crypto: no session for peer");
  EXPECT_EQ(pair.run(a.crypto->needs_epoch_ratchet(stranger)).error().display(), "crypto: no session for peer");
  EXPECT_EQ(pair.run(a.crypto->start_dh_ratchet(stranger)).error().display(), "crypto: no session for peer");
  // The calls above need a session and report that it is missing. A reset builds a new one, so
  // what it misses is the stored pairing key.
  EXPECT_EQ(pair.run(a.crypto->reset_session(stranger, ResyncNonce{})).error().display(), "not found: no PSK for peer");
}

}  // namespace
}  // namespace tavrel::agent
