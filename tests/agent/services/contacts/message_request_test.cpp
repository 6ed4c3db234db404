/*
 * Checks how message requests move between pending, accepted, rejected and blocked, what blocking
 * writes to blocked_mailboxes, how intro texts are screened for spam, and how security alerts are
 * listed. Rows are put in with plain SQL, changed through the service and read back through it or
 * counted with SQL. The service and the SQL helpers work on the same database, so each sees the
 * other's writes at once. Time comes from a manual clock, which lets resolved_at be compared
 * exactly.
 */
#include <gtest/gtest.h>

#include "agent/services/message_request.hpp"
#include "agent/services/security_alerts.hpp"
#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "tests/support/pairing_agent.hpp"

namespace tavrel::agent {
namespace {

using test::run;
using namespace std::chrono_literals;
using Status = MessageRequestStatus;

// The clock must be declared first, because both the agent and the request service are built from
// it. The aliases MessageRequest and SecurityAlert give two suites their names while sharing this
// one fixture.
struct RequestFixture : ::testing::Test {
  base::ManualClock clock;
  test::PairingAgent agent{clock, false};
  std::shared_ptr<MessageRequestService> requests = make_message_request_service(agent.db, clock);

  // A request as the messaging service writes it, with `status` set afterwards when not pending.
  std::string insert(std::string mailbox_hex, std::int64_t created_at, std::optional<std::string> status = std::nullopt) {
    const std::string id = base::uuid_v7().to_string();
    EXPECT_TRUE(agent.db->execute(
        "INSERT INTO message_requests (request_id, sender_mailbox, sender_display_name, intro_text, status, "
        "created_at) VALUES (?1, ?2, ?3, ?4, 'pending', ?5)",
        {id, std::move(mailbox_hex), std::string("Sender"), SqlValue(std::monostate{}), created_at}));
    if (status) {
      EXPECT_TRUE(agent.db->execute("UPDATE message_requests SET status = ?1 WHERE request_id = ?2", {*status, id}));
    }
    return id;
  }
  // Derives a sender from the time: 64 copies of a letter from a to f, picked by created_at % 6.
  // For 100 the remainder is 4, which gives 'e'. Times that differ by a multiple of six therefore
  // share a sender.
  std::string insert(std::int64_t created_at = 100, std::optional<std::string> status = std::nullopt) {
    return insert(std::string(64, 'a' + static_cast<char>(created_at % 6)), created_at, std::move(status));
  }
  // For ids that exist: an unknown id yields an empty optional, and the second value() would
  // throw.
  MessageRequestRow row(const std::string& id) { return run(requests->get_request(id)).value().value(); }
  std::int64_t count(const std::string& sql) {
    auto n = agent.db->with_connection([&](Connection& c) { return c.query_value<std::int64_t>(sql); });
    return **n;
  }
  std::int64_t now() const { return static_cast<std::int64_t>(clock.unix_seconds_now()); }
};

using MessageRequest = RequestFixture;

TEST_F(MessageRequest, Transitions) {
  enum class Op { Accept, Reject, Block, MarkBlocked, AcceptAll };
  struct Case {
    const char* from;
    Op op;
    Status expected;
    bool resolved_now;  // resolved_at set by this operation
  };
  // The rule behind the table: block_request takes effect from each state and stamps the time
  // anew, even on a blocked request. The other operations change pending requests only; on the
  // rest they succeed and leave the row as it was.
  const Case cases[] = {
      {"pending", Op::Accept, Status::Accepted, true},   {"pending", Op::Reject, Status::Rejected, true},
      {"pending", Op::Block, Status::Blocked, true},     {"pending", Op::MarkBlocked, Status::Blocked, true},
      {"pending", Op::AcceptAll, Status::Accepted, true}, {"accepted", Op::Reject, Status::Accepted, false},
      {"accepted", Op::Block, Status::Blocked, true},    {"rejected", Op::Accept, Status::Rejected, false},
      {"rejected", Op::Block, Status::Blocked, true},    {"blocked", Op::Block, Status::Blocked, true},
      {"blocked", Op::Accept, Status::Blocked, false},   {"rejected", Op::MarkBlocked, Status::Rejected, false},
      {"accepted", Op::AcceptAll, Status::Accepted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " op " + std::to_string(static_cast<int>(c.op)));
    clock.advance(10s);
    const std::string id = insert(now(), std::string(c.from));
    switch (c.op) {
      case Op::Accept:
        ASSERT_TRUE(run(requests->accept_request(id)));
        break;
      case Op::Reject:
        ASSERT_TRUE(run(requests->reject_request(id)));
        break;
      case Op::Block:
        ASSERT_TRUE(run(requests->block_request(id)));
        break;
      case Op::MarkBlocked:
        (void)run(requests->mark_blocked({id})).value();
        break;
      // This acts on the whole table, not on one id. No earlier case leaves a pending row behind,
      // so only the row of this case can change.
      case Op::AcceptAll:
        (void)run(requests->accept_all_pending()).value();
        break;
    }
    const MessageRequestRow after = row(id);
    EXPECT_EQ(after.status, c.expected);
    if (c.resolved_now) {
      // The clock stands still between the operation and this check, so the times must be equal,
      // not merely close.
      EXPECT_EQ(after.resolved_at, now());
    } else {
      // The insert helper never fills resolved_at, not even for requests that start out resolved.
      // An empty value here proves that the operation did not touch the column.
      EXPECT_EQ(after.resolved_at, std::nullopt);
    }
  }
}

TEST_F(MessageRequest, AcceptRejectAndBlockByIdentity) {
  const std::string id = insert(100);
  auto first = run(requests->accept_request(id));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->status, Status::Accepted);
  EXPECT_EQ(first->resolved_at, now());
  // Time moves on before the second accept, so a resolved_at written again would differ from the
  // first one.
  clock.advance(60s);
  clock.set_system(clock.system_now() + 60s);
  auto second = run(requests->accept_request(id)).value();
  EXPECT_EQ(second, *first);  // the first resolved_at stays

  // Accepting an unknown id is an error, since the call has to return the row. Rejecting or
  // blocking one succeeds without effect, and no mailbox is blocked.
  EXPECT_EQ(run(requests->accept_request("unknown")).error().display(), "not found: request not found");
  EXPECT_TRUE(run(requests->reject_request("unknown")));
  EXPECT_TRUE(run(requests->block_request("unknown")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_mailboxes"), 0);

  // Blocking an accepted request blocks its sender; a user's own block row is kept as it was.
  const std::string mailbox(64, 'c');
  ASSERT_TRUE(run(requests->block_request(id)));
  EXPECT_EQ(row(id).status, Status::Blocked);
  // Unlike a repeated accept, blocking replaces the earlier resolved_at with the current time.
  EXPECT_EQ(row(id).resolved_at, now());
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_mailboxes WHERE mailbox_id = '" + first->sender_mailbox +
                  "' AND reason = 'blocked_request' AND source = 'message_request'"),
            1);
  ASSERT_TRUE(agent.db->execute(
      "INSERT INTO blocked_mailboxes (mailbox_id, blocked_at, reason, source) VALUES (?1, 5, 'user_blocked', 'manual')",
      {mailbox}));
  // The mailbox of 'c's is already blocked by hand. The first request, created at 100, came from
  // the mailbox of 'e's, so the manual row could be inserted without a clash.
  const std::string by_user = insert(mailbox, 200);
  ASSERT_TRUE(run(requests->block_request(by_user)));
  // Blocking the request must succeed although the mailbox already has a row, and reason and
  // blocked_at must keep the user's values.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_mailboxes WHERE mailbox_id = '" + mailbox +
                  "' AND reason = 'user_blocked' AND blocked_at = 5"),
            1);
}

TEST_F(MessageRequest, BlockRequestIsAtomic) {
  const std::string id = insert(100);
  // The trigger makes the insert into blocked_mailboxes fail. RAISE(ABORT) backs out only its own
  // statement, so a status update made before it would survive unless both writes share a
  // transaction.
  ASSERT_TRUE(agent.db->execute(
      "CREATE TRIGGER refuse_block BEFORE INSERT ON blocked_mailboxes BEGIN SELECT RAISE(ABORT, 'no blocks'); END"));
  auto refused = run(requests->block_request(id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_NE(refused.error().display().find("no blocks"), std::string::npos);
  EXPECT_EQ(row(id).status, Status::Pending);
  EXPECT_EQ(row(id).resolved_at, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_mailboxes"), 0);
}

TEST_F(MessageRequest, MarkBlockedAndAcceptAll) {
  const std::string pending = insert(100);
  const std::string accepted = insert(101, "accepted");
  // The result counts the rows changed, not the ids passed in: of three ids only the pending one
  // counts.
  EXPECT_EQ(run(requests->mark_blocked({pending, accepted, "unknown"})).value(), 1u);
  // In contrast to block_request, marking requests as blocked does not block their senders.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocked_mailboxes"), 0);
  EXPECT_EQ(row(pending).status, Status::Blocked);
  EXPECT_EQ(row(accepted).status, Status::Accepted);

  for (int i = 0; i < 3; ++i) insert(200 + i);
  for (int i = 0; i < 2; ++i) insert(300 + i, "rejected");
  // The request from the start of the test is blocked by now, so just the three new pending ones
  // are counted and the two rejected ones are skipped.
  EXPECT_EQ(run(requests->accept_all_pending()).value(), 3u);

  // An empty list never reaches the database: it succeeds even without the table.
  ASSERT_TRUE(agent.db->execute("DROP TABLE message_requests"));
  EXPECT_EQ(run(requests->mark_blocked({})).value(), 0u);
  // A non-empty list does fail, which proves that the table is gone and that the empty list above
  // really skipped it.
  EXPECT_FALSE(run(requests->mark_blocked({"any"})));
}

TEST_F(MessageRequest, ListingAndStatusTexts) {
  const std::string old = insert(100);
  const std::string middle = insert(200, "rejected");
  const std::string odd = insert(300, "PENDING");
  const auto all = run(requests->list_requests(std::nullopt)).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].request_id, odd);
  EXPECT_EQ(all[1].request_id, middle);
  EXPECT_EQ(all[2].request_id, old);
  EXPECT_EQ(all[0].status, Status::Pending);  // unknown text reads as pending
  EXPECT_EQ(all[0].sender_display_name, "Sender");
  EXPECT_EQ(all[0].intro_text, std::nullopt);
  // The filter compares the stored text exactly. The "PENDING" row reads as pending but is not
  // listed under "pending".
  const auto pending = run(requests->list_requests("pending")).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, old);
  // An unknown status filter gives an empty list, and an unknown id an empty optional; neither is
  // an error.
  EXPECT_TRUE(run(requests->list_requests("archived")).value().empty());
  EXPECT_FALSE(run(requests->get_request("unknown")).value());
  // A NULL status fails the whole read.
  ASSERT_TRUE(agent.db->execute("UPDATE message_requests SET status = NULL WHERE request_id = ?1", {middle}));
  auto broken = run(requests->list_requests(std::nullopt));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), AgentErrorKind::kDatabase);
}

TEST_F(MessageRequest, SpamScreen) {
  using Kind = SpamVerdict::Kind;
  struct Case {
    std::optional<std::string> text;
    SpamVerdict expected;
  };
  // An empty verdict means the text passes. Blank detection covers Unicode spaces such as U+3000,
  // and the length test counts bytes. Patterns match inside words, so FREEDOM contains free. The
  // Kelvin sign U+212A lower-cases to k, so matching needs Unicode case rules, not just ASCII
  // ones.
  const Case cases[] = {
      {std::nullopt, {Kind::WeakIntro, "no intro text"}},
      {"   ", {Kind::WeakIntro, "empty intro text"}},
      {"\u3000\u00a0\n", {Kind::WeakIntro, "empty intro text"}},
      {"hi", {Kind::WeakIntro, "intro too short"}},
      {"好", {}},  // three bytes pass the length test
      {"FREE lunch", {Kind::SpamPattern, "spam pattern: free"}},
      {"FREEDOM", {Kind::SpamPattern, "spam pattern: free"}},
      {"act now! 兼职 jobs", {Kind::SpamPattern, "spam pattern: 兼职"}},
      {"兼职…act now", {Kind::SpamPattern, "spam pattern: 兼职"}},
      {"CLIC\u212a HERE", {Kind::SpamPattern, "spam pattern: click here"}},
      {"\u0130 am limited", {}},
      {"Hello, we met at the conference.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(run(requests->is_spam(c.text)), c.expected);
  }
}

using SecurityAlert = RequestFixture;

TEST_F(SecurityAlert, NewestUnacknowledgedUpToTheLimit) {
  auto alerts = make_security_alert_service(agent.db);
  const auto record = [&](const std::string& id, std::int64_t created_at) {
    ASSERT_TRUE(agent.db->execute(
        "INSERT INTO security_alerts (alert_id, alert_type, source_message_id, source_contact_id, severity, detail, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {id, std::string("signature"), SqlValue(std::monostate{}), std::string("contact-1"), std::string("high"),
         std::string("detail " + id), created_at}));
  };
  // Gives a1 to a12 the times 10 to 120. A limit of 10, newest first, must then run from a12 (120)
  // down to a3 (30).
  for (int i = 1; i <= 12; ++i) record("a" + std::to_string(i), i * 10);
  // The acknowledged alert is the newest of all. Were it dropped only after the limit was applied,
  // the first listing would hold nine alerts instead of ten.
  record("acked", 1000);
  ASSERT_TRUE(agent.db->execute("UPDATE security_alerts SET acknowledged = 1 WHERE alert_id = 'acked'"));

  const auto listed = run(alerts->list_unacknowledged(10)).value();
  ASSERT_EQ(listed.size(), 10u);
  EXPECT_EQ(listed.front().alert_id, "a12");
  EXPECT_EQ(listed.back().alert_id, "a3");
  EXPECT_EQ(listed.front(), (SecurityAlertRow{"a12", "signature", std::string("contact-1"), std::nullopt, "high",
                                              std::string("detail a12"), false, 120}));
  const auto everything = run(alerts->list_unacknowledged(100)).value();
  EXPECT_EQ(everything.size(), 12u);
  for (const auto& a : everything) EXPECT_NE(a.alert_id, "acked");
  EXPECT_TRUE(run(alerts->list_unacknowledged(0)).value().empty());
}

}  // namespace
}  // namespace tavrel::agent
