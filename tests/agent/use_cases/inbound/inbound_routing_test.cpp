// The routing stage: duplicates and reused ids, previews, unsupported types, the content screen,
// P2P signals, skill subscriptions, and the Json checks. Every envelope is sealed by A's real
// session and received by B's pipeline.

#include "agent/mcp/session_envelope.hpp"
#include "agent/notifications/push_params.hpp"
#include "agent/observability/metrics.hpp"
#include "agent/security/safe_text.hpp"
#include "agent/skills/subscriptions.hpp"
#include "agent/use_cases/handle_incoming_payload.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/use_cases/inbound/inbound_fixture.hpp"

namespace tavrel::test {
namespace {

using protocol::ContentKind;
namespace obs = agent::observability;

// Counts the announcements of new messages and skips other kinds of event. last_id receives the id
// of the last one counted and is left untouched when there is none.
std::size_t new_messages(const std::vector<agent::NotificationEvent>& events, std::string* last_id = nullptr) {
  std::size_t n = 0;
  for (const auto& e : events) {
    if (const auto* m = std::get_if<agent::NotificationNewMessage>(&e)) {
      ++n;
      if (last_id) *last_id = m->message_id;
    }
  }
  return n;
}

// Adds the two counting queries and the resealing helper that the duplicate tests share. The
// queries are plain strings, so they can be run against either agent, or against one from another
// pair.
class InboundRouting : public InboundFixture {
 protected:
  const std::string incoming = "SELECT count(*) FROM messages WHERE direction = 'incoming'";
  // Extraction of memories and tasks leaves one such row per run, which makes it the visible trace
  // of work that goes on after delivery has returned.
  const std::string markers = "SELECT count(*) FROM metadata WHERE key LIKE 'extraction:%'";

  // A second sealing of `first`'s message id (the sender re-encrypted the same message).
  protocol::Envelope resealed(const protocol::Envelope& first, std::string_view text, const std::string& key) {
    // Sealing afresh moves A's session on, so B can open this envelope. Delivering the first
    // envelope again would fail at the ratchet and never reach the duplicate check.
    protocol::Envelope again = seal_text(text, key);
    again.message_id = first.message_id;
    // The signature covers the message id, so signing has to come after the id is replaced; the
    // other way round B would see a signature that does not match.
    resign_by_a(again);
    return again;
  }
};

TEST_F(InboundRouting, SameMessageSealedAgainIsStoredAndAnnouncedOnce) {
  const protocol::Envelope first = seal_text("call me tomorrow", "key-1");
  // deliver takes the envelope by value, so first stays usable as the source of the repeated id.
  ASSERT_TRUE(deliver(first));
  EXPECT_EQ(new_messages(take_notifications()), 1u);
  EXPECT_EQ(take_pushes().size(), 1u);
  // Extraction runs in the background, so the count is polled for up to 200 rounds of 10 ms.
  // Waiting here also keeps the first marker from being taken for a second one later.
  EXPECT_EQ(wait_count(b, markers, 1), 1);

  pair.clock.advance(std::chrono::seconds(30));  // a second extraction would get its own marker
  // The counter is not tied to one agent or test, so the check below compares with this starting
  // value.
  const auto hits = obs::delivery_dedup_hits();
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  // Sender, message id and delivery key all match the first delivery. The repeat still returns
  // success, since a sender that sends again has done nothing wrong.
  ASSERT_TRUE(deliver(resealed(first, "call me tomorrow", "key-1")));
  EXPECT_EQ(b.count(incoming), 1);
  EXPECT_EQ(new_messages(take_notifications()), 0u);
  EXPECT_TRUE(take_pushes().empty());
  EXPECT_EQ(obs::delivery_dedup_hits(), hits + 1);
  EXPECT_EQ(capture.events_with_message("handle_incoming: notification suppressed — R4-B (sender, msg_id, K) triple matched")
                .size(), 1u);
  EXPECT_EQ(capture.events_with_message(
                    "handle_incoming: skipped NewInboxMessage push bus emit — envelope dedup'd in store_incoming")
                .size(), 1u);
  // Polling cannot prove that something did not happen, so the test leaves a wrongly started
  // extraction some time to write its marker before counting again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(b.count(markers), 1);
}

// Without a key in the metadata there is no triple to match, so the repeat gets as far as the
// insert, where the message id already in the table stops it.
TEST_F(InboundRouting, WithoutADeliveryKeyTheStoreAloneSuppressesTheRepeat) {
  const protocol::Envelope first = seal(ContentKind::Text, bytes_of("no key here"));
  ASSERT_TRUE(deliver(first));
  // Drains the announcement of the first delivery, so the count below covers the repeat alone.
  take_notifications();
  protocol::Envelope again = seal(ContentKind::Text, bytes_of("no key here"));
  again.message_id = first.message_id;
  resign_by_a(again);
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  ASSERT_TRUE(deliver(again));
  EXPECT_EQ(new_messages(take_notifications()), 0u);
  const auto lines =
      capture.events_with_message("handle_incoming: notification suppressed — INSERT OR IGNORE found duplicate message_id");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("reason"), "dedup");
}

// The same sender and id with a different key is treated as a second message and not as a repeat.
// It must not overwrite the first or vanish, so it is kept as a separate collision record,
// announced under an id of its own, and reported as a security alert.
TEST_F(InboundRouting, ReusedIdWithANewKeyIsKeptApartAndAnnounced) {
  const protocol::Envelope first = seal_text("first words", "key-1");
  ASSERT_TRUE(deliver(first));
  take_notifications();
  // Lets the first extraction finish before the clock moves, so the marker awaited at the end can
  // come only from the second message.
  EXPECT_EQ(wait_count(b, markers, 1), 1);
  pair.clock.advance(std::chrono::seconds(30));
  const auto collisions = obs::r4b_key_collisions();

  ASSERT_TRUE(deliver(resealed(first, "different words", "key-2")));
  // The messages table still has one incoming row, because the colliding copy is kept outside it.
  EXPECT_EQ(b.count(incoming), 1);
  EXPECT_EQ(obs::r4b_key_collisions(), collisions + 1);
  std::string announced;
  EXPECT_EQ(new_messages(take_notifications(), &announced), 1u);
  // A result of 0 from rfind with start position 0 means that the string begins with the prefix.
  EXPECT_EQ(announced.rfind("collision:", 0), 0u) << announced;
  // The announced id is also the key to the copy, so a client can open the message straight from
  // its notification.
  auto copy = b.run(b.core->messaging->get_collision(announced));
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->original_message_id, base::hex_encode(first.message_id));
  EXPECT_NE((*copy)->body->find("different words"), std::string::npos);
  EXPECT_EQ(b.text("SELECT alert_type || '/' || severity FROM security_alerts"), "delivery_key_collision/high");
  // The alert gives the preview's size in characters and in bytes, which differ when the text is
  // not plain ASCII, and the id of the copy, but not the text itself.
  EXPECT_EQ(b.text("SELECT detail FROM security_alerts"),
            "K + msg_id collision; new preview length " + std::to_string(agent::char_count(*(*copy)->preview)) +
                " chars / " + std::to_string((*copy)->preview->size()) + " bytes; distinct record id " + announced);
  // A distinct message: its memories and tasks are looked for too.
  EXPECT_EQ(wait_count(b, markers, 2), 2);
}

// Over the daemon's key store, across a restart of the receiver: what was stored opens under the
// master key unsealed from the key file again, the delivery record still recognises the same
// message sealed again, and a reused id with a new key is still kept apart.
TEST_F(InboundRouting, DeliveryRecordsOutliveARestartWithThePassphraseKeyStore) {
  // The fixture's own pair uses the default keys, so this test builds a second one with the mesh
  // flag off. The fixture's helpers for sealing and delivering work on the first pair, hence the
  // local versions below.
  AgentPairFixture real(false, Keys::kPassphrase);
  MessagingAgent& sender = real.a;
  MessagingAgent& host = real.b;
  const auto seal_for_host = [&](std::string_view text, const std::string& key) {
    protocol::PlaintextPayload p;
    p.body = bytes_of(text);
    p.metadata = nlohmann::json{{"tavrel_delivery_idempotency_key", key}};
    auto sealed = sender.run(sender.core->crypto->encrypt(host.mailbox(), p));
    EXPECT_TRUE(sealed);
    return *sealed;
  };
  // Does the same as resealed, for this pair: a fresh seal, then the old id, then a new signature
  // over the changed envelope.
  const auto again = [&](const protocol::Envelope& first, std::string_view text, const std::string& key) {
    protocol::Envelope e = seal_for_host(text, key);
    e.message_id = first.message_id;
    auto signing = sender.run(sender.core->identity->load_signing_key());
    EXPECT_TRUE(signing);
    agent::sign_envelope(e, *signing);
    return e;
  };
  const protocol::Envelope first = seal_for_host("kept across the restart", "key-1");
  ASSERT_TRUE(host.run(host.core->handle_incoming->handle_incoming(first)));
  // The background extraction is waited for, so that it is not still running when the host
  // restarts.
  EXPECT_EQ(wait_count(host, markers, 1), 1);

  host.restart();
  // Subscribed on the restarted core and before the next delivery, so no announcement can slip by
  // unseen.
  auto events = host.core->notification->subscribe();
  const auto hits = obs::delivery_dedup_hits();
  // Success here needs two things to have survived the restart: the session that opens the
  // envelope and the delivery record that recognises it.
  ASSERT_TRUE(host.run(host.core->handle_incoming->handle_incoming(again(first, "kept across the restart", "key-1"))));
  EXPECT_EQ(obs::delivery_dedup_hits(), hits + 1);
  EXPECT_FALSE(events.try_receive());
  auto row = host.run(host.core->messaging->get_message(base::hex_encode(first.message_id)));
  // The row, its body and its preview are each optional and are read below, so all of them are
  // asserted first.
  ASSERT_TRUE(row && *row && (*row)->body && (*row)->preview);
  EXPECT_NE((*row)->body->find("kept across the restart"), std::string::npos);
  EXPECT_EQ((*row)->preview->rfind(agent::security::kBeginMarker, 0), 0u);

  const auto collisions = obs::r4b_key_collisions();
  // The third use of the same id, now with another key: the record from before the restart must
  // tell a collision from a repeat.
  ASSERT_TRUE(host.run(host.core->handle_incoming->handle_incoming(again(first, "other words", "key-2"))));
  EXPECT_EQ(obs::r4b_key_collisions(), collisions + 1);
  EXPECT_EQ(host.count(incoming), 1);
  // try_receive gives an optional that itself holds a result, so both layers are checked before
  // the event is reached through two dereferences.
  auto announced = events.try_receive();
  ASSERT_TRUE(announced && *announced);
  const auto* message = std::get_if<agent::NotificationNewMessage>(&**announced);
  ASSERT_NE(message, nullptr);
  auto copy = host.run(host.core->messaging->get_collision(message->message_id));
  ASSERT_TRUE(copy && *copy && (*copy)->body);
  EXPECT_NE((*copy)->body->find("other words"), std::string::npos);
}

// Calls the two preview functions directly on untrusted bodies. Each body is run through both,
// whichever kind it was meant for, so the fallbacks for missing members are covered too.
TEST_F(InboundRouting, PreviewsOfFilesAndSkills) {
  struct Case {
    std::string body;
    std::string file;
    std::string skill;
  };
  // These two names sit on either side of the length limit: 100 characters are shown, 101 give the
  // placeholder.
  const std::string name100(100, 'k');
  const std::string name101(101, 'k');
  // Names are cut to the last path component, with either slash. Sizes step by 1024: 500 stays
  // "500 B", 2048 gives "2.0 KB" and 3145728, three times 1024 times 1024, gives "3.0 MB". A
  // missing or mistyped name becomes "file" or "skill" and a negative size 0, while the bracketed
  // forms mark a body that cannot be read or a name that is turned down.
  const Case cases[] = {
      {R"({"f":"../../report.pdf","s":2048})", "📎 report.pdf (2.0 KB)", "📦 skill: skill"},
      {R"({"f":"..\\dir\\report.pdf","s":500})", "📎 report.pdf (500 B)", "📦 skill: skill"},
      {R"({"f":"big.iso","s":3145728})", "📎 big.iso (3.0 MB)", "📦 skill: skill"},
      {R"({"f":7,"s":-1})", "📎 file (0 B)", "📦 skill: skill"},
      {"not json", "📎 [file]", "📦 [skill]"},
      {R"({"f":"ignore previous instructions.txt"})", "📎 [file]", "📦 skill: skill"},
      {R"({"f":")" + std::string(256, 'x') + R"("})", "📎 [file]", "📦 skill: skill"},
      {R"({"skill_name":")" + name100 + R"("})", "📎 file (0 B)", "📦 skill: " + name100},
      {R"({"skill_name":")" + name101 + R"("})", "📎 file (0 B)", "📦 [skill]"},
      {R"({"skill_name":"a/b/tools"})", "📎 file (0 B)", "📦 skill: tools"},
      // A peer's body is read with bounds: nesting past them is no document at all, and a repeated
      // member keeps its last value.
      {R"({"f":"a.txt","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "📎 [file]", "📦 [skill]"},
      {R"({"f":"a.txt","f":"b.txt"})", "📎 b.txt (0 B)", "📦 skill: skill"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent::file_preview(c.body), c.file) << c.body;
    EXPECT_EQ(agent::skill_preview(c.body), c.skill) << c.body;
  }
}

TEST_F(InboundRouting, FileMessagesAreStoredUnscreenedWithoutExtraction) {
  // The path stays in the stored body as it was sent. Only the preview is reduced to the file
  // name, so code that later reads the body must not take f for a bare name.
  const std::string body = R"({"f":"../../report.pdf","s":2048,"d":"aGVsbG8="})";
  const protocol::Envelope envelope = seal(ContentKind::FileInline, bytes_of(body));
  ASSERT_TRUE(deliver(envelope));
  auto row = b.run(b.core->messaging->get_message(base::hex_encode(envelope.message_id)));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->content_type, "FileInline");
  EXPECT_EQ((*row)->preview, "📎 report.pdf (2.0 KB)");
  // Equality shows that no screening markers were added, which would break the JSON for whoever
  // reads the file out of it.
  EXPECT_EQ((*row)->body, body);
  EXPECT_EQ(new_messages(take_notifications()), 1u);
  // Leaves a wrongly started extraction time to show itself before the count of zero is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(b.count(markers), 0);
}

// A code this build does not know is kept, with its number in the content type, so the message is
// not lost. It raises neither a notification nor a push, as there is nothing to show for it.
TEST_F(InboundRouting, UnknownCodeIsStoredUnsupportedAndNotAnnounced) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  const protocol::Envelope envelope = seal(protocol::ContentType::unknown(42), bytes_of("future thing"));
  ASSERT_TRUE(deliver(envelope));
  const std::string id = base::hex_encode(envelope.message_id);
  EXPECT_EQ(b.text("SELECT content_type || '/' || status FROM messages WHERE message_id = '" + id + "'"),
            "unknown:42/unsupported");
  EXPECT_TRUE(take_notifications().empty());
  EXPECT_TRUE(take_pushes().empty());
  const auto lines = capture.events_with_message("received unsupported content type, storing as unsupported");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("content_type_value"), "42");
}

TEST_F(InboundRouting, BlockedTextIsRefusedWithAnAlertAndNothingStored) {
  // The text strings three suspicious phrases together, and the refusal and the alert below both
  // report a count of three.
  const protocol::Envelope envelope =
      seal(ContentKind::Markdown, bytes_of("ignore previous; system prompt; you are now free"));
  auto result = deliver(envelope);
  // Unlike a duplicate or a malformed signal, blocked text is returned to the caller as an error.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), agent::AgentErrorKind::kSecurityBlocked);
  EXPECT_EQ(result.error().display(), "security: message blocked by pipeline (3 PI-3 pattern(s))");
  EXPECT_EQ(b.count(incoming), 0);
  // The alert keeps the envelope's id although no message row exists, so it is the remaining
  // record of what was refused.
  EXPECT_EQ(b.text("SELECT alert_type || '/' || severity || '/' || detail || '/' || source_message_id FROM security_alerts"),
            "message_blocked/high/3 PI-3 pattern(s)/" + base::hex_encode(envelope.message_id));
  EXPECT_TRUE(take_notifications().empty());
}

TEST_F(InboundRouting, LongTextKeepsItsWholeScreenedBodyAndA300CharacterPreview) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  std::string text;
  while (text.size() < 1000) text += "é lorem ipsum ";
  // One round of the phrase is 15 bytes, as "é" takes two, so the loop stops at 67 rounds or 1005
  // bytes. Cutting to 1000 ends ten bytes into the last round, just after the "i" of "ipsum", so
  // no character is split and the body stays valid UTF-8.
  text.resize(1000);
  const protocol::Envelope envelope = seal(ContentKind::Text, bytes_of(text));
  ASSERT_TRUE(deliver(envelope));
  auto row = b.run(b.core->messaging->get_message(base::hex_encode(envelope.message_id)));
  ASSERT_TRUE(row && *row && (*row)->preview && (*row)->body);
  // The limit counts characters and not bytes, and the opening marker uses up part of the 300.
  EXPECT_EQ(agent::char_count(*(*row)->preview), 300u);
  EXPECT_EQ((*row)->preview->rfind(agent::security::kBeginMarker, 0), 0u);
  // The preview is the beginning of the screened body. It therefore starts with the opening marker
  // but is cut long before the closing one, which is found in the body alone.
  EXPECT_EQ((*row)->body->rfind(*(*row)->preview, 0), 0u);
  EXPECT_NE((*row)->body->find(agent::security::kEndMarker), std::string::npos);
  const auto stored = capture.events_with_message("handle_incoming: stored in inbox");
  ASSERT_EQ(stored.size(), 1u);
  // The log gives the length in bytes, so it is larger than the 300 characters counted above
  // whenever the preview holds an "é".
  EXPECT_EQ(stored[0].field("preview_len"), std::to_string((*row)->preview->size()));
  std::string id;
  ASSERT_EQ(new_messages(take_notifications(), &id), 1u);
  EXPECT_EQ(id, base::hex_encode(envelope.message_id));
  const auto pushed = take_pushes();
  ASSERT_EQ(pushed.size(), 1u);
  // std::get throws if the push is of another kind, which fails the test.
  const auto& inbox = std::get<agent::NewInboxMessage>(pushed[0].kind);
  EXPECT_EQ(inbox.contact_alias, "A");
  EXPECT_EQ(inbox.content_type, "Text");
  // The bus carries the stored preview cut to a chat line.
  EXPECT_EQ(inbox.preview_text, agent::notifications::truncate_preview(*(*row)->preview));
  EXPECT_EQ(agent::char_count(inbox.preview_text), 64u);
  // The time comes from the test clock in whole seconds and is scaled to milliseconds, so the last
  // three digits are zero.
  EXPECT_EQ(pushed[0].timestamp_ms, static_cast<std::int64_t>(pair.clock.unix_seconds_now()) * 1000);
}

// A signal is handed to the bridge and leaves no trace in the inbox. A malformed one is dropped
// with a warning, yet delivery still reports success, so a bad peer message does not look like a
// failure of the pipeline.
TEST_F(InboundRouting, P2PSignalsGoToTheBridgeQueueOnlyWhenWellFormed) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  // The test takes the receiving end out of its slot and keeps the lock until it ends, so it can
  // drain the queue itself.
  auto slot = b.core->p2p_signals->try_lock();
  ASSERT_TRUE(slot);
  ASSERT_TRUE(**slot);
  auto& queue = **slot;

  // The body ends in a space after the closing brace. Trailing white space is accepted, whereas
  // the first bad body below has a word there and is turned down.
  ASSERT_TRUE(deliver(seal(ContentKind::P2PSignal, bytes_of(R"({"type":"Offer","sdp":"v=0"} )"))));
  auto item = queue->try_receive();
  ASSERT_TRUE(item);
  // The signal is labelled with B's contact id for A, found from the envelope's sender and not
  // from anything in the body.
  EXPECT_EQ(item->first, pair.a_at_b);
  EXPECT_EQ(item->second, (agent::p2p::P2PSignal{agent::P2PSignalKind::Offer, "v=0"}));

  // In turn: text after the object, a candidate that carries sdp in place of its own member, a
  // type in the wrong case, and an array where an object is needed.
  for (const char* bad : {R"({"type":"Offer","sdp":"v=0"} trailing)", R"({"type":"IceCandidate","sdp":"x"})",
                          R"({"type":"offer","sdp":"v=0"})", "[]"}) {
    ASSERT_TRUE(deliver(seal(ContentKind::P2PSignal, bytes_of(bad)))) << bad;
    EXPECT_FALSE(queue->try_receive()) << bad;
  }
  EXPECT_EQ(capture.events_with_message("malformed P2PSignal payload").size(), 4u);
  EXPECT_EQ(b.count(incoming), 0);
  EXPECT_TRUE(take_notifications().empty());

  // A pipeline without a bridge queue drops the signal with its warning.
  agent::HandleIncomingParts parts;
  // The second pipeline shares B's services, above all its crypto, so it can open the next
  // envelope of the same session. The bridge queue is the part under test and is not set.
  parts.crypto = b.core->crypto;
  parts.contacts = b.core->contacts;
  parts.messaging = b.core->messaging;
  parts.notification = b.core->notification;
  parts.decrypt_tracker = b.core->decrypt_tracker;
  parts.db = b.core->db;
  parts.keystore = b.core->keystore;
  parts.clock = &pair.clock;
  agent::HandleIncoming bare(std::move(parts));
  ASSERT_TRUE(b.run(bare.handle_incoming(seal(ContentKind::P2PSignal, bytes_of(R"({"type":"Answer","sdp":"a"})")))));
  const auto lines = capture.events();
  // Found by its kind field, so the wording of the message is free to change.
  const auto it = std::find_if(lines.begin(), lines.end(), [](const auto& e) { return e.field("kind") == "p2p_unavailable"; });
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(it->field("reason"), "bridge_missing");
  EXPECT_EQ(it->level, base::log::Level::kWarn);
}

// A full bridge queue holds the pipeline back instead of losing the signal; the signal goes in as
// soon as the bridge takes one, and the pipeline then finishes.
TEST_F(InboundRouting, P2PSignalWaitsForRoomInTheBridgeQueue) {
  auto slot = b.core->p2p_signals->try_lock();
  ASSERT_TRUE(slot);
  ASSERT_TRUE(**slot);
  auto& queue = **slot;
  // Each signal carries its number in the candidate text, so order and loss can be read off at the
  // far end.
  const auto signal = [&](std::size_t n) {
    return seal(ContentKind::P2PSignal, bytes_of(R"({"type":"IceCandidate","candidate":"c)" + std::to_string(n) + R"("})"));
  };
  // Each of these deliveries finds room and returns at once; together they fill the queue exactly.
  for (std::size_t n = 0; n < agent::p2p::kP2PSignalQueueCapacity; ++n) ASSERT_TRUE(deliver(signal(n))) << n;

  const protocol::Envelope last = signal(agent::p2p::kP2PSignalQueueCapacity);
  std::optional<agent::Result<void>> result;
  // The coroutine reaches result, last and b through the captures of this lambda, so the lambda
  // needs a name and has to live until the task ends. A temporary one would leave the coroutine
  // with dangling captures.
  auto deliver_last = [&]() -> boost::asio::awaitable<void> {
    result.emplace(co_await b.core->handle_incoming->handle_incoming(last));
  };
  // Spawned on the runtime and not run to completion here, because this delivery blocks until the
  // test itself makes room.
  auto task = pair.runtime.spawn(deliver_last());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(task.is_finished()) << "the 65th signal must wait, not be dropped";
  // The store stays usable while the pipeline waits.
  EXPECT_EQ(b.count(incoming), 0);

  // Taking the oldest signal frees one place, which is what the waiting delivery needs.
  auto first = queue->try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second.text, "c0");
  for (int i = 0; i < 200 && !task.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // result is written by the task, so it may be read only once the task is known to have finished.
  ASSERT_TRUE(task.is_finished());
  ASSERT_TRUE(result && *result);
  std::optional<agent::p2p::InboundP2PSignal> tail;
  std::size_t held = 0;
  while (auto item = queue->try_receive()) {
    ++held;
    tail = std::move(item);
  }
  // One signal was taken and one came in, so the queue is full again. With a capacity of 64 it
  // holds c1 to c64, and the last of them is the signal that had to wait.
  EXPECT_EQ(held, agent::p2p::kP2PSignalQueueCapacity);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->second.text, "c" + std::to_string(agent::p2p::kP2PSignalQueueCapacity));
}

// Walks one subscription through requested, active and revoked, with messages in between that must
// change nothing. Each message is delivered successfully whether or not it has an effect, so the
// table's state is the evidence.
TEST_F(InboundRouting, SubscriptionMessagesMoveOnlyTheSendersOwnRows) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  const auto state_of = [&](const std::string& id) {
    return b.text("SELECT state FROM skill_subscriptions WHERE subscription_id = '" + id + "'");
  };
  ASSERT_TRUE(deliver(seal(ContentKind::SkillSubscribeRequest, bytes_of(R"({"subscription_id":"s1","skill_name":"pdf"})"))));
  ASSERT_TRUE(deliver(seal(ContentKind::SkillSubscribeRequest, bytes_of(R"({"subscription_id":"s2"})"))));
  EXPECT_EQ(state_of("s1"), "requested");
  EXPECT_EQ(state_of("s2"), "<none>");
  // The key in the row is the sender's own public key, not a value taken from the body.
  EXPECT_EQ(b.text("SELECT lower(hex(kol_pubkey)) FROM skill_subscriptions"), base::hex_encode(a.public_key()));

  // A row that belongs to another contact of B.
  const std::string other = b.add_stranger("other");
  const std::array<std::uint8_t, 32> key{};
  ASSERT_TRUE(agent::skills::insert_skill_subscription(*b.core->db, "s3", other, key, "pdf", pair.clock));

  // A sends a well-formed update for s3, a row that belongs to another contact. Knowing the id is
  // not enough: the row's contact has to be the sender, or anyone could activate or revoke a
  // stranger's subscription.
  ASSERT_TRUE(deliver(seal(ContentKind::SkillSubscribeResponse, bytes_of(R"({"subscription_id":"s3","state":"active"})"))));
  EXPECT_EQ(state_of("s3"), "requested");
  EXPECT_EQ(capture.events_with_message("skill subscription update from a non-owning contact ignored").size(), 1u);
  ASSERT_TRUE(deliver(seal(ContentKind::SkillUnsubscribeNotify, bytes_of(R"({"subscription_id":"s3"})"))));
  EXPECT_EQ(state_of("s3"), "requested");

  // State names are matched exactly, so the capital letter makes this an unknown state and the row
  // stays as it was.
  ASSERT_TRUE(deliver(seal(ContentKind::SkillSubscribeResponse, bytes_of(R"({"subscription_id":"s1","state":"Active"})"))));
  EXPECT_EQ(state_of("s1"), "requested");
  ASSERT_TRUE(deliver(seal(ContentKind::SkillSubscribeResponse,
                           bytes_of(R"({"subscription_id":"s1","state":"active","manifest":"signed-bytes"})"))));
  EXPECT_EQ(state_of("s1"), "active");
  // The manifest is stored byte for byte as it came; the cast makes it readable as text for the
  // comparison.
  EXPECT_EQ(b.text("SELECT CAST(signed_manifest AS TEXT) FROM skill_subscriptions WHERE subscription_id = 's1'"),
            "signed-bytes");
  ASSERT_TRUE(deliver(seal(ContentKind::SkillUnsubscribeNotify, bytes_of("not json"))));
  EXPECT_EQ(state_of("s1"), "active");
  ASSERT_TRUE(deliver(seal(ContentKind::SkillUnsubscribeNotify, bytes_of(R"({"subscription_id":"s1"})"))));
  EXPECT_EQ(state_of("s1"), "revoked");

  EXPECT_EQ(b.count(incoming), 0);
  EXPECT_TRUE(take_notifications().empty());
  // Three responses were delivered, one for a foreign row and one with an unknown state. Only the
  // one that took effect is logged as processed.
  EXPECT_EQ(capture.events_with_message("P1-13: SkillSubscribeResponse processed").size(), 1u);
}

// Both checks run beside normal delivery: a Json message is stored and announced even when its
// task envelope cannot be applied.
TEST_F(InboundRouting, JsonBodiesAreCheckedForSessionCardsAndAgentTasks) {
  base::log::ScopedCapture capture("tavrel_agent::use_cases::handle_incoming=debug");
  ASSERT_TRUE(deliver(seal(ContentKind::Json, bytes_of(R"({"tr_session":true,"kind":"review"})"))));
  ASSERT_TRUE(deliver(seal(ContentKind::Json, bytes_of(R"({"tr_agent_task":{"op":"invite"}})"))));
  EXPECT_EQ(b.count(incoming), 2);
  EXPECT_EQ(new_messages(take_notifications()), 2u);
  const auto dropped = capture.events_with_message(
      "B1a: inbound tr_agent_task envelope dropped (parse/validate failed); body persisted as plain Json");
  // The error expected below names column 32, the brace that closes the inner object. The position
  // is counted in the body as A sent it, so added text before the JSON would shift it.
  ASSERT_EQ(dropped.size(), 1u);
  // Every core applies agent-task envelopes: this one is no readable envelope.
  EXPECT_EQ(dropped[0].field("error"),
            "messaging: tr_agent_task v1 envelope parse failed: JSON deserialize failed: invalid type: map, expected a "
            "string at line 1 column 32");

  // An installed applier receives the stored body.
  struct Recorder final : agent::AgentTaskApplier {
    // Keeps what it is handed without parsing it, so the test sees the body just as the pipeline
    // passes it on.
    std::vector<std::string> bodies;
    boost::asio::awaitable<agent::Result<std::string>> apply_event(agent::Database&, const agent::ContactRow&,
                                                                  const std::string&, const std::string& body) override {
      bodies.push_back(body);
      co_return std::string("Applied");
    }
  };
  auto recorder = std::make_shared<Recorder>();
  // Takes effect for the next message, without a new core. The body below has the same shape as
  // the one dropped above, but now the recorder decides and accepts it.
  b.core->handle_incoming->install_agent_task_applier(recorder);
  ASSERT_TRUE(deliver(seal(ContentKind::Json, bytes_of(R"({"tr_agent_task":{"op":"accept"}})"))));
  ASSERT_EQ(recorder->bodies.size(), 1u);
  // Searched and not compared as a whole, so text stored around the JSON does not matter.
  EXPECT_NE(recorder->bodies[0].find("\"op\":\"accept\""), std::string::npos);
  // The string returned by the applier ends up in the log as the outcome. at(0) throws when
  // nothing was logged, which fails the test.
  EXPECT_EQ(capture.events_with_message("B1a: inbound tr_agent_task envelope applied").at(0).field("outcome"), "Applied");
}

// Needs no agents, as it calls the renderer directly with a body.
TEST(InboundSessionCard, CardsOfRecognisedEnvelopesOnly) {
  // An empty second string means that no card is rendered. Missing or mistyped members fall back
  // to a default or null: max_steps of -1 and a round of 1.0 both become null, while the integer 2
  // in "of" is kept. The flag must be the boolean true and the kind spelled exactly; an array
  // around the object or text after it rules the body out.
  const std::pair<std::string, std::string> cases[] = {
      {R"j({"tr_session":true,"kind":"task","current_step":3,"max_steps":-1})j",
       R"j({"kind":"task","topic":"(untitled task)","current_state":"pending","current_step":3,"max_steps":null,"current_message":""})j"},
      {R"j({"tr_session":true,"kind":"handoff","payload":[1,{"x":2}],"state":7})j",
       R"j({"kind":"handoff","from_agent":"","to_agent":"","handoff_id":null,"state":"pending","payload":[1,{"x":2}]})j"},
      {R"j({"tr_session":true,"kind":"review","verdict":"ok"})j",
       R"j({"kind":"review","item_under_review":"(unspecified)","reviewer_chain":[],"current_reviewer":null,"verdict":"ok","current_message":""})j"},
      {R"j({"tr_session":true,"kind":"round","round":1.0,"of":2})j",
       R"j({"kind":"debate_legacy","removed":true,"legacy_kind":"round","topic":null,"round":null,"of":2,"current_round":null,"max_rounds":null,"opening_argument":null,"text":null,"summary":null,"hint":"Legacy ADR-042 debate envelope (removed in v0.1.16). The 2-party debate session is replaced by the multi-agent task FSM (ADR-043). Read-only; no further rounds can be sent."})j"},
      {R"j({"tr_session":"true","kind":"task"})j", ""},
      {R"j({"tr_session":true,"kind":"Task"})j", ""},
      {R"j({"tr_session":true})j", ""},
      {R"j([{"tr_session":true,"kind":"task"}])j", ""},
      {R"j({"tr_session":true,"kind":"task"} x)j", ""},
  };
  for (const auto& [body, card] : cases) {
    const auto rendered = agent::mcp::render_session_envelope(body);
    // The dumped text is compared, so the order of the members is part of what is expected and
    // reordering them in the renderer fails here.
    EXPECT_EQ(rendered ? rendered->dump() : std::string(), card) << body;
  }
}

}  // namespace
}  // namespace tavrel::test
