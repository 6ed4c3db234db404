// The send use case between two paired agents: refusals before anything is written, the ratchet
// rollback when queueing fails (both paths), the epoch step, the idempotency key and the intro, and
// the envelope the peer can open; and scheduled messages, which are sent through it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <functional>
#include <iterator>
#include <thread>

#include "agent/storage/sql_rows.hpp"
#include "agent/services/scheduled_dispatch.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {
namespace {

using agent::AgentErrorKind;

// The queued envelopes of `agent`, oldest first.
std::vector<protocol::Envelope> queued_envelopes(MessagingAgent& agent) {
  std::vector<protocol::Envelope> out;
  auto rows = agent.core->db->with_connection([](agent::Connection& c) {
    // Ordering by rowid gives the order of insertion, which is also the order in which the tests
    // open the envelopes.
    return agent::sql::rows<agent::Blob>(c, "SELECT envelope_blob FROM outbox ORDER BY rowid", {},
                                         [](const agent::Statement& s) { return s.get<agent::Blob>(0); });
  });
  if (!rows) return out;
  // The decoded result is used unchecked, so the outbox must hold real envelopes here, not the
  // one-byte rows of fill_outbox.
  for (const auto& blob : *rows) out.push_back(*protocol::decode_envelope(blob));
  return out;
}

// The body `reader` opens from `envelope`, as text.
std::string opened_text(MessagingAgent& reader, const protocol::Envelope& envelope) {
  // Opening steps the reader's ratchet and spends the message key, so an envelope can be opened
  // once only.
  auto opened = reader.run(reader.core->crypto->decrypt(envelope));
  // The error comes back as text in angle brackets, so a failed comparison shows why the envelope
  // did not open.
  if (!opened) return "<" + opened.error().display() + ">";
  return std::string(opened->body.begin(), opened->body.end());
}

// opened_text as a coroutine, for a caller that is not allowed to block on the runtime.
boost::asio::awaitable<std::string> open_as_text(MessagingAgent& reader, const protocol::Envelope& envelope) {
  // Both parameters are references used across the suspension, so the caller has to keep the
  // reader and the envelope alive until the coroutine ends.
  auto opened = co_await reader.core->crypto->decrypt(envelope);
  if (!opened) co_return "<" + opened.error().display() + ">";
  co_return std::string(opened->body.begin(), opened->body.end());
}

// A fixed key whose loads first run a hook while one is set: a way into the send path between its
// seal and its store transaction, where the session row and the message body are sealed.
class HookedKeyStore final : public agent::KeyStore {
 public:
  HookedKeyStore() {
    std::array<std::uint8_t, 32> fixed{};
    fixed.fill(0x42);
    (void)inner_.store_master_key(fixed);
  }
  // A null function clears the hook. Clear it before the locals it captures go out of scope.
  void set_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // The hook runs before the key is handed over, on whichever thread asked for the key, and that
  // load waits until the hook returns.
  agent::Result<agent::MasterKey> load_master_key() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock but called outside it: a hook may wait for work that loads the key
      // itself, and that load would block for good if the mutex were still held.
      hook = hook_;
    }
    if (hook) hook();
    return inner_.load_master_key();
  }
  // Only loads run the hook; the other operations go straight to the inner store.
  agent::Result<void> store_master_key(std::span<const std::uint8_t, 32> key) override {
    return inner_.store_master_key(key);
  }
  agent::Result<void> delete_master_key() override { return inner_.delete_master_key(); }
  agent::Result<bool> has_master_key() override { return inner_.has_master_key(); }
  agent::Result<bool> store_master_key_if_absent(std::span<const std::uint8_t, 32> key) override {
    return inner_.store_master_key_if_absent(key);
  }

 private:
  InMemoryKeyStore inner_;
  // Guards hook_ alone, which a test sets from its own thread while loads may come from the
  // runtime.
  std::mutex mutex_;
  std::function<void()> hook_;
};

// Fills the outbox of `agent` to its cap with rows of a filler message to `contact`.
void fill_outbox(MessagingAgent& agent, const std::string& contact) {
  // The single message that all the filler rows below name as theirs.
  ASSERT_TRUE(agent.core->db->execute(
      "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
      "VALUES ('filler', ?1, 'outgoing', 'Text', 'sending', 0)",
      {contact}));
  // Counts i from 1 to 1000 and adds fill-1 to fill-1000, whatever is queued already. A caller
  // that needs exactly 1000 rows empties the outbox first.
  ASSERT_TRUE(agent.core->db->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, next_retry_at, max_retries, created_at, "
      "relay_drain_allowed) SELECT 'fill-' || i, 'filler', x'00', 0, 0, 100, 0, 1 FROM n"));
}

class SendMessageTest : public ::testing::Test {
 protected:
  // These tests install no route to B, so what A sends stays in the outbox, where they read it.
  AgentPairFixture pair;
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;

  agent::Result<protocol::Envelope> send(const std::string& body, const std::string& contact = "") {
    // An empty contact stands for B, so an empty contact id cannot be tried through this helper.
    return a.run(agent::send_message(*a.core, contact.empty() ? pair.b_at_a : contact, body,
                                     protocol::ContentKind::Text));
  }
  // What B reads from an envelope A queued.
  protocol::PlaintextPayload open_at_b(const protocol::Envelope& envelope) {
    // A failure is recorded and an empty payload returned, so the test goes on and its own
    // comparisons fail as well.
    auto opened = b.run(b.core->crypto->decrypt(envelope));
    EXPECT_TRUE(opened);
    return opened ? *opened : protocol::PlaintextPayload{};
  }
  std::vector<protocol::Envelope> outbox_envelopes() { return queued_envelopes(a); }
  void fill_outbox_to_cap() { fill_outbox(a, pair.b_at_a); }
  // Joins epoch, send index and send key into one text, so a single comparison shows whether the
  // sending side moved. The receiving side is not part of it.
  std::string session_state() {
    auto snap = a.run(a.core->crypto->session_snapshot(b.mailbox()));
    if (!snap) return "none";
    return std::to_string(snap->epoch) + "/" + std::to_string(snap->send_index) + "/" +
           base::hex_encode(snap->send_key.span());
  }
};

TEST_F(SendMessageTest, RefusalsWriteNothing) {
  const std::string stranger = a.add_stranger();
  ASSERT_TRUE(a.run(a.core->contacts->set_pairing_state(stranger, "pending")));
  const std::string odd = a.add_stranger("odd"), bad_hex = a.add_stranger("bad");
  // 'abcd' is valid hex but only 2 bytes, so it fails on length, while 'zz' fails as hex at its
  // first character. The two errors need separate contacts.
  ASSERT_TRUE(a.core->db->execute("UPDATE contacts SET mailbox_id = 'abcd' WHERE contact_id = ?1", {odd}));
  ASSERT_TRUE(a.core->db->execute("UPDATE contacts SET mailbox_id = 'zz' WHERE contact_id = ?1", {bad_hex}));
  struct Case {
    std::string contact, error;
  } cases[] = {
      {stranger, "contact: contact not paired"},
      {"missing", "not found: contact not found"},
      {odd, "contact: bad mailbox length"},
      {bad_hex, "contact: bad mailbox: Invalid character 'z' at position 0"},
  };
  for (const Case& c : cases) {
    auto sent = send("hello", c.contact);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().display(), c.error);
  }
  // Holds for all four refusals together, as nothing is cleared between the cases.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(SendMessageTest, QueuedEnvelopeOpensAtThePeerWithAFreshKeyEachTime) {
  auto first = send("hello b");
  auto second = send("hello b");
  ASSERT_TRUE(first && second);
  const auto queued = outbox_envelopes();
  ASSERT_EQ(queued.size(), 2u);
  // The envelope handed to the caller is the very one that was queued.
  EXPECT_EQ(queued[0], *first);
  std::vector<std::string> keys;
  // The text is the same in both, so the keys gathered here can differ only because each send
  // makes its own.
  for (const auto& envelope : queued) {
    const auto payload = open_at_b(envelope);
    EXPECT_EQ(std::string(payload.body.begin(), payload.body.end()), "hello b");
    ASSERT_TRUE(payload.metadata);
    const std::string key = (*payload.metadata)["tavrel_delivery_idempotency_key"].get<std::string>();
    EXPECT_EQ(key.size(), 36u);
    // The key travels inside the sealed payload and is also kept in the sender's row; the two must
    // be the same.
    EXPECT_EQ(a.text("SELECT delivery_idempotency_key FROM messages WHERE message_id = '" +
                     base::hex_encode(envelope.message_id) + "'"),
              key);
    keys.push_back(key);
  }
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(a.text("SELECT status || '/' || content_type FROM messages WHERE message_id = '" +
                   base::hex_encode(first->message_id) + "'"),
            "sending/Text");
  // A plain send adds no introduction; the next test covers the variant that does.
  EXPECT_FALSE(queued[0].sender_intro);
}

TEST_F(SendMessageTest, IntroRidesInTheOutboxBlobAndBadUtf8HasNoStoredBody) {
  protocol::SenderIntro intro;
  intro.ed25519_pubkey.fill(7);
  intro.x25519_pub.fill(9);
  // Given with its length, as two raw bytes that are not valid UTF-8.
  auto sent = a.run(agent::send_message_with_intro(*a.core, pair.b_at_a, std::string("\xff\xfe", 2),
                                                   protocol::ContentKind::Text, intro));
  ASSERT_TRUE(sent);
  const auto queued = outbox_envelopes();
  ASSERT_EQ(queued.size(), 1u);
  // Read back from the queued blob, so the introduction survived encoding and storage.
  EXPECT_EQ(queued[0].sender_intro, intro);
  // The sender keeps no copy of a body that is not text, yet the peer still gets both bytes
  // unchanged.
  EXPECT_EQ(a.count("SELECT plaintext_body_encrypted IS NULL FROM messages"), 1);
  EXPECT_EQ(open_at_b(queued[0]).body, (std::vector<std::uint8_t>{0xff, 0xfe}));
}

TEST_F(SendMessageTest, FullOutboxRollsTheRatchetBackOnBothPaths) {
  ASSERT_TRUE(send("warm up"));
  // Empties the queue after the warm-up, so the filler brings it to exactly the 1000 items the
  // error text names.
  ASSERT_TRUE(a.core->db->execute("DELETE FROM outbox"));
  fill_outbox_to_cap();
  // Taken after the warm-up, when the session has already stepped once; both refused sends must
  // come back to this state.
  const std::string before = session_state();
  base::log::ScopedCapture capture("tavrel_agent=warn");

  auto sent = send("one too many");
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().display().starts_with("messaging: outbox full: 1000 items"));
  EXPECT_EQ(session_state(), before);

  // The limit of 1 << 20 bytes is far above a 3-byte body, so the full outbox is what refuses it
  // and not its size.
  auto typed = a.run(agent::send_typed_message(*a.core, pair.b_at_a, {1, 2, 3}, protocol::ContentKind::Json, 1 << 20));
  ASSERT_FALSE(typed);
  EXPECT_EQ(session_state(), before);

  // One warning for each path, and each must name the contact.
  const auto warnings = capture.events_with_message("queue_outgoing failed; rolled back ratchet to pre-send state (v0.1.5 #53)");
  ASSERT_EQ(warnings.size(), 2u);
  for (const auto& w : warnings) EXPECT_NE(w.file_line.find(pair.b_at_a), std::string::npos) << w.file_line;
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM messages"), 2);  // the warm-up and the filler
}

// A message from the peer opened while a send is between its seal and its rollback: the rollback
// takes back the send step only, so the receive step stays, in memory and in the stored row.
TEST_F(SendMessageTest, OpenBetweenSealAndRollbackSurvivesTheRollback) {
  auto keys = std::make_shared<HookedKeyStore>();
  // A pair of its own, because the hook needs a key store that the shared fixture does not use.
  AgentPairFixture hooked(keys);
  MessagingAgent& sender = hooked.a;
  MessagingAgent& peer = hooked.b;
  const protocol::MailboxId peer_id = peer.mailbox();
  // Queues the text at the peer and returns the envelope, which the test then hands to the sender
  // itself.
  const auto peer_says = [&](const std::string& text) {
    auto sent = peer.run(agent::send_message(*peer.core, hooked.a_at_b, text, protocol::ContentKind::Text));
    EXPECT_TRUE(sent) << sent.error().display();
    return sent ? *sent : protocol::Envelope{};
  };
  ASSERT_TRUE(sender.run(agent::send_message(*sender.core, hooked.b_at_a, "warm up", protocol::ContentKind::Text)));
  // Sealed now but not opened, so the hook has a message to open in the middle of the later send.
  const protocol::Envelope crossing = peer_says("crossing");
  fill_outbox(sender, hooked.b_at_a);
  // Taken after the warm-up and before the hook is set, as the state the send chain must return
  // to.
  auto before = sender.run(sender.core->crypto->session_snapshot(peer_id));
  ASSERT_TRUE(before);

  // The first key load after the seal stepped the send chain opens the peer's message.
  std::atomic<bool> fired{false};
  std::optional<std::string> opened_between;
  // Passes over loads made before the seal, when the send index is still the old one. The flag is
  // tested last, so it is set only once the index has moved, and later loads find it set and do
  // nothing.
  keys->set_hook([&] {
    auto now = sender.core->crypto->snapshot_now(peer_id);
    if (!now || now->send_index == before->send_index || fired.exchange(true)) return;
    // Spawned on the runtime and waited for through a future, since the hook runs inside the send
    // and may not call the blocking run().
    auto opening = boost::asio::co_spawn(hooked.runtime.context(), open_as_text(sender, crossing),
                                         boost::asio::use_future);
    // The wait is bounded: if the opening cannot finish, opened_between stays empty and the test
    // fails instead of hanging.
    if (opening.wait_for(std::chrono::seconds(60)) == std::future_status::ready) opened_between = opening.get();
  });
  auto refused = sender.run(agent::send_message(*sender.core, hooked.b_at_a, "one too many", protocol::ContentKind::Text));
  // Cleared before the further openings and the restart below, which are meant to run undisturbed.
  keys->set_hook(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("messaging: outbox full")) << refused.error().display();
  // Fails as well when the hook never got to its opening, as an empty optional equals no text.
  // Without this the checks below would prove nothing.
  ASSERT_EQ(opened_between, "crossing");

  auto after = sender.run(sender.core->crypto->session_snapshot(peer_id));
  ASSERT_TRUE(after);
  // Index and key of the send chain are back where they were, but the receive index stays one
  // further on: restoring the whole earlier session would have lost the crossing message's step.
  EXPECT_EQ(after->send_index, before->send_index);
  EXPECT_EQ(base::hex_encode(after->send_key.span()), base::hex_encode(before->send_key.span()));
  EXPECT_EQ(after->receive_index, before->receive_index + 1);
  // Shows that the receive chain in memory fits the peer's next message. After the restart the
  // same must hold for the session loaded from its row.
  EXPECT_EQ(opened_text(sender, peer_says("then")), "then");
  sender.restart();
  EXPECT_EQ(opened_text(sender, peer_says("after a restart")), "after a restart");
}

TEST_F(SendMessageTest, TypedSendTooLargeQueuesNothing) {
  // 500 bytes against a limit of 100. This comes back as a successful result holding TooLarge, not
  // as an error, so a caller has to look at which alternative it got.
  auto typed = a.run(agent::send_typed_message(*a.core, pair.b_at_a, std::vector<std::uint8_t>(500, 1),
                                               protocol::ContentKind::Json, 100));
  ASSERT_TRUE(typed);
  const auto* too_large = std::get_if<agent::typed_send::TooLarge>(&*typed);
  ASSERT_NE(too_large, nullptr);
  EXPECT_EQ(too_large->max_frame_bytes, 100u);
  // The measured size is that of the whole encoded frame, so it lies above the 500 bytes of the
  // body.
  EXPECT_GT(too_large->encoded_frame_bytes, 500u);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);
  auto fits = a.run(agent::send_typed_message(*a.core, pair.b_at_a, {1}, protocol::ContentKind::Json, 1 << 20));
  ASSERT_TRUE(fits);
  const auto& sent = std::get<agent::typed_send::Sent>(*fits);
  // The reported size is the length of the encoded envelope, not of the 1-byte body.
  EXPECT_EQ(sent.wire_bytes, protocol::encode_envelope(sent.envelope)->size());
  EXPECT_EQ(open_at_b(outbox_envelopes().at(0)).body, (std::vector<std::uint8_t>{1}));
}

TEST_F(SendMessageTest, DueEpochStepQueuesTheControlMessageFirst) {
  // One second beyond the threshold, so the next send finds an epoch step due.
  pair.clock.advance(std::chrono::seconds(agent::kEpochStepAfterSeconds + 1));
  ASSERT_TRUE(send("after a long while"));
  // The order of the outbox is what counts here: the peer has to open the control message before
  // the text sealed in the new epoch.
  EXPECT_EQ(a.text("SELECT group_concat(content_type, ',') FROM (SELECT m.content_type FROM outbox o JOIN messages m "
                   "USING (message_id) ORDER BY o.rowid)"),
            "EpochRatchet,Text");
  const auto queued = outbox_envelopes();
  const auto control = open_at_b(queued[0]);
  EXPECT_EQ(control.content_type, protocol::ContentKind::EpochRatchet);
  EXPECT_EQ(control.body.size(), 32u);
  // The control message carries no metadata, and so no idempotency key, unlike a text.
  EXPECT_FALSE(control.metadata);
}

// A refused local-only send has already taken its epoch step: the control message stays queued for
// the relay, whatever the caller asked, since the peer needs it before anything of the new epoch.
TEST_F(SendMessageTest, LocalOnlyRefusalStillQueuesTheEpochStepForTheRelay) {
  pair.clock.advance(std::chrono::seconds(agent::kEpochStepAfterSeconds + 1));
  auto refused = a.run(agent::send_message_with_constraint(*a.core, pair.b_at_a, "only on this host",
                                                           protocol::ContentKind::Text,
                                                           agent::TransportConstraint::LocalOnly));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "messaging: " + agent::constraint_refusal_text(agent::TransportConstraint::LocalOnly));
  // The inner query sorts by type so that the joined text is stable. The refused text keeps its
  // row, marked failed, while the control message is still to be sent.
  EXPECT_EQ(a.text("SELECT group_concat(content_type || ':' || status, ',') FROM (SELECT content_type, status FROM "
                   "messages ORDER BY content_type)"),
            "EpochRatchet:sending,Text:failed");
  // Only the control message is queued, and with the relay allowed although the caller asked for
  // local delivery only.
  EXPECT_EQ(a.text("SELECT m.content_type || ':' || o.relay_drain_allowed FROM outbox o JOIN messages m USING "
                   "(message_id)"),
            "EpochRatchet:1");
  const auto queued = outbox_envelopes();
  ASSERT_EQ(queued.size(), 1u);
  // B can open it with the session it has, so the refused text left no gap in front of it.
  const auto control = open_at_b(queued[0]);
  EXPECT_EQ(control.content_type, protocol::ContentKind::EpochRatchet);
  EXPECT_EQ(control.body.size(), 32u);
}

// Both send paths over the daemon's key store: nothing of the texts is readable in A's files, A's
// rows open again after a restart that unseals the master key from its file, and the session the
// restart reloads carries the next message.
TEST_F(SendMessageTest, BothPathsWithThePassphraseKeyStoreSurviveARestart) {
  AgentPairFixture real(false, Keys::kPassphrase);
  MessagingAgent& sender = real.a;
  auto text = sender.run(agent::send_message(*sender.core, real.b_at_a, "meet at the north harbour",
                                             protocol::ContentKind::Text));
  ASSERT_TRUE(text) << text.error().display();
  // Shares the word "harbour" with the text above, so one search of the files covers both send
  // paths.
  const std::string json = R"({"note":"typed harbour secret"})";
  auto typed = sender.run(agent::send_typed_message(*sender.core, real.b_at_a,
                                                    std::vector<std::uint8_t>(json.begin(), json.end()),
                                                    protocol::ContentKind::Json, 1 << 20));
  ASSERT_TRUE(typed) << typed.error().display();
  const auto typed_id = base::hex_encode(std::get<agent::typed_send::Sent>(*typed).envelope.message_id);
  // The write-ahead log is read as well, because SQLite can keep recent rows there before they
  // reach the main file.
  for (const char* name : {"agent.db", "agent.db-wal"}) {
    std::ifstream in(sender.dir.path() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("harbour"), std::string::npos) << name;
  }

  sender.restart();
  // The row was sealed before the restart, so reading it needs the master key that was unsealed
  // again.
  auto own = sender.run(sender.core->messaging->get_message(base::hex_encode(text->message_id)));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->body, "meet at the north harbour");
  EXPECT_EQ((*own)->status, "sending");
  auto own_typed = sender.run(sender.core->messaging->get_message(typed_id));
  ASSERT_TRUE(own_typed && *own_typed);
  EXPECT_EQ((*own_typed)->content_type, "Json");

  auto later = sender.run(agent::send_message(*sender.core, real.b_at_a, "after the restart",
                                              protocol::ContentKind::Text));
  ASSERT_TRUE(later) << later.error().display();
  // B opens two envelopes from before the restart and one from after, in order, which works only
  // if the reloaded session went on where the old one stopped.
  std::vector<std::string> read;
  for (const auto& envelope : queued_envelopes(sender)) read.push_back(opened_text(real.b, envelope));
  EXPECT_EQ(read, (std::vector<std::string>{"meet at the north harbour", json, "after the restart"}));
}

// Scheduled messages run over the same pair: the sweep sends through A's send use case.
class Scheduled : public SendMessageTest {};

TEST_F(Scheduled, SweepSendsDueTextsAndMarksFailures) {
  agent::ScheduledDispatcher sweeper(*a.core);
  const auto now = static_cast<std::int64_t>(pair.clock.unix_seconds_now());
  // A time 100 seconds ago, zero and a negative one: all three count as due at once.
  for (std::int64_t at : {now - 100, std::int64_t{0}, std::int64_t{-5}}) {
    ASSERT_TRUE(a.run(agent::schedule_message(*a.core, pair.b_at_a, "scheduled " + std::to_string(at), at)));
  }
  auto later = a.run(agent::schedule_message(*a.core, pair.b_at_a, "later", now + 3600));
  ASSERT_TRUE(later);
  // Two bodies that were never sealed: 23 bytes are too short to be decrypted, 24 pass the length
  // check and fail in decryption.
  ASSERT_TRUE(a.core->db->execute(
      "INSERT INTO scheduled_messages (schedule_id, target_contact_id, plaintext_body_encrypted, send_at, status, "
      "created_at) VALUES ('s24', ?1, zeroblob(24), ?2, 'pending', 0), ('s23', ?1, zeroblob(23), ?2, 'pending', 0)",
      {pair.b_at_a, now}));
  // An unknown contact is refused by the table's foreign key, whereas the empty id below gets an
  // error of its own.
  auto unknown = a.run(agent::schedule_message(*a.core, "no-such-contact", "x", now));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "database: FOREIGN KEY constraint failed");
  EXPECT_EQ(a.run(agent::schedule_message(*a.core, "", "x", now)).error().display(), "messaging: missing contact_id");

  a.run(sweeper.sweep());
  // The three due texts only: the two broken rows fail without queueing anything, and the last one
  // is an hour away.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 3);
  // Each broken row is marked failed after one attempt and keeps its own reason, without holding
  // up the good ones.
  EXPECT_EQ(a.text("SELECT group_concat(schedule_id || ':' || status || ':' || COALESCE(last_error, '') || ':' || "
                   "attempts, ',') FROM (SELECT * FROM scheduled_messages WHERE schedule_id LIKE 's2%' ORDER BY "
                   "schedule_id)"),
            "s23:failed:ciphertext too short:1,s24:failed:aead decrypt failed:1");
  EXPECT_EQ(a.text("SELECT status FROM scheduled_messages WHERE schedule_id = '" + *later + "'"), "pending");

  // Cancel: pending only, and unknown ids succeed; the answer counts the rows deleted.
  EXPECT_EQ(a.run(agent::cancel_scheduled_message(*a.core, "s23")).value(), 0u);
  EXPECT_EQ(a.run(agent::cancel_scheduled_message(*a.core, "nothing")).value(), 0u);
  EXPECT_EQ(a.run(agent::cancel_scheduled_message(*a.core, "")).error().display(), "messaging: missing schedule_id");
  // The failed row is still there, so the 0 above meant that nothing was deleted.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM scheduled_messages WHERE schedule_id = 's23'"), 1);
  EXPECT_EQ(a.run(agent::cancel_scheduled_message(*a.core, *later)).value(), 1u);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM scheduled_messages WHERE schedule_id = '" + *later + "'"), 0);
}

TEST_F(Scheduled, PurgeSilenceAndKeyStoreOutage) {
  agent::ScheduledDispatcher sweeper(*a.core);
  const auto now = static_cast<std::int64_t>(pair.clock.unix_seconds_now());
  // Finished rows on either side of the purge age: at 59 minutes a row stays, at exactly 60 it
  // goes.
  ASSERT_TRUE(a.core->db->execute(
      "INSERT INTO scheduled_messages (schedule_id, target_contact_id, plaintext_body_encrypted, send_at, status, "
      "created_at) VALUES ('old59', ?1, x'00', ?2, 'sent', 0), ('old60', ?1, x'00', ?3, 'failed', 0)",
      {pair.b_at_a, now - 59 * 60, now - 60 * 60}));
  {
    // Captures down to trace level, so the silence checked below covers debug messages too.
    base::log::ScopedCapture capture("tavrel_agent=trace");
    a.run(sweeper.sweep());
    // This sweep has purged one row, which is enough work for it to be logged.
    EXPECT_EQ(capture.events_with_message("scheduled dispatch sweep complete").size(), 1u);
    // Drops the first sweep's event, so that anything found below comes from the second.
    capture.clear();
    a.run(sweeper.sweep());
    EXPECT_TRUE(capture.events().empty()) << "a sweep that does nothing logs nothing";
  }
  EXPECT_EQ(a.text("SELECT group_concat(schedule_id) FROM scheduled_messages"), "old59");

  auto scheduled = a.run(agent::schedule_message(*a.core, pair.b_at_a, "wait for the key", now));
  ASSERT_TRUE(scheduled);
  ASSERT_TRUE(a.keystore->delete_master_key());
  // Scheduling seals the body at once, so without the master key it is refused instead of being
  // stored.
  EXPECT_EQ(a.run(agent::schedule_message(*a.core, pair.b_at_a, "x", now)).error().display(),
            "messaging: keystore unavailable: keystore: read: No such file or directory");
  // A missing key is not the message's fault: the row stays pending, unlike a body that cannot be
  // decrypted, and a later sweep can still send it.
  a.run(sweeper.sweep());
  EXPECT_EQ(a.text("SELECT status FROM scheduled_messages WHERE schedule_id = '" + *scheduled + "'"), "pending");
  // Has to be the key the waiting body was sealed under, or the next sweep could not open it.
  std::array<std::uint8_t, 32> fixed{};
  fixed.fill(0x42);
  ASSERT_TRUE(a.keystore->store_master_key(fixed));
  a.run(sweeper.sweep());
  EXPECT_EQ(a.text("SELECT status FROM scheduled_messages WHERE schedule_id = '" + *scheduled + "'"), "sent");
}

TEST_F(Scheduled, MarkThatFailsIsRetriedNeverResent) {
  agent::ScheduledDispatcher sweeper(*a.core);
  const auto now = static_cast<std::int64_t>(pair.clock.unix_seconds_now());
  auto id = a.run(agent::schedule_message(*a.core, pair.b_at_a, "exactly once", now));
  ASSERT_TRUE(id);
  // Makes each update of a schedule fail while inserts into other tables still work, so the
  // message is queued but its "sent" mark cannot be written.
  ASSERT_TRUE(a.core->db->execute("CREATE TEMP TRIGGER deny_mark BEFORE UPDATE ON scheduled_messages BEGIN "
                                  "SELECT RAISE(ABORT, 'mark refused'); END"));
  base::log::ScopedCapture capture("tavrel_agent=warn");
  // One send but three attempts at the mark: the first sweep queues the message, and the next two
  // only try to write its state again.
  for (int sweep = 0; sweep < 3; ++sweep) a.run(sweeper.sweep());
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(capture.events_with_message("scheduled dispatch: status update failed; will retry").size(), 3u);
  // The owed mark is kept in the dispatcher itself, so the same one has to run all the sweeps of
  // this test.
  EXPECT_EQ(sweeper.unwritten_marks(), 1u);
  ASSERT_TRUE(a.core->db->execute("DROP TRIGGER deny_mark"));
  a.run(sweeper.sweep());
  EXPECT_EQ(sweeper.unwritten_marks(), 0u);
  EXPECT_EQ(a.text("SELECT status FROM scheduled_messages WHERE schedule_id = '" + *id + "'"), "sent");
  // Still one row after the mark went through, so the retry wrote the state without sending again.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 1);
}

// Over the daemon's key store: the sealed schedules outlive a restart that unseals the master key
// from its file again, and each sweep sends what is due by then, in a form the peer opens.
TEST_F(Scheduled, SweepsSendSealedSchedulesAfterARestartWithThePassphraseKeyStore) {
  AgentPairFixture real(false, Keys::kPassphrase);
  MessagingAgent& sender = real.a;
  const auto now = static_cast<std::int64_t>(real.clock.unix_seconds_now());
  auto soon = sender.run(agent::schedule_message(*sender.core, real.b_at_a, "due at once", now));
  auto later = sender.run(agent::schedule_message(*sender.core, real.b_at_a, "due in ten minutes", now + 600));
  ASSERT_TRUE(soon && later);
  const auto status = [&](const std::string& id) {
    return sender.text("SELECT status FROM scheduled_messages WHERE schedule_id = '" + id + "'");
  };

  sender.restart();
  // Made after the restart, from the core the agent has now.
  agent::ScheduledDispatcher sweeper(*sender.core);
  sender.run(sweeper.sweep());
  EXPECT_EQ(status(*soon), "sent");
  // Due in ten minutes, so it must be left alone and not marked by the first sweep.
  EXPECT_EQ(status(*later), "pending");
  auto queued = queued_envelopes(sender);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(opened_text(real.b, queued[0]), "due at once");

  // Brings the clock exactly to the second message's time, which already counts as due.
  real.clock.advance(std::chrono::seconds(600));
  sender.run(sweeper.sweep());
  EXPECT_EQ(status(*later), "sent");
  queued = queued_envelopes(sender);
  // The outbox still holds the first envelope, so the new one is at index 1, and B opens them in
  // that order.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(opened_text(real.b, queued[1]), "due in ten minutes");
}

// The daemon's loop: a sweep at once, the next 30 seconds of the core's clock after it, and an end
// as soon as shutdown is asked for while it waits.
TEST_F(Scheduled, DispatchLoopSweepsAtOnceThenEveryThirtySecondsUntilShutdown) {
  const auto now = static_cast<std::int64_t>(pair.clock.unix_seconds_now());
  ASSERT_TRUE(a.run(agent::schedule_message(*a.core, pair.b_at_a, "first sweep", now)));
  // Due 10 seconds in, between the first sweep and the second, so it shows when the next sweep
  // really runs.
  ASSERT_TRUE(a.run(agent::schedule_message(*a.core, pair.b_at_a, "second sweep", now + 10)));
  // Polls in real time for up to 500 times 10 ms, about 5 seconds, and asks once more at the end,
  // so a condition that never comes true fails the test.
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  base::CancellationToken shutdown;
  // The lambda is kept in a variable because its coroutine uses the captures through it; a
  // temporary would be gone while the loop still runs.
  auto loop = [&]() -> boost::asio::awaitable<void> { co_await agent::run_scheduled_dispatch(*a.core, shutdown); };
  auto task = pair.runtime.spawn(loop());
  // One sleeper means that the first sweep is over and the loop waits on the test clock. Advancing
  // earlier could move the time before the loop began its wait.
  ASSERT_TRUE(wait_for([&] { return pair.clock.sleepers() == 1; }));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 1);

  pair.clock.advance(std::chrono::seconds(29));
  // Real time for a sweep that comes too early to show itself: at 29 seconds the second message
  // has been due for 19.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 1) << "the second sweep waits a full 30 seconds";
  // 29 + 1 makes the full 30 seconds, and the second sweep must follow.
  pair.clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(wait_for([&] { return a.count("SELECT COUNT(*) FROM outbox") == 2; }));
  // Waits until the loop sleeps again, so that the shutdown meets it while waiting and not in the
  // middle of a sweep.
  ASSERT_TRUE(wait_for([&] { return pair.clock.sleepers() == 1; }));

  shutdown.cancel();
  EXPECT_TRUE(wait_for([&] { return task.is_finished(); }));
  // The interrupted wait must also have left the clock, not only ended the task.
  EXPECT_EQ(pair.clock.sleepers(), 0u);
  std::vector<std::string> read;
  for (const auto& envelope : queued_envelopes(a)) read.push_back(opened_text(b, envelope));
  EXPECT_EQ(read, (std::vector<std::string>{"first sweep", "second sweep"}));
}

}  // namespace
}  // namespace tavrel::test
