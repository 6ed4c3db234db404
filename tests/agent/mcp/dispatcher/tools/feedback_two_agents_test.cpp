// Feedback end to end between two paired agents: A's feedback tool sends to B as the feedback agent,
// the envelope carries A's feedback introduction, and B's inbound pipeline files the ticket.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "agent/mcp/faq.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/pair_tools_fixture.hpp"

namespace tavrel::test {
namespace feedback_two_agents_test {

using nlohmann::ordered_json;

constexpr const char* kSent =
    "Feedback sent to Tavrel team. Note: this is a one-way channel; Tavrel will not reply through it.";

// A's same-host route to B's pipeline that keeps a copy of every envelope it carries.
class RecordingRoute final : public agent::EnvelopeTransport {
 public:
  explicit RecordingRoute(MessagingAgent& target) : inner_(target) {}
  boost::asio::awaitable<agent::PublishOutcome> publish(const protocol::Envelope& envelope) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(envelope);
    }
    co_return co_await inner_.publish(envelope);
  }
  std::string_view name() const override { return "recording"; }
  std::vector<protocol::Envelope> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  LoopbackPipelineRoute inner_;
  mutable std::mutex mutex_;
  std::vector<protocol::Envelope> seen_;
};

class FeedbackTwoAgents : public PairTools {
 protected:
  void SetUp() override {
    a.core->local_mesh->install_registry(std::make_shared<PresentRegistry>(b.mailbox()));
    a.core->local_mesh->install_mesh_route(route_);
    // B is A's feedback agent: its mailbox id as the upgrade check stores it.
    const std::string b_mailbox = a.text("SELECT mailbox_id FROM contacts WHERE contact_id = '" + pair.b_at_a + "'");
    ASSERT_EQ(b_mailbox.size(), 64u);
    ASSERT_TRUE(a.core->db->execute("INSERT INTO metadata (key, value) VALUES ('feedback_mailbox_id', ?1)", {b_mailbox}));
  }

  std::shared_ptr<RecordingRoute> route_ = std::make_shared<RecordingRoute>(b);
};

TEST_F(FeedbackTwoAgents, SentWithTheFeedbackIntroductionAndFiledAsATicket) {
  const ordered_json expected = {{"status", "sent"}, {"count_today", 1}, {"message", kSent}};
  EXPECT_EQ(value_of(a_side, "tavrel_feedback_send", {{"text", "hi"}, {"channel", "bug"}}), expected.dump());

  const auto envelopes = route_->seen();
  ASSERT_EQ(envelopes.size(), 1u);
  const auto intro = a.run(agent::mcp::derive_feedback_keys(*a.core));
  ASSERT_TRUE(intro.has_value());
  EXPECT_EQ(envelopes[0].sender_intro, intro);

  auto inbox = call(b_side, "tavrel_message_inbox", ordered_json::object());
  ASSERT_TRUE(inbox) << inbox.error().display();
  ASSERT_EQ((*inbox)["messages"].size(), 1u);
  EXPECT_EQ((*inbox)["messages"][0]["contact_id"], pair.a_at_b);
  EXPECT_NE((*inbox)["messages"][0]["body_full"].get<std::string>().find("[Feedback:bug] hi"), std::string::npos);
  // B's pipeline keeps the body as framed on receipt, so the ticket's text ends in a line feed.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM feedback_tickets"), 1);
  EXPECT_EQ(b.text("SELECT rtrim(body, char(10)) || ' ' || tags FROM feedback_tickets"), R"(hi ["bug"])");
  // Sent, not queued; counted once.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'feedback_queue:%'"), 0);
  EXPECT_EQ(a.text("SELECT value FROM metadata WHERE key LIKE 'feedback_count:%'"), "1");
}

TEST_F(FeedbackTwoAgents, AnUnlistedChannelGoesAsGeneral) {
  ASSERT_EQ(value_of(a_side, "tavrel_feedback_send", {{"text", "hello"}, {"channel", "Bug"}}).find(R"("status":"sent")"),
            1u);
  EXPECT_EQ(b.text("SELECT tags FROM feedback_tickets"), R"(["general"])");
}

TEST_F(FeedbackTwoAgents, ASentTextStaysSentWhenTheCounterCannotBeRaised) {
  ASSERT_TRUE(a.core->db->execute("CREATE TRIGGER no_counter BEFORE INSERT ON metadata WHEN NEW.key LIKE "
                                  "'feedback_count:%' BEGIN SELECT RAISE(ABORT, 'counter refused'); END"));
  base::log::ScopedCapture capture("warn");
  const ordered_json expected = {{"status", "sent"}, {"count_today", 1}, {"message", kSent}};
  EXPECT_EQ(value_of(a_side, "tavrel_feedback_send", {{"text", "once only"}}), expected.dump());
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM feedback_tickets WHERE rtrim(body, char(10)) = 'once only'"), 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'feedback_queue:%'"), 0);
  const auto warnings = capture.events_with_message("feedback day counter not updated");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].field("error").find("counter refused"), std::string::npos);
}

}  // namespace feedback_two_agents_test
}  // namespace tavrel::test
