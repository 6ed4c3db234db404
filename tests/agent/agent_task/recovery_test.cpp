// The start-up recovery scan over messages stored through the real message store: which stored
// messages are candidates, how each is counted, the order they are applied in, and that a second
// scan sees only what is still unapplied.

#include <gtest/gtest.h>

#include "agent/agent_task/inbound.hpp"
#include "agent/agent_task/recovery.hpp"
#include "base/log/capture.hpp"
#include "base/uuid.hpp"
#include "tests/agent/agent_task/task_core.hpp"

namespace tavrel::agent::agent_task {
namespace recovery_test {

std::string task_envelope(const std::string& event, const std::string& task_id) {
  return R"({"tr_agent_task":"v1","event":")" + event + R"(","task_id":")" + task_id + "\"}";
}

class RecoveryScan : public agent_task_support::TaskCore {
 protected:
  RecoveryScan() : peer_(add_peer("peer")) {}

  // Stores an incoming message of `contact` now; its 32-hex id.
  std::string store(const std::string& body, const std::string& content_type = "Json",
                    const std::string& contact = "") {
    const base::Uuid id = base::uuid_v7();
    protocol::MessageId message_id{};
    std::copy(id.bytes.begin(), id.bytes.end(), message_id.begin());
    auto stored = run(core_->messaging->store_incoming(contact.empty() ? peer_ : contact, message_id, content_type,
                                                       std::nullopt, body, {}));
    EXPECT_TRUE(stored.has_value()) << stored.error().display();
    return id.to_hex();
  }
  RecoveryReport scan() {
    auto report = run(run_receive_side_recovery(*core_));
    EXPECT_TRUE(report.has_value()) << report.error().display();
    return report.value_or(RecoveryReport{});
  }
  std::string state_of(const std::string& task) {
    return text("SELECT state FROM agent_tasks WHERE task_id = '" + task + "'");
  }

  std::string peer_;
};

TEST_F(RecoveryScan, CountsEachCandidateAndAppliesValidEnvelopesOldestFirst) {
  const std::int64_t start = now();
  // Created exactly at what will be the cutoff second: never a candidate.
  store(task_envelope("task.invite", "too-old"));
  advance_seconds(1);
  // An invitation and an event of its task, both unapplied: the invitation must go first.
  store(task_envelope("task.invite", "pending"));
  advance_seconds(1);
  store(task_envelope("task.accept", "pending"));
  // Already applied: its event row takes it out of the candidates.
  const std::string applied = store(task_envelope("task.invite", "applied"));
  ASSERT_TRUE(run(apply_event(db(), clock_, peer_, applied, task_envelope("task.invite", "applied"))).has_value());
  // An event for a task this agent never heard of: applied, writes nothing, stays a candidate.
  store(task_envelope("task.accept", "nowhere"));
  store(R"({"hello":1})");
  store(R"({"tr_agent_task":"v2","event":"task.accept","task_id":"x"})");
  store("not json");
  store(task_envelope("task.ping", "pending"));
  store("plain text", "Text");
  // A sender whose contact row has gone.
  const std::string gone = add_peer("gone");
  const std::string orphan = store(task_envelope("task.invite", "orphan"), "Json", gone);
  sql("PRAGMA foreign_keys = OFF; DELETE FROM contacts WHERE contact_id = '" + gone + "'; PRAGMA foreign_keys = ON");

  clock_.advance(std::chrono::seconds(kRecoveryWindowSeconds - 2));
  base::log::ScopedCapture capture("tavrel_agent::agent_task::recovery=debug");
  RecoveryReport expected;
  expected.dispatched = 3;
  expected.skipped_non_agent_task = 2;
  expected.skipped_invalid_json = 1;
  expected.skipped_acp_invalid = 1;
  expected.errors = 1;
  expected.cutoff_unix_secs = start;
  EXPECT_EQ(scan(), expected);

  EXPECT_EQ(state_of("pending"), "working");
  EXPECT_EQ(state_of("too-old"), "<none>");
  EXPECT_EQ(state_of("orphan"), "<none>");
  const auto acp = capture.events_with_message("B1b: recovery skipping ACP-invalid envelope");
  ASSERT_EQ(acp.size(), 1u);
  EXPECT_EQ(acp[0].field("reason").rfind("ACP event-intent gate rejected envelope: ", 0), 0u) << acp[0].field("reason");
  const auto unresolved = capture.events_with_message("B1b: recovery cannot resolve sender contact; skipping");
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0].field("msg_id"), orphan);
  EXPECT_EQ(unresolved[0].field("contact_id"), gone);

  // What was recorded is no candidate any more; the rest is looked at again.
  expected.dispatched = 1;
  EXPECT_EQ(scan(), expected);
}

// The scan applies the envelope it has read instead of reading the body a second time; what is
// applied must still be what a reading of the text gives: the stripped text as the payload, a
// repeated member inside a value read as its last value, and a repeated top-level member refused
// by the applier.
TEST_F(RecoveryScan, AppliesWhatTheApplierWouldReadFromTheText) {
  const std::string wrapped = store("from peer\n--- BEGIN RECEIVED MESSAGE ---\n  " +
                                    task_envelope("task.invite", "wrapped") +
                                    "\n--- END RECEIVED MESSAGE ---\ntrailer");
  store(R"({"tr_agent_task":"v1","event":"task.invite","task_id":"inner","sla_terms":{"topic":"a","topic":"b"}})");
  const std::string twice =
      store(R"( {"tr_agent_task":"v1","event":"task.invite","task_id":"twice","task_id":"twice"})");
  advance_seconds(1);

  base::log::ScopedCapture capture("tavrel_agent::agent_task::recovery=debug");
  RecoveryReport expected;
  expected.dispatched = 2;
  expected.errors = 1;
  expected.cutoff_unix_secs = now() - kRecoveryWindowSeconds;
  EXPECT_EQ(scan(), expected);

  EXPECT_EQ(text("SELECT payload_json FROM agent_task_events WHERE source_message_id = '" + wrapped + "'"),
            task_envelope("task.invite", "wrapped"));
  EXPECT_EQ(text("SELECT topic FROM agent_tasks WHERE task_id = 'inner'"), "b");
  EXPECT_EQ(state_of("twice"), "<none>");
  const auto failed = capture.events_with_message("B1b: recovery apply_event failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("msg_id"), twice);
  EXPECT_NE(failed[0].field("error").find("duplicate field"), std::string::npos) << failed[0].field("error");
}

// Hostile bodies from a peer, nested far past the reader's bound (inside an envelope's value and as
// the whole body): each is counted and skipped, nothing is applied.
TEST_F(RecoveryScan, HostileBodiesAreCountedAndSkipped) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  store(R"({"tr_agent_task":"v1","event":"task.invite","task_id":"deep","sla_terms":)" + deep + "}");
  store(deep);
  advance_seconds(1);

  RecoveryReport expected;
  expected.skipped_invalid_json = 2;
  expected.cutoff_unix_secs = now() - kRecoveryWindowSeconds;
  EXPECT_EQ(scan(), expected);
  EXPECT_EQ(state_of("deep"), "<none>");
  EXPECT_EQ(text("SELECT CAST(COUNT(*) AS TEXT) FROM agent_task_events"), "0");
}

TEST_F(RecoveryScan, EmptyStoreGivesZeroCountsAndQueryFailureIsTheError) {
  RecoveryReport empty;
  empty.cutoff_unix_secs = now() - kRecoveryWindowSeconds;
  EXPECT_EQ(scan(), empty);

  store(task_envelope("task.invite", "t"));
  sql("DROP TABLE agent_task_events");
  auto failed = run(run_receive_side_recovery(*core_));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_NE(failed.error().detail().find("agent_task_events"), std::string::npos) << failed.error().detail();
}

}  // namespace recovery_test
}  // namespace tavrel::agent::agent_task
