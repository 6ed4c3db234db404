/*
 * Checks the daily feedback counter and the feedback queue, which share one metadata table,
 * through a database opened in a temporary directory. A manual clock decides which day's counter
 * row is used and which seconds end a queue key. Tests write through the increment and insert
 * calls, or put raw rows in place, then read back both the interpreted result and the stored text.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/feedback_metadata.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;

class FeedbackMetadata : public ::testing::Test {
 protected:
  FeedbackMetadata() {
    auto opened = AgentCore::open(dir_ / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    // ASSERT_ macros return from the function, which a constructor does not allow, and EXPECT_
    // carries on; aborting keeps a failed open from being dereferenced below.
    if (!opened) std::abort();
    core_ = std::move(*opened);
  }

  Database& db() { return *core_->db; }
  void put(const std::string& key, const std::string& value) { ASSERT_TRUE(metadata_upsert(db(), key, value)); }
  // The outer value is the query's success and the inner one the row's presence, so a failed read
  // and an absent row both give "(none)".
  std::string count_text() {
    auto value = metadata_get(db(), feedback_count_key(clock_));
    return value && *value ? **value : "(none)";
  }

  // Declared before core_, so it is destroyed after the fixture's reference to the core is
  // released.
  test::TempDir dir_;
  // 1 January 2025, 00:00:30 UTC.
  base::ManualClock clock_{base::SystemTime{std::chrono::seconds{1'735'689'630}}};
  std::shared_ptr<AgentCore> core_;
};

TEST_F(FeedbackMetadata, DailyCountUpToTheLimit) {
  // 1735689630 / 86400 is 20089 whole days, with 30 seconds left over.
  EXPECT_EQ(feedback_count_key(clock_), "feedback_count:day-20089");
  EXPECT_EQ(metadata_get_int(db(), clock_).value(), 0);
  EXPECT_EQ(count_text(), "(none)");
  ASSERT_TRUE(metadata_increment(db(), clock_));
  EXPECT_EQ(count_text(), "1");
  for (int i = 1; i < 29; ++i) ASSERT_TRUE(metadata_increment(db(), clock_));
  EXPECT_EQ(metadata_get_int(db(), clock_).value(), 29);
  // The 30th increment still succeeds; it is the read that refuses once the stored count reaches
  // 30.
  ASSERT_TRUE(metadata_increment(db(), clock_));
  const auto refused = metadata_get_int(db(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kGroup);
  EXPECT_EQ(refused.error().display(), "group: daily feedback limit reached (30/day)");

  // The next UTC day starts at 0 and leaves yesterday's row as it was.
  clock_.advance(24h);
  EXPECT_EQ(feedback_count_key(clock_), "feedback_count:day-20090");
  EXPECT_EQ(metadata_get_int(db(), clock_).value(), 0);
  auto yesterday = metadata_get(db(), "feedback_count:day-20089");
  ASSERT_TRUE(yesterday && *yesterday);
  EXPECT_EQ(**yesterday, "30");

  // Before 1970 the day is 0.
  clock_.set_system(base::SystemTime{} - 10s);
  EXPECT_EQ(feedback_count_key(clock_), "feedback_count:day-0");
}

TEST_F(FeedbackMetadata, CountThatIsNoNumber) {
  for (const char* stored : {"abc", "", "-"}) {
    put(feedback_count_key(clock_), stored);
    EXPECT_EQ(metadata_get_int(db(), clock_).value(), 0) << stored;
    ASSERT_TRUE(metadata_increment(db(), clock_));
    EXPECT_EQ(count_text(), "1") << stored;
  }
  // A count already past 30 is refused too, not just an exact match.
  put(feedback_count_key(clock_), "31");
  EXPECT_FALSE(metadata_get_int(db(), clock_));
}

TEST_F(FeedbackMetadata, QueueInTheOrderWritten) {
  EXPECT_TRUE(list_feedback_queue(db()).value().empty());
  // Rows of other families, or that only contain the prefix, are never listed.
  for (const char* key : {"x:feedback_queue:1", "FEEDBACK_QUEUE:1", "feedback-queue:1", "feedback_queue"}) {
    // In an SQL LIKE pattern, "_" matches any character and ASCII case is ignored, so a plain LIKE
    // on the prefix would let some of these in.
    put(key, "not feedback");
  }
  const std::vector<std::string> texts = {"first", "second", "third", "第四"};
  for (const auto& text : texts) ASSERT_TRUE(metadata_insert(db(), text, clock_));  // all in one second
  const auto queued = list_feedback_queue(db());
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->size(), texts.size());
  // A version 7 UUID, then the clock's seconds, which are equal for all four rows and so cannot
  // order them.
  const std::regex key_shape("feedback_queue:[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}:1735689630");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(std::regex_match((*queued)[i].first, key_shape)) << (*queued)[i].first;
    EXPECT_EQ((*queued)[i].second, texts[i]);
  }
}

TEST_F(FeedbackMetadata, DatabaseErrorsComeBackUnchanged) {
  // The trigger makes every insert into the table fail with a known text, which must survive into
  // the returned error.
  auto made = db().with_connection([](Connection& c) {
    return c.exec_batch("CREATE TRIGGER refuse BEFORE INSERT ON metadata BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  ASSERT_TRUE(made);
  for (const auto& result : {metadata_insert(db(), "x", clock_), metadata_increment(db(), clock_)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AgentErrorKind::kDatabase);
    EXPECT_NE(result.error().display().find("refused"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
