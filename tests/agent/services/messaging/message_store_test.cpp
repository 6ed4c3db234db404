// The message store against a real encrypted agent.db: outbox caps, sealing at rest, marks,
// incoming storage with feedback tickets, readers and search.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/services/sealed_blob.hpp"
#include "base/log/capture.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {
namespace {

using agent::AgentErrorKind;

// Ids are random, so they cannot be relied on to sort in creation order. Tests that depend on id
// order write literal ids such as "m1" or "a-000" instead.
protocol::MessageId new_id() {
  protocol::MessageId id{};
  randombytes_buf(id.data(), id.size());
  return id;
}

// Everything but the id is fixed, so two calls with the same id build equal envelopes.
// QueueingWritesBothRowsAndHonoursStrict compares a decoded envelope with a freshly built one on
// that basis.
protocol::Envelope envelope_with(const protocol::MessageId& id) {
  protocol::Envelope e;
  e.protocol_version = 3;
  e.message_id = id;
  e.ciphertext = {1, 2, 3};
  return e;
}

// Member order matters, because C++ initialises members in the order they are declared: the agent
// takes the clock and runtime, the contact is added through the agent, and the store is reached
// through the agent's core. Moving one above what it uses would read an object that is not built
// yet.
class MessageStore : public ::testing::Test {
 protected:
  base::ManualClock clock;
  base::Runtime runtime{2};
  MessagingAgent agent{clock, runtime};
  std::string contact = agent.add_stranger();
  // A reference into the object owned by agent.core, so it would dangle if a test reset that core.
  // The restart test therefore builds a MessagingAgent of its own and reaches messaging through
  // its core each time.
  agent::MessagingService& store = *agent.core->messaging;

  // `rows` outbox rows of `bytes_each` bytes, all for one stored message.
  void fill_outbox(std::int64_t rows, std::int64_t bytes_each) {
    // Each call makes its own parent message with a new id. A failed ASSERT below returns from
    // this helper alone: the test is marked as failed, but its caller carries on with the next
    // statement.
    const std::string mid = base::hex_encode(new_id());
    ASSERT_TRUE(agent.core->db->execute(
        "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
        "VALUES (?1, ?2, 'outgoing', 'Text', 'sending', 0)",
        {mid, contact}));
    // The recursion yields 1 before it tests its bound, then adds i + 1 while i < rows, so 999
    // gives 'fill-1' to 'fill-999'. Passing 0 would still insert one row. zeroblob gives each row
    // its size inside SQLite, so a 100 MB case needs no buffer of that size here.
    ASSERT_TRUE(agent.core->db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, next_retry_at, max_retries, created_at, "
        "relay_drain_allowed) SELECT 'fill-' || i, ?2, zeroblob(?3), 0, 0, 100, 0, 1 FROM n",
        {rows, mid, bytes_each}));
  }
};

// Both caps are checked against what the outbox already holds, not against the total after the
// insert. With 999 rows the new one becomes the 1000th and is accepted; with 1000 it is refused.
// Likewise 104,857,599 stored bytes still let an envelope in, although that envelope takes the
// total past the limit.
TEST_F(MessageStore, OutboxCapsCountFirstAndWriteNothingOnRefusal) {
  const std::string items = "messaging: outbox full: 1000 items (limit 1000). Messages will be sent when earlier "
                            "entries are delivered.";
  // An MB here is 1,048,576 bytes: 104,857,600 is exactly 100 of them, and 2 x 78,643,200 =
  // 157,286,400 is exactly 150. The last case holds 1000 x 157,287 = 157,287,000 bytes and so
  // breaks both caps, which shows that the item count is reported first.
  struct Case {
    std::int64_t rows, bytes_each;
    std::string error;  // empty: queued
  } cases[] = {
      {999, 1, ""},
      {1000, 1, items},
      {1, 104'857'599, ""},
      {1, 104'857'600,
       "messaging: outbox full: 100MB (limit 100MB). Messages will be sent when earlier entries are delivered."},
      {2, 78'643'200,
       "messaging: outbox full: 150MB (limit 100MB). Messages will be sent when earlier entries are delivered."},
      {1000, 157'287, items},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} rows of {} bytes", c.rows, c.bytes_each));
    // fill_outbox numbers its rows from 'fill-1' on every call, and the caps count whatever is in
    // the table, so each case has to start from an empty outbox.
    ASSERT_TRUE(agent.core->db->execute("DELETE FROM outbox"));
    fill_outbox(c.rows, c.bytes_each);
    const auto id = new_id();
    auto queued = agent.run(store.queue_outgoing(contact, envelope_with(id), "Text", std::string("hi")));
    // Counted by this case's id, because the messages table is not emptied between cases and also
    // holds the parent rows made by fill_outbox.
    const auto stored = agent.count("SELECT COUNT(*) FROM messages WHERE message_id = '" + base::hex_encode(id) + "'");
    if (c.error.empty()) {
      EXPECT_TRUE(queued);
      EXPECT_EQ(stored, 1);
      EXPECT_EQ(agent.count("SELECT COUNT(*) FROM outbox"), c.rows + 1);
    } else {
      ASSERT_FALSE(queued);
      EXPECT_EQ(queued.error().display(), c.error);
      // A refusal must leave neither half behind: a message row without its outbox row would look
      // queued but have nothing to send.
      EXPECT_EQ(stored, 0);
      EXPECT_EQ(agent.count("SELECT COUNT(*) FROM outbox"), c.rows);
    }
  }
}

TEST_F(MessageStore, QueueingWritesBothRowsAndHonoursStrict) {
  const auto loose = new_id(), strict = new_id();
  // The plain call leaves relay draining allowed, and the constrained call below passes true to
  // forbid it. The flag is stored inverted, so strict true becomes relay_drain_allowed 0.
  ASSERT_TRUE(agent.run(store.queue_outgoing(contact, envelope_with(loose), "Text", std::nullopt)));
  ASSERT_TRUE(agent.run(store.queue_outgoing_with_constraint(contact, envelope_with(strict), "Text",
                                                             std::string("x"), true)));
  // SQLite renders the IS NULL test as 1 or 0, so "1/1" reads as relay draining allowed and no
  // body stored. A message queued without a body keeps NULL and not a sealed empty string.
  EXPECT_EQ(agent.text("SELECT relay_drain_allowed || '/' || (plaintext_body_encrypted IS NULL) FROM outbox JOIN "
                       "messages USING (message_id) WHERE message_id = '" + base::hex_encode(loose) + "'"),
            "1/1");
  // The length 41 is the 40 bytes that sealing adds plus the one byte of "x". Seeing the sealed
  // length in the column shows that the body was not written as plain text.
  EXPECT_EQ(agent.text("SELECT relay_drain_allowed || '/' || LENGTH(plaintext_body_encrypted) FROM outbox JOIN "
                       "messages USING (message_id) WHERE message_id = '" + base::hex_encode(strict) + "'"),
            "0/41");
  auto entry = agent.run(store.get_outbox_entry(base::hex_encode(loose)));
  // Two layers are tested: the outer value says the lookup did not fail, the inner one that an
  // entry was found. Both must hold before the double dereference below.
  ASSERT_TRUE(entry && *entry);
  auto decoded = protocol::decode_envelope((*entry)->envelope_blob);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, envelope_with(loose));
}

// Sealing adds a fixed 40 bytes, so an empty text gives a blob of exactly that size and opens to
// an empty text again. One byte less is reported as a decryption failure and is not read out of
// bounds.
TEST_F(MessageStore, SealingLayoutAndPreviewFallbacks) {
  auto sealed = agent::seal_with_purpose(*agent.keystore, "", agent::kPurposeBody);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 40u);
  EXPECT_EQ(*agent::open_with_purpose(*agent.keystore, *sealed, agent::kPurposeBody), "");
  const std::vector<std::uint8_t> short_blob(sealed->begin(), sealed->end() - 1);
  EXPECT_EQ(agent::open_with_purpose(*agent.keystore, short_blob, agent::kPurposeBody).error().kind(),
            AgentErrorKind::kDecryptionFailed);

  // Installed before the previews are opened, since the two fallbacks are told apart by the
  // warning each one logs as well as by the text returned.
  base::log::ScopedCapture capture("tavrel_agent=warn");
  // A body blob does not open as a preview; its random bytes are no text either.
  std::vector<std::uint8_t> body_blob;
  // A preview that does not open but is valid UTF-8 is taken for legacy text and returned as it
  // stands. Sealed bytes could by chance be valid UTF-8 and take that path, so sealing is repeated
  // until they are not; without the loop the test would fail now and then.
  do {
    body_blob = *agent::seal_with_purpose(*agent.keystore, "secret", agent::kPurposeBody);
  } while (base::is_valid_utf8(body_blob));
  EXPECT_EQ(agent::open_preview(*agent.keystore, body_blob), "[preview unavailable]");
  EXPECT_EQ(capture.events_with_message("preview decryption failed and not valid UTF-8").size(), 1u);
  const std::string legacy = "plain old preview";
  EXPECT_EQ(agent::open_preview(*agent.keystore, std::vector<std::uint8_t>(legacy.begin(), legacy.end())), legacy);
  EXPECT_EQ(capture.events_with_message("preview stored as legacy plaintext TEXT — run v3 migration").size(), 1u);
}

// Only mark_sent looks at the current status: it moves 'sending' to 'sent' and leaves 'delivered'
// and 'failed' alone, so a late sent mark cannot undo a final state. The other two marks overwrite
// what they find, even 'failed' to 'delivered' or 'read' to 'failed'.
TEST_F(MessageStore, MarksOnlyGuardSent) {
  struct Case {
    std::string from;
    std::string mark;
    std::string expected;
  } cases[] = {
      {"sending", "sent", "sent"},      {"delivered", "sent", "delivered"}, {"failed", "sent", "failed"},
      {"failed", "delivered", "delivered"}, {"read", "failed", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " then " + c.mark);
    const auto id = new_id();
    const std::string hex = base::hex_encode(id);
    ASSERT_TRUE(agent.run(store.queue_outgoing(contact, envelope_with(id), "Text", std::nullopt)));
    // The starting status is written straight to the table, which leaves the outbox row from
    // queueing in place. The outbox check below therefore measures the effect of the mark alone.
    ASSERT_TRUE(agent.core->db->execute("UPDATE messages SET status = ?1 WHERE message_id = ?2", {c.from, hex}));
    agent::Result<void> r = {};
    if (c.mark == "sent") r = agent.run(store.mark_sent(id));
    if (c.mark == "delivered") r = agent.run(store.mark_delivered(id));
    if (c.mark == "failed") r = agent.run(store.mark_failed(id));
    ASSERT_TRUE(r);
    EXPECT_EQ(agent.text("SELECT status FROM messages WHERE message_id = '" + hex + "'"), c.expected);
    // Delivered and failed end the sending, so the queued row goes with them. A sent mark keeps
    // it, also when the guard left the status unchanged.
    const bool row_gone = c.mark == "delivered" || c.mark == "failed";
    EXPECT_EQ(agent.count("SELECT COUNT(*) FROM outbox WHERE message_id = '" + hex + "'"), row_gone ? 0 : 1);
  }
  // Unknown ids succeed and change nothing.
  EXPECT_TRUE(agent.run(store.mark_failed(new_id())));
}

// Only an incoming 'received' row is marked read: an outgoing row keeps its delivery state and an
// 'unsupported' row the status its notice comes from.
TEST_F(MessageStore, MarkReadWritesOnlyUnreadIncomingRows) {
  using agent::MarkReadOutcome;
  // An 'unsupported' row reports kAlreadyRead although its status is not 'read': the outcome means
  // there was nothing to mark, so callers must not infer the stored status from it.
  struct Case {
    std::string direction, from;
    MarkReadOutcome outcome;
    std::string expected;
  } cases[] = {
      {"incoming", "received", MarkReadOutcome::kMarked, "read"},
      {"incoming", "read", MarkReadOutcome::kAlreadyRead, "read"},
      {"incoming", "unsupported", MarkReadOutcome::kAlreadyRead, "unsupported"},
      {"outgoing", "delivered", MarkReadOutcome::kNotIncoming, "delivered"},
      {"outgoing", "sending", MarkReadOutcome::kNotIncoming, "sending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direction + " " + c.from);
    const std::string hex = base::hex_encode(new_id());
    ASSERT_TRUE(agent.core->db->execute(
        "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
        "VALUES (?1, ?2, ?3, 'Text', ?4, 0)",
        {hex, contact, c.direction, c.from}));
    auto marked = agent.run(store.mark_read(hex));
    ASSERT_TRUE(marked);
    EXPECT_EQ(*marked, c.outcome);
    EXPECT_EQ(agent.text("SELECT status FROM messages WHERE message_id = '" + hex + "'"), c.expected);
  }
  // An id without a row is an ordinary outcome and not an error, so the result can be dereferenced
  // here.
  EXPECT_EQ(*agent.run(store.mark_read(base::hex_encode(new_id()))), MarkReadOutcome::kNotFound);
  // A failing write is the store's error.
  const std::string hex = base::hex_encode(new_id());
  ASSERT_TRUE(agent.core->db->execute(
      "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
      "VALUES (?1, ?2, 'incoming', 'Text', 'received', 0)",
      {hex, contact}));
  // Created after the table of cases has run, because it blocks every later status update on
  // messages. RAISE(ABORT) makes the UPDATE fail with the given text, which must still be readable
  // in the error the caller gets.
  ASSERT_TRUE(agent.core->db->execute("CREATE TRIGGER no_read BEFORE UPDATE OF status ON messages BEGIN "
                                      "SELECT RAISE(ABORT, 'read marks refused'); END"));
  auto refused = agent.run(store.mark_read(hex));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("read marks refused"), std::string::npos);
}

// Marking a list gives each id the outcome mark_read would, in order; one id's failing write is
// that id's error and the ids after it are still marked.
TEST_F(MessageStore, MarkReadEachDecidesEveryIdOnItsOwn) {
  using agent::MarkReadOutcome;
  // Uses EXPECT_TRUE because the lambda returns a value: the ASSERT macros contain a plain return
  // and compile only in functions returning void.
  const auto insert = [&](const std::string& direction, const std::string& status) {
    const std::string hex = base::hex_encode(new_id());
    EXPECT_TRUE(agent.core->db->execute(
        "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
        "VALUES (?1, ?2, ?3, 'Text', ?4, 0)",
        {hex, contact, direction, status}));
    return hex;
  };
  const std::string unread = insert("incoming", "received");
  const std::string refused = insert("incoming", "received");
  const std::string read = insert("incoming", "read");
  const std::string sent = insert("outgoing", "delivered");
  const std::string after = insert("incoming", "received");
  // The WHEN clause limits the failure to one row, so the other ids in the list can still be
  // updated. The id is joined into the text because SQLite does not accept bound parameters inside
  // a trigger.
  ASSERT_TRUE(agent.core->db->execute("CREATE TRIGGER no_read BEFORE UPDATE OF status ON messages WHEN OLD.message_id = '" +
                                      refused + "' BEGIN SELECT RAISE(ABORT, 'read marks refused'); END"));
  // The order carries the test. The refused id stands second, so the marks after it show that the
  // work went on. The first id comes again at the end and must give kAlreadyRead, which shows that
  // its earlier mark is already visible within the same call.
  const std::vector<std::string> ids = {unread, refused, read, sent, base::hex_encode(new_id()), after, unread};
  const auto outcomes = agent.run(store.mark_read_each(ids));
  // Fatal, because outcomes are matched to ids by position and the lines below index into the
  // vector.
  ASSERT_EQ(outcomes.size(), ids.size());
  ASSERT_FALSE(outcomes[1]);
  EXPECT_NE(outcomes[1].error().display().find("read marks refused"), std::string::npos);
  // The nullopt stands for the refused id, whose slot holds an error and has been checked above;
  // the loop skips it and does not dereference it.
  const std::optional<MarkReadOutcome> expected[] = {MarkReadOutcome::kMarked,     std::nullopt,
                                                     MarkReadOutcome::kAlreadyRead, MarkReadOutcome::kNotIncoming,
                                                     MarkReadOutcome::kNotFound,    MarkReadOutcome::kMarked,
                                                     MarkReadOutcome::kAlreadyRead};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!expected[i]) continue;
    SCOPED_TRACE(i);
    ASSERT_TRUE(outcomes[i]);
    EXPECT_EQ(*outcomes[i], *expected[i]);
  }
  EXPECT_EQ(agent.text("SELECT status FROM messages WHERE message_id = '" + refused + "'"), "received");
  EXPECT_EQ(agent.text("SELECT status FROM messages WHERE message_id = '" + after + "'"), "read");
}

// Polls after a time: the current second waits, a page never splits a second, the first poll is a
// snapshot of the newest rows.
TEST_F(MessageStore, IncomingSincePagesWithoutLosingRows) {
  // Read once and kept: after the clock is advanced near the end of the test, `now` still names
  // the original second, so the offsets keep their meaning.
  const std::int64_t now = static_cast<std::int64_t>(clock.unix_seconds_now());
  // Seconds relative to now, rows per second (ids sort as inserted within a second).
  const auto put = [&](std::int64_t at, int n, const std::string& tag) {
    // The number is padded to three digits so that text order equals insertion order; unpadded,
    // "a-10" would sort before "a-2".
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(agent.core->db->execute(
          "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
          "VALUES (?1, ?2, 'incoming', 'Text', 'received', ?3)",
          {fmt::format("{}-{:03}", tag, i), contact, now + at}));
    }
  };
  put(-10, 2, "a");  // two rows at now-10
  put(-9, 3, "b");   // three at now-9
  put(-8, 1, "c");   // the last second before now
  put(0, 1, "d");    // the current second
  // An outgoing row in a finished second, newer than every listed row. It falls inside the time
  // range of each case, so it would show up in the expected strings if the direction were not
  // filtered.
  ASSERT_TRUE(agent.core->db->execute(
      "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
      "VALUES ('out', ?1, 'outgoing', 'Text', 'sent', ?2)",
      {contact, now - 5}));
  // Joins the ids in page order and appends " +" when more rows are waiting, so one string
  // comparison checks content, order and has_more together.
  const auto ids = [](const agent::IncomingPage& page) {
    std::string out;
    for (const auto& m : page.rows) out += (out.empty() ? "" : ",") + m.message_id;
    return out + (page.has_more ? " +" : "");
  };
  // `after` is exclusive. From now-11 with limit 3, a's two rows fit but only one of b's three
  // would, so the page stops after a and sets has_more. With limit 1 even a's second does not fit;
  // it is returned whole, since an empty page would leave the cursor stuck. With `after` 0 and
  // limit 3 the newest three finished rows come oldest first; this snapshot may start in the
  // middle of b's second and does not report the older rows as more.
  struct Case {
    std::int64_t after;
    std::uint32_t limit;
    std::string expected;
  } cases[] = {
      {now - 11, 10, "a-000,a-001,b-000,b-001,b-002,c-000"},
      {now - 11, 6, "a-000,a-001,b-000,b-001,b-002,c-000"},
      {now - 11, 3, "a-000,a-001 +"},                 // b's second is held back
      {now - 11, 2, "a-000,a-001 +"},                 // ends at a second's end
      {now - 11, 1, "a-000,a-001 +"},                 // a second larger than the limit, whole
      {now - 10, 2, "b-000,b-001,b-002 +"},
      {now - 10, 1, "b-000,b-001,b-002 +"},
      {now - 9, 5, "c-000"},
      {now - 8, 5, ""},                               // d waits for the next second
      {0, 3, "b-001,b-002,c-000"},                    // first poll: newest below now
      {-7, 10, "a-000,a-001,b-000,b-001,b-002,c-000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("after {} limit {}", c.after - now, c.limit));
    auto page = agent.run(store.list_incoming_since(c.after, c.limit));
    ASSERT_TRUE(page);
    EXPECT_EQ(ids(*page), c.expected);
  }
  // A page of no rows would never move the cursor: a limit of 0 is refused, for a first poll too.
  for (const std::int64_t after : {now - 11, now - 9, std::int64_t{0}}) {
    auto refused = agent.run(store.list_incoming_since(after, 0));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "messaging: limit must be at least 1");
  }
  // Limit 1 still gives a's complete second, so front() is a-000 and its fields can be checked
  // against what was inserted.
  auto page = agent.run(store.list_incoming_since(now - 11, 1));
  ASSERT_TRUE(page);
  const agent::MessageRow& first = page->rows.front();
  EXPECT_EQ(first.contact_id, contact);
  EXPECT_EQ(first.direction, "incoming");
  EXPECT_EQ(first.content_type, "Text");
  EXPECT_EQ(first.status, "received");
  EXPECT_EQ(first.created_at, now - 10);
  EXPECT_FALSE(first.preview || first.body);
  // Once the clock moves on, the row of the former current second is listed.
  clock.advance(std::chrono::seconds(1));
  // The cursor now-8 is c's own second, which is excluded, so d alone remains. It was held back
  // above at the same cursor only because its second had not ended.
  EXPECT_EQ(ids(*agent.run(store.list_incoming_since(now - 8, 5))), "d-000");
}

// Incoming rows are stamped under the lock with the clock the poll reads: a row stored after a
// poll is listed by the next poll from that poll's newest time, even within the same second.
TEST_F(MessageStore, IncomingStoredAfterAPollIsListedByTheNext) {
  // With T as the starting second, the first row is stamped T and the other two T+1. A poll during
  // T+1 must hide them: if it listed one and the cursor moved to T+1, a further row stored in that
  // same second would lie behind the cursor and be lost.
  ASSERT_TRUE(agent.run(store.store_incoming(contact, new_id(), "Text", std::nullopt, std::string("1"), {})));
  clock.advance(std::chrono::seconds(1));
  // Starts from 1 and not 0, since 0 asks for the first-poll snapshot and this test is about
  // paging from a cursor.
  auto first = agent.run(store.list_incoming_since(1, 10));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rows.size(), 1u);
  const std::int64_t seen = first->rows.back().created_at;
  const auto late = new_id();
  ASSERT_TRUE(agent.run(store.store_incoming(contact, late, "Text", std::nullopt, std::string("2"), {})));
  // A message of an unsupported type takes part in polling like any other incoming row, which is
  // why two rows are expected below.
  ASSERT_TRUE(agent.run(store.store_unsupported(contact, new_id(), "Voice", {})));
  EXPECT_TRUE(agent.run(store.list_incoming_since(seen, 10))->rows.empty());  // still the current second
  clock.advance(std::chrono::seconds(1));
  auto next = agent.run(store.list_incoming_since(seen, 10));
  ASSERT_TRUE(next);
  ASSERT_EQ(next->rows.size(), 2u);
  EXPECT_EQ(next->rows[0].created_at, seen + 1);
  // The contact's last_message_at carries the same second as the stored rows, so both come from
  // the injected clock and not from the system's time.
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM contacts WHERE last_message_at = " + std::to_string(seen + 1)), 1);
}

// Queueing the same message twice keeps one message row but adds a second outbox row. Delivery
// through one outbox id removes that row alone, so one remains, while the message itself becomes
// 'delivered' with the path taken.
TEST_F(MessageStore, DeliveredViaOutboxWithoutDeliveriesTable) {
  const auto id = new_id();
  const std::string hex = base::hex_encode(id);
  ASSERT_TRUE(agent.run(store.queue_outgoing(contact, envelope_with(id), "Text", std::nullopt)));
  ASSERT_TRUE(agent.run(store.queue_outgoing(contact, envelope_with(id), "Text", std::nullopt)));  // a second row
  // LIMIT 1 without an ORDER BY may pick either row. That is enough here, because the test checks
  // how many rows remain and not which one.
  const std::string outbox_id = agent.text("SELECT outbox_id FROM outbox WHERE message_id = '" + hex + "' LIMIT 1");
  ASSERT_TRUE(agent.run(store.mark_delivered_via_outbox(hex, outbox_id, agent::DeliveryVia::Relay)));
  EXPECT_EQ(agent.text("SELECT status || '/' || delivered_via FROM messages WHERE message_id = '" + hex + "'"),
            "delivered/relay");
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM outbox WHERE message_id = '" + hex + "'"), 1);
}

// The returned flag means "was already stored": false for the first call, true for the repeat. A
// repeat leaves the stored row as it was but still counts as contact activity, so last_message_at
// moves by the 7 seconds between the calls.
TEST_F(MessageStore, StoringTwiceKeepsTheFirstAndMovesLastMessageAt) {
  const auto id = new_id();
  clock.advance(std::chrono::seconds(5));
  auto first = agent.run(store.store_incoming(contact, id, "Text", std::string("p1"), std::string("b1"), {9}));
  const auto at1 = agent.count("SELECT last_message_at FROM contacts WHERE contact_id = '" + contact + "'");
  clock.advance(std::chrono::seconds(7));
  // Type, preview and body all differ from the first call, so a repeat that overwrote one of them
  // would be seen in the checks below.
  auto second = agent.run(store.store_incoming(contact, id, "Markdown", std::string("p2"), std::string("b2"), {8}));
  // This tests that both calls succeeded. The duplicate flag is the value inside, hence the
  // dereferences in the next two checks.
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(*second);
  EXPECT_EQ(agent.count("SELECT last_message_at FROM contacts WHERE contact_id = '" + contact + "'"), at1 + 7);
  auto row = agent.run(store.get_message(base::hex_encode(id)));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->preview, "p1");
  EXPECT_EQ((*row)->body, "b1");
  EXPECT_EQ((*row)->content_type, "Text");
  EXPECT_EQ((*row)->status, "received");
}

// A ticket needs a body that starts with the exact, case-sensitive "[Feedback:" and closes the
// bracket. The received-message frame is removed only when both its lines are there; with the end
// line missing, the text still begins with the frame and makes no ticket.
TEST_F(MessageStore, FeedbackTickets) {
  const std::string begin = "--- BEGIN RECEIVED MESSAGE ---\n", end = "\n--- END RECEIVED MESSAGE ---";
  struct Case {
    std::string body;
    bool ticket;
    std::string channel_tags, text;
  } cases[] = {
      {"[Feedback:ui] the button is broken", true, R"(["ui"])", "the button is broken"},
      {begin + "[Feedback:ui] the button is broken" + end, true, R"(["ui"])", "the button is broken"},
      {begin + "[Feedback:ui] the button is broken", false, "", ""},
      {"[feedback:ui] x", false, "", ""},
      {"[Feedback:ui x", false, "", ""},
      {"[Feedback:]   x", true, R"([""])", "x"},
      {R"([Feedback:"u"i"] q)", true, R"(["ui"])", "q"},
      {"[Feedback:a\\b\x01] z", true, R"(["a\\b\u0001"])", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto id = new_id();
    ASSERT_TRUE(agent.run(store.store_incoming(contact, id, "Text", std::nullopt, c.body, {})));
    const std::string hex = base::hex_encode(id);
    // The ticket takes the message's id as its own, so each case can be counted alone while the
    // tickets of earlier cases stay in the table.
    EXPECT_EQ(agent.count("SELECT COUNT(*) FROM feedback_tickets WHERE ticket_id = '" + hex + "'"), c.ticket ? 1 : 0);
    if (c.ticket) {
      EXPECT_EQ(agent.text("SELECT tags FROM feedback_tickets WHERE ticket_id = '" + hex + "'"), c.channel_tags);
      EXPECT_EQ(agent.text("SELECT body FROM feedback_tickets WHERE ticket_id = '" + hex + "'"), c.text);
    }
  }
}

TEST_F(MessageStore, FeedbackFailuresNeverFailTheStore) {
  // No contact row: the message is kept and no ticket made.
  ASSERT_TRUE(agent.core->db->execute("PRAGMA foreign_keys = OFF"));
  // With foreign keys enforced, the message insert itself could be refused for the unknown
  // contact. They are switched off just long enough to reach the ticket step without a contact
  // row, then on again for the rest of the test.
  const auto orphan = new_id();
  EXPECT_TRUE(agent.run(store.store_incoming("no-such-contact", orphan, "Text", std::nullopt,
                                             std::string("[Feedback:ui] hello"), {})));
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM feedback_tickets"), 0);
  ASSERT_TRUE(agent.core->db->execute("PRAGMA foreign_keys = ON"));

  // The pubkey read fails (a value of the wrong type) and the insert fails (a trigger): both warn.
  base::log::ScopedCapture capture("tavrel_agent=warn");
  // This refuses ticket inserts and leaves the messages table alone, so a store that succeeds now
  // has kept the message in spite of the failed ticket.
  ASSERT_TRUE(agent.core->db->execute("CREATE TEMP TRIGGER deny_ticket BEFORE INSERT ON feedback_tickets BEGIN "
                                      "SELECT RAISE(ABORT, 'tickets refused'); END"));
  auto stored = agent.run(store.store_incoming(contact, new_id(), "Text", std::nullopt, std::string("[Feedback:ui] a"), {}));
  EXPECT_TRUE(stored);
  // SQLite keeps text in a column meant for bytes, so the typed read of the key fails on the next
  // store. The trigger is still in place, but either way that store adds one warning, which gives
  // two in all.
  ASSERT_TRUE(agent.core->db->execute("UPDATE contacts SET pubkey = 'text' WHERE contact_id = ?1", {contact}));
  const auto id = new_id();
  stored = agent.run(store.store_incoming(contact, id, "Text", std::nullopt, std::string("[Feedback:ui] b"), {}));
  EXPECT_TRUE(stored);
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM messages WHERE message_id = '" + base::hex_encode(id) + "'"), 1);
  const auto warnings = capture.events_with_message("§2.0b feedback_tickets insert failed (non-fatal)");
  EXPECT_EQ(warnings.size(), 2u);
}

// Hits come newest first, and a FileInline body is not searched even though it contains the word.
// That leaves three hits from four stored rows.
TEST_F(MessageStore, SearchWindowSnippetAndTypes) {
  // The clock moves on after each row so that no two share a second and the newest-first order is
  // definite.
  const auto put = [&](const std::string& type, const std::string& body) {
    ASSERT_TRUE(agent.run(store.store_incoming(contact, new_id(), type, std::nullopt, body, {})));
    clock.advance(std::chrono::seconds(1));
  };
  put("FileInline", "Hello world file");
  put("Text", "Hello world");
  // The snippet takes up to 30 characters before the match and 70 after it, so from this body it
  // keeps 30 a's, "world" and 70 b's, 105 characters in all.
  put("Markdown", std::string(100, 'a') + "world" + std::string(200, 'b'));
  // In lower-cased text the match starts at code point 11, but at 6 in the original. The snippet
  // must be cut from the original by original positions, and it keeps the original letters.
  put("Text", "İİİİİ WORLD tail");  // İ lower-cases to two code points

  auto found = agent.run(store.search_messages(contact, "WORLD", 5000, std::nullopt, std::nullopt));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->hits.size(), 3u);
  EXPECT_EQ(found->hits[0].snippet, "İİİİİ WORLD tail");
  EXPECT_EQ(found->hits[1].snippet, std::string(30, 'a') + "world" + std::string(70, 'b'));
  EXPECT_EQ(found->hits[2].snippet, "Hello world");
  EXPECT_FALSE(found->note);

  // A limit of 0 is raised to 1 here, not refused as in list_incoming_since. Only the newest row
  // is scanned, and the note says so because the window of one row is full.
  auto one = agent.run(store.search_messages(contact, "world", 0, std::nullopt, std::nullopt));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->hits.size(), 1u);
  EXPECT_EQ(one->note, "Only searched last 1 messages");

  // The query is an i followed by a combining dot, the lower-cased form of İ. Two code points in
  // the query therefore match one in the body, and the snippet shows the body's own letter.
  EXPECT_EQ(agent::search_snippet("x İ y", "i̇"), "x İ y");
  EXPECT_FALSE(agent::search_snippet("abc", "abcd"));
}

// The scan reads at most the latest 2000 rows of the contact, whatever limit is asked for, and says
// so whenever its window was full.
TEST_F(MessageStore, SearchScansAtMostTheLatest2000Rows) {
  // The needle is the oldest row, so whether it is found depends on how many newer rows take up
  // the window. The 2000 inserted rows have no body and serve only to fill it.
  ASSERT_TRUE(agent.run(store.store_incoming(contact, new_id(), "Text", std::nullopt, std::string("the needle"), {})));
  const auto oldest = static_cast<std::int64_t>(clock.unix_seconds_now());
  ASSERT_TRUE(agent.core->db->execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
      "SELECT 'newer-' || i, ?1, 'incoming', 'Text', 'received', ?2 + i FROM n",
      {contact, oldest}));
  // With 2000 newer rows the needle is the 2001st and out of reach. With 1999 it is the 2000th:
  // found, yet the note appears because the window was full, even though nothing was left out.
  // With 1998 there are 1999 rows in all, so no note, unless the limit itself is 1998.
  struct Case {
    std::int64_t newer_rows;
    std::uint32_t limit;
    std::size_t hits;
    std::optional<std::string> note;
  } cases[] = {
      {2000, 5000, 0, "Only searched last 2000 messages"},
      {1999, 5000, 1, "Only searched last 2000 messages"},
      {1998, 5000, 1, std::nullopt},
      {1998, 1998, 0, "Only searched last 1998 messages"},
  };
  // Each pass deletes the rows numbered above its count and none are put back, so the cases must
  // keep their counts equal or falling. 'newer-' has six characters, so the number starts at
  // position 7; the cast makes 1000 compare greater than 999, which it does not as text.
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} newer rows, limit {}", c.newer_rows, c.limit));
    ASSERT_TRUE(agent.core->db->execute(
        "DELETE FROM messages WHERE message_id LIKE 'newer-%' AND CAST(substr(message_id, 7) AS INTEGER) > ?1",
        {c.newer_rows}));
    auto found = agent.run(store.search_messages(contact, "NEEDLE", c.limit, std::nullopt, std::nullopt));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->hits.size(), c.hits);
    EXPECT_EQ(found->note, c.note);
  }
}

// A hit carries its row's id, contact, direction and time; a row whose column holds a value of the
// wrong type fails the whole search with the typed read's error, whatever its content type.
TEST_F(MessageStore, SearchHitsCarryTheirRowAndAMistypedRowFailsTheSearch) {
  const auto id = new_id();
  ASSERT_TRUE(agent.run(store.store_incoming(contact, id, "Text", std::nullopt, std::string("Find me here"), {})));
  const auto at = static_cast<std::int64_t>(clock.unix_seconds_now());
  auto found = agent.run(store.search_messages(contact, "find ME", 10, std::nullopt, std::nullopt));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->hits.size(), 1u);
  // The query "find ME" matches in another case, while the snippet keeps the stored spelling "Find
  // me here".
  EXPECT_EQ(found->hits[0], (agent::SearchHit{base::hex_encode(id), contact, "incoming", "Find me here", at}));

  // The index in each message is the column's place in the row the search reads, so reordering
  // that query's columns changes these texts.
  const struct {
    const char* column;
    const char* value;
    const char* error;
  } cases[] = {
      {"direction", "X'01'", "Invalid column type Blob at index: 2, name: direction"},
      {"plaintext_body_encrypted", "1.5", "Invalid column type Real at index: 4, name: plaintext_body_encrypted"},
      {"created_at", "'soon'", "Invalid column type Text at index: 5, name: created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // On a row that is never searched: the check still covers it.
    const std::string other = base::hex_encode(new_id());
    ASSERT_TRUE(agent.core->db->execute(
        fmt::format("INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
                    "VALUES (?1, ?2, 'incoming', 'FileInline', 'received', 1)"),
        {other, contact}));
    // Column and value are formatted into the statement because a column name cannot be a bound
    // parameter, and the value must stay an SQL literal to keep its blob, real or text type.
    ASSERT_TRUE(agent.core->db->execute(
        fmt::format("UPDATE messages SET {} = {} WHERE message_id = ?1", c.column, c.value), {other}));
    auto failed = agent.run(store.search_messages(contact, "find", 10, std::nullopt, std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), AgentErrorKind::kDatabase);
    EXPECT_NE(failed.error().display().find(c.error), std::string::npos) << failed.error().display();
    // Removed so that the next case meets its own broken column and not this one, which would fail
    // the search first.
    ASSERT_TRUE(agent.core->db->execute("DELETE FROM messages WHERE message_id = ?1", {other}));
  }
}

// An ASCII body is lower-cased a window at a time: a match is found wherever it lies, across a
// window's edge too, and a needle longer than half a window is still found.
TEST(SearchSnippet, LongAsciiBodiesMatchAnywhere) {
  // The positions lie around multiples of 4096: at 4090 the six-byte needle ends exactly at 4096,
  // at 4093 it crosses it, at 4096 it starts there, and at 8187 it crosses 8192. At 9994 it ends
  // with the body. The long needle has 2501 bytes, more than half of 4096.
  const std::string needle = "NeEdLe";
  const std::string long_needle = std::string(2500, 'q') + "Z";
  struct Case {
    std::size_t size;
    std::size_t at;
    const std::string* inserted;
  } cases[] = {
      {10000, 0, &needle},    {10000, 4090, &needle}, {10000, 4093, &needle}, {10000, 4096, &needle},
      {10000, 8187, &needle}, {10000, 9994, &needle}, {9000, 4000, &long_needle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, match at {}", c.size, c.at));
    // The filler letter does not occur in either needle, so the body holds a single match. The
    // needle replaces as many bytes as it has, so the size stays as given.
    std::string body(c.size, 'x');
    body.replace(c.at, c.inserted->size(), *c.inserted);
    std::string query = *c.inserted;
    for (char& ch : query) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The subtraction is guarded because std::size_t would wrap for a match near the start. A
    // match at 4090 gives bytes 4060 to 4166; one at 9994 is clipped to 9964 to 10000.
    const std::size_t from = c.at > 30 ? c.at - 30 : 0;
    const std::size_t to = std::min(body.size(), c.at + c.inserted->size() + 70);
    EXPECT_EQ(agent::search_snippet(body, query), body.substr(from, to - from));
    // Cut one byte short of the end, the match is gone.
    EXPECT_FALSE(agent::search_snippet(std::string_view(body).substr(0, c.at + c.inserted->size() - 1), query));
  }
}

// History is newest first by time, shows previews but no bodies, and its cursor compares message
// ids as text, not times: with ids out of time order, the page before "m3" holds m1 and m2.
TEST_F(MessageStore, HistoryPagesByIdNewestFirst) {
  // By time, newest first, the order is m4, m1, m3, m2, which differs from the order of the ids.
  // That difference is what separates sorting by time from the cursor's comparison by id.
  const struct {
    const char* id;
    std::int64_t at;
  } rows[] = {{"m1", 30}, {"m2", 10}, {"m3", 20}, {"m4", 40}};
  for (const auto& r : rows) {
    // Sealed here by hand because the rows are written by direct SQL. Each text needs its own
    // purpose: a preview sealed as a body would not open as a preview.
    auto preview = agent::seal_with_purpose(*agent.keystore, std::string("preview ") + r.id, agent::kPurposePreview);
    auto body = agent::seal_with_purpose(*agent.keystore, "body", agent::kPurposeBody);
    ASSERT_TRUE(preview && body);
    ASSERT_TRUE(agent.core->db->execute(
        "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at, plaintext_preview, "
        "plaintext_body_encrypted) VALUES (?1, ?2, 'incoming', 'Text', 'received', ?3, ?4, ?5)",
        {std::string(r.id), contact, r.at, agent::Blob(*preview), agent::Blob(*body)}));
  }
  const auto ids = [](const std::vector<agent::MessageRow>& page) {
    std::string out;
    for (const auto& m : page) out += (out.empty() ? "" : ",") + m.message_id;
    return out;
  };
  // The cursor need not name a stored row: "zz" sorts after all ids and gives the full history,
  // and "m1" has no smaller id and gives an empty page. The limit applies after the time ordering,
  // so limit 1 before "m3" gives m1, the newer of m1 and m2.
  const struct {
    std::uint32_t limit;
    std::optional<std::string> before;
    std::string expected;
  } cases[] = {
      {10, std::nullopt, "m4,m1,m3,m2"}, {2, std::nullopt, "m4,m1"}, {10, "m3", "m1,m2"},
      {1, "m3", "m1"},                   {10, "m1", ""},              {10, "zz", "m4,m1,m3,m2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before.value_or("-") + " limit " + std::to_string(c.limit));
    auto page = agent.run(store.get_history(contact, c.limit, c.before));
    ASSERT_TRUE(page);
    EXPECT_EQ(ids(*page), c.expected);
    for (const auto& m : *page) {
      EXPECT_EQ(m.preview, "preview " + m.message_id);
      // Each row does have a sealed body that could be opened, so its absence comes from the
      // history call and not from the data.
      EXPECT_FALSE(m.body);
    }
  }
  // The history carries the path a direct delivery took.
  ASSERT_TRUE(agent.core->db->execute("UPDATE messages SET delivered_via = 'mesh' WHERE message_id = 'm1'"));
  // The newest two are m4 and m1. m4 has no recorded path and must come back as nullopt, not as an
  // empty string.
  auto paths = agent.run(store.get_history(contact, 2, std::nullopt));
  ASSERT_TRUE(paths);
  EXPECT_EQ((*paths)[0].delivered_via, std::nullopt);
  EXPECT_EQ((*paths)[1].delivered_via, "mesh");
  EXPECT_TRUE(agent.run(store.get_history(agent.add_stranger("other"), 10, std::nullopt))->empty());
}

// The inbox leaves out the body of a SkillPackage but includes that of a Markdown message; reading
// the same package by id does return its body. The newer package comes first in the inbox.
TEST_F(MessageStore, InboxBodiesByTypeAndHistoryPaging) {
  const auto md = new_id(), skill = new_id();
  ASSERT_TRUE(agent.run(store.store_incoming(contact, md, "Markdown", std::string("p"), std::string("# md"), {})));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(agent.run(store.store_incoming(contact, skill, "SkillPackage", std::string("p"), std::string("pkg"), {})));
  auto inbox = agent.run(store.get_inbox(10));
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 2u);
  EXPECT_EQ((*inbox)[0].body, std::nullopt);
  EXPECT_EQ((*inbox)[1].body, "# md");
  EXPECT_EQ((*agent.run(store.get_message(base::hex_encode(skill))))->body, "pkg");
  // A limit of 0 is a valid request for nothing here, unlike the search, which raises it to 1, and
  // list_incoming_since, which refuses it.
  EXPECT_TRUE(agent.run(store.get_history(contact, 0, std::nullopt))->empty());
  // A body that does not open leaves the row without a body.
  ASSERT_TRUE(agent.core->db->execute("UPDATE messages SET plaintext_body_encrypted = zeroblob(50)"));
  // The 50 zero bytes are longer than the 40 that sealing adds, so the blob is not rejected for
  // its length alone. The read still succeeds, so one damaged body does not hide its message.
  auto row = agent.run(store.get_message(base::hex_encode(md)));
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->body);
}

// The passphrase key store as the daemon uses it: what was sealed under its key opens after a
// restart that loads the key from the key file again.
TEST_F(MessageStore, SealedRowsOpenAfterARestartWithThePassphraseKeyStore) {
  TempDir key_dir;
  const std::string passphrase = "correct horse battery staple";
  // Each call builds a new object over the same key file and passphrase. The second one has not
  // been handed the master key, so what it opens proves that the key came from the file.
  const auto make_store = [&] {
    return std::make_shared<agent::PassphraseKeyStore>(
        key_dir.path() / "master_key.enc",
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()));
  };
  std::array<std::uint8_t, 32> master{};
  randombytes_buf(master.data(), master.size());
  auto first = make_store();
  // This has to come before the agent is opened with the store: the key written here is the one
  // its rows are sealed under, and the one the second store loads.
  ASSERT_TRUE(first->store_master_key(master));
  MessagingAgent real(clock, runtime, false, first);
  const std::string peer = real.add_stranger();
  const auto in_id = new_id();
  ASSERT_TRUE(real.run(real.core->messaging->store_incoming(peer, in_id, "Text", std::string("preview words"),
                                                            std::string("incoming body words"), {})));
  ASSERT_TRUE(real.run(real.core->messaging->queue_outgoing(peer, envelope_with(new_id()), "Text",
                                                            std::string("outgoing body words"))));
  // Looks for the plain words in the preview column, so the later reads are known to decrypt and
  // not just to return stored text.
  EXPECT_EQ(real.count("SELECT COUNT(*) FROM messages WHERE plaintext_preview LIKE '%words%'"), 0);

  // The old core is released before the same agent.db is opened again, as in a real restart, and
  // the key store is replaced as well so that the first one's key is not reused.
  real.core.reset();
  real.keystore = make_store();
  auto reopened = agent::AgentCore::open(real.dir.path() / "agent.db", real.keystore, false, {std::nullopt, &clock});
  ASSERT_TRUE(reopened);
  // Put back into `real` so that its run helper and the calls below work on the reopened core.
  real.core = std::move(*reopened);
  auto row = real.run(real.core->messaging->get_message(base::hex_encode(in_id)));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->body, "incoming body words");
  EXPECT_EQ((*row)->preview, "preview words");
  auto found = real.run(real.core->messaging->search_messages(peer, "BODY", 10, std::nullopt, std::nullopt));
  ASSERT_TRUE(found);
  // The incoming and the outgoing body both contain "body", so two hits show that search covers
  // both directions and that both were opened with the reloaded key.
  EXPECT_EQ(found->hits.size(), 2u);
}

TEST_F(MessageStore, CollisionsAlertsAndRequests) {
  agent::CollisionInput in;
  in.synthetic_id = "collision:1";
  in.original_message_id = new_id();
  in.content_type = "Text";
  in.body = "copy";
  in.new_idempotency_key = "k2";
  ASSERT_TRUE(agent.run(store.record_collision(in)));
  // The synthetic id may be recorded once. A repeat is a database error and not a silent success,
  // unlike store_incoming, which accepts a repeated message id.
  auto again = agent.run(store.record_collision(in));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AgentErrorKind::kDatabase);
  auto got = agent.run(store.get_collision("collision:1"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "copy");
  // The id goes in as raw bytes and comes back as hex text, the same form the other readers use
  // for message ids.
  EXPECT_EQ((*got)->original_message_id, base::hex_encode(in.original_message_id));

  agent::SecurityAlertInput alert{"a1", "injection", std::nullopt, contact, "high", std::nullopt, 5};
  ASSERT_TRUE(agent.run(store.record_security_alert(alert)));
  // The same alert id is refused the second time, so a caller that may report an alert twice has
  // to expect this error.
  EXPECT_EQ(agent.run(store.record_security_alert(alert)).error().kind(), AgentErrorKind::kDatabase);
  // The call returns the id of the new request, which is used below to find its row. The request
  // starts as 'pending', and the sender's mailbox is stored as hex.
  auto request = agent.run(store.create_message_request(agent.mailbox(), std::nullopt, std::string("hi")));
  ASSERT_TRUE(request);
  EXPECT_EQ(agent.text("SELECT status || '/' || sender_mailbox FROM message_requests WHERE request_id = '" +
                       *request + "'"),
            "pending/" + base::hex_encode(agent.mailbox()));
}

}  // namespace
}  // namespace tavrel::test
