// The token buckets of the tool-call entry on a manual clock: the cost table, the refill, the
// rounding of the wait, one bucket per session type, and a bucket charged from many threads.
#include "agent/mcp/dispatcher/rate_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/entry_fixture.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;

class RateLimit : public test::EntryFixture {};

TEST_F(RateLimit, CostsByExactName) {
  const struct {
    const char* name;
    std::uint32_t cost;
  } cases[] = {
      {"tavrel_help", 1},           {"tavrel_get_locale", 1},       {"tavrel_contact_list", 2},
      {"tavrel_quarantine_list", 2}, {"tavrel_confirm", 10},         {"tavrel_set_locale", 10},
      {"tavrel_message_send", 25},  {"tavrel_feedback_send", 25},    {"tavrel_contact_delete", 50},
      {"tavrel_transfer_cancel", 50}, {"tavrel_route", 5},           {"tavrel_agent_task_cancel", 5},
      {"tavrel_nope", 5},           {"tavrel_help ", 5},             {"TAVREL_HELP", 5},
      {"", 5},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_cost(c.name), c.cost) << c.name;
}

TEST_F(RateLimit, SixCostlyCallsPassTheSeventhWaitsTenSecondsAndTheRefillLetsACallThrough) {
  base::ManualClock clock;
  RateLimitBuckets buckets(clock);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buckets.charge("mcp_stdio", 50), std::nullopt) << i;
  EXPECT_EQ(buckets.charge("mcp_stdio", 50), std::optional<std::uint64_t>(10));
  // The refusal took nothing: one second later there are 5 tokens, so a call of 5 passes and the
  // next call of 1 is refused.
  clock.advance(1s);
  EXPECT_EQ(buckets.charge("mcp_stdio", 5), std::nullopt);
  EXPECT_EQ(buckets.charge("mcp_stdio", 1), std::optional<std::uint64_t>(1));
  clock.advance(2s);
  EXPECT_EQ(buckets.charge("mcp_stdio", 10), std::nullopt);
  // Another session type has its own full bucket.
  EXPECT_EQ(buckets.charge("ipc_http", 50), std::nullopt);
}

TEST_F(RateLimit, WaitIsRoundedUpToWholeSecondsAndTheBucketNeverExceedsItsCapacity) {
  base::ManualClock clock;
  RateLimitBuckets buckets(clock);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(buckets.charge("s", 50), std::nullopt);
  clock.advance(4980ms);  // 24.9 tokens
  EXPECT_EQ(buckets.charge("s", 25), std::optional<std::uint64_t>(1));
  clock.advance(1s);
  EXPECT_EQ(buckets.charge("s", 25), std::nullopt);
  // A long pause fills the bucket to 300, not beyond.
  clock.advance(std::chrono::hours(1));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(buckets.charge("s", 50), std::nullopt) << i;
  EXPECT_EQ(buckets.charge("s", 1), std::optional<std::uint64_t>(1));
}

TEST_F(RateLimit, SixteenThreadsOnOneBucketTakeExactlyItsTokens) {
  base::ManualClock clock;  // never moves: no refill
  RateLimitBuckets buckets(clock);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        if (!buckets.charge("ipc_http", 1)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 300);
}


TEST_F(RateLimit, RefusalIsAnOrdinaryAnswerWithAWarnAndNoAuditRow) {
  base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=warn");
  drain_to(20);
  EXPECT_EQ(value_of("tavrel_message_send", {{"contact_id", "c"}}),
            R"({"status":"rate_limited","error":"rate_limited","tool":"tavrel_message_send","cost_weight":25,)"
            R"("wait_seconds":1,"hint":"This caller has exhausted its rate-limit bucket. Retry in ~1 second(s). )"
            R"(The bucket refills at 5/sec up to 300 tokens."})");
  const auto warned = capture.events_with_message("SEC-P1-M24: rate-limited — caller exhausted token bucket");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("cost"), "25");
  EXPECT_EQ(warned[0].field("wait_secs"), "1");
  EXPECT_EQ(warned[0].field("session_type"), "ipc_http");
  EXPECT_TRUE(executed().empty());
  EXPECT_EQ(audit_rows(), "");
  // The other session type is charged to its own bucket.
  EXPECT_EQ(value_of("tavrel_help", ordered_json::object(), "mcp_stdio"),
            R"({"ran":"tavrel_help","_meta":{"unread_summary":{"count":0,"latest_sender_hint":null,)"
            R"("latest_created_at":null}}})");
}

}  // namespace
}  // namespace tavrel::agent::mcp
