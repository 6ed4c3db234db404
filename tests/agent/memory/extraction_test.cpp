/*
 * Drives run_extraction against an in-memory database and a manual clock, with an analyser whose
 * answer the test chooses, then reads the stored rows back with plain SQL. The fixture owns the
 * runtime, clock and database. A test builds a batch, hands it over with an analyser, waits for
 * the coroutine to end, and then checks row counts, column values and captured warnings. The table
 * tests need no database: they call the due-date and priority mappings and the mock analyser's
 * phrase matcher directly.
 */
#include "agent/memory/extraction.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "agent/memory/llm.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"

namespace tavrel::agent::memory {
namespace {

using namespace std::chrono_literals;

// An analyser that answers with a fixed extraction, optionally after a wait on the test clock.
class ScriptedLlm final : public LlmClient {
 public:
  ScriptedLlm(LlmExtraction answer, base::Clock* clock = nullptr, base::Nanos delay = {})
      : answer_(std::move(answer)), clock_(clock), delay_(delay) {}
  boost::asio::awaitable<Result<LlmExtraction>> extract(const std::vector<LlmMessage>&) override {
    // Counted before any wait, so a call that is later abandoned by the time limit is counted too.
    ++calls;
    if (clock_ != nullptr) co_await clock_->sleep_for(delay_);
    co_return answer_;
  }
  std::atomic<int> calls{0};

 private:
  LlmExtraction answer_;
  // Not owned. Null means the answer comes at once; a clock passed in must outlive the pending
  // call.
  base::Clock* clock_;
  base::Nanos delay_;
};

class Extraction : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    db = Database::open(":memory:", key).value();
    // batch() names c1 as its contact, so extracted rows have an existing contact to refer to.
    ASSERT_TRUE(db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)"));
  }
  std::vector<LlmMessage> batch(std::string content = "hello") {
    // The last field is the receive time in Unix seconds. The filter test expects its due date to
    // be counted from it: 1'780'000'000 + 345'600 = 1'780'345'600.
    return {LlmMessage{"user", std::move(content), "c1", 1'780'000'000}};
  }
  // Blocks the test thread until extraction has ended, so rows can be read on return. A test that
  // must advance the clock meanwhile cannot use it and spawns the coroutine instead.
  Result<void> run(std::shared_ptr<LlmClient> llm, std::vector<LlmMessage> b) {
    return test::block_on(rt, run_extraction(db, clock, std::move(llm), std::move(b)));
  }
  // The argument is pasted into the SQL as it stands, so it may carry a WHERE clause, as the
  // timeout test's does. Pass literals.
  std::int64_t count(const char* table) {
    return db->with_connection([&](Connection& c) {
      return c.query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table).value().value();
    });
  }
  base::Runtime rt{2};
  base::ManualClock clock;
  std::shared_ptr<Database> db;
};

// One answer mixes entries to keep with entries to drop. The exact row list then also shows that a
// refused entry does not stop the ones after it, since " kept untrimmed " follows it.
TEST_F(Extraction, MemoryAndTaskFilters) {
  LlmExtraction answer;
  // The threshold is inclusive: 0.3 is kept, 0.29 dropped. Exactly 500 bytes still fits. The type
  // must match in case, so "Preference" is dropped. Confidence 1.5 passes the threshold and is
  // turned away later, by the store's own range check.
  answer.memories = {
      {"fact", "at threshold", 0.3},
      {"fact", "below threshold", 0.29},
      {"habit", std::string(500, 'x'), 0.9},
      {"habit", std::string(499, 'y') + "  ", 0.9},  // 501 bytes, trims below 500: still skipped
      {"Preference", "capital type", 0.9},
      {"opinion", "unknown type", 0.9},
      {"preference", " \t\xE3\x80\x80 ", 0.9},  // blank after Unicode trimming
      {"preference", "refused by the store", 1.5},
      {"preference", " kept untrimmed ", 0.7},
  };
  answer.tasks = {
      {"by friday task", std::string("by friday"), std::string("important"), 0.3},
      {"low task", std::nullopt, std::nullopt, 0.29},
      {std::string(501, 't'), std::nullopt, std::nullopt, 0.9},
      {"   ", std::nullopt, std::nullopt, 0.9},
  };
  base::log::ScopedCapture capture("tavrel_agent=warn");
  ASSERT_TRUE(run(std::make_shared<ScriptedLlm>(answer), batch("he said \"hi\"")));

  auto memories = db->with_connection([](Connection& c) {
    std::vector<std::string> out;
    // Rows come back in the order they were inserted, so the comparison below checks order as well
    // as content.
    auto s = c.prepare("SELECT content, source_messages FROM friend_memories ORDER BY rowid").value();
    while (s.step().value()) out.push_back(s.get<std::string>(0).value() + "|" + s.get<std::string>(1).value());
    return out;
  });
  // The batch's message texts are stored as a JSON array, so the quotes inside the message come
  // back escaped.
  const std::string sources = R"(["he said \"hi\""])";
  EXPECT_EQ(memories, (std::vector<std::string>{"at threshold|" + sources, std::string(500, 'x') + "|" + sources,
                                                " kept untrimmed |" + sources}));
  // Exactly one event: entries dropped by the filters do not log this message, while the one the
  // store refused does.
  auto warned = capture.events_with_message("failed to store extracted memory");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "memory: confidence must be 0.0-1.0, got 1.5");

  auto task = db->with_connection([](Connection& c) {
    auto s = c.prepare("SELECT title, priority, due_date, contact_id, task_type, status FROM tasks").value();
    EXPECT_TRUE(s.step().value());
    return s.get<std::string>(0).value() + "|" + s.get<std::string>(1).value() + "|" +
           std::to_string(s.get<std::int64_t>(2).value()) + "|" + s.get<std::string>(3).value() + "|" +
           s.get<std::string>(4).value() + "|" + s.get<std::string>(5).value();
  });
  EXPECT_EQ(task, "by friday task|high|" + std::to_string(1'780'000'000 + 345'600) + "|c1|task|todo");
  EXPECT_EQ(count("tasks"), 1);
}

TEST(ExtractionTables, DueAndPriority) {
  const std::int64_t now = 1000;
  // Offsets are fixed spans, not calendar steps: "next month" is 2'592'000 seconds, which is 30
  // days. "by " with its space is enough to match as a prefix and gives four days, 4 * 86'400 =
  // 345'600; "by" alone does not match. Capitals prevent a match.
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> due[] = {
      {std::nullopt, std::nullopt},       {"today", now + 43'200},          {"tonight", now + 43'200},
      {"tomorrow", now + 86'400},         {"this weekend", now + 259'200},  {"next week", now + 604'800},
      {"next month", now + 2'592'000},    {"by friday", now + 345'600},     {"by ", now + 345'600},
      {"By friday", std::nullopt},        {"in two days", std::nullopt},    {"by", std::nullopt},
      {"Tomorrow", std::nullopt},
  };
  for (const auto& [phrase, expected] : due) EXPECT_EQ(due_date_for(phrase, now), expected) << phrase.value_or("-");
  // Unknown words, other capitals and a missing priority all fall back to medium. "asap" does too,
  // although the phrase matcher below reports that word in a message as "urgent".
  const std::pair<std::optional<std::string>, std::string> priorities[] = {
      {"low", "low"},       {"high", "high"},       {"important", "high"}, {"urgent", "urgent"},
      {"asap", "medium"},   {"medium", "medium"},   {"Urgent", "medium"},  {std::nullopt, "medium"},
  };
  for (const auto& [given, stored] : priorities) EXPECT_EQ(priority_for(given), stored) << given.value_or("-");
}

TEST_F(Extraction, SlowAnalyserTimesOutAndMarksTheBatch) {
  LlmExtraction answer;
  answer.memories = {{"fact", "late fact", 0.9}};
  // Six seconds outlasts the five-second limit, so after a five-second advance the limit has
  // expired and the answer has not arrived.
  auto llm = std::make_shared<ScriptedLlm>(answer, &clock, 6s);
  base::log::ScopedCapture capture("tavrel_agent=warn");
  // A named lambda: a coroutine made from a temporary lambda would outlive its captures.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto r = co_await run_extraction(db, clock, llm, batch());
    EXPECT_TRUE(r.has_value());
  };
  // Spawned rather than blocked on, which leaves this thread free to move the clock.
  auto done = rt.spawn(body());
  while (clock.sleepers() < 2) std::this_thread::sleep_for(1ms);
  // By now both the analyser's wait and the time limit are registered as sleepers. Advancing
  // earlier could let the limit start counting from the moved time, and the loop below would then
  // wait for ever.
  clock.advance(5s);
  while (!done.is_finished()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(capture.events_with_message("LLM extraction timed out after 5s").size(), 1u);
  EXPECT_EQ(count("friend_memories"), 0);
  // A timeout still counts as handled: the batch is marked done although nothing was stored.
  EXPECT_EQ(count("metadata WHERE key LIKE 'extraction:%' AND value = 'done'"), 1);
}

TEST_F(Extraction, SameBatchTwiceStoresOnce) {
  auto llm = std::make_shared<MockLlmClient>();
  ASSERT_TRUE(run(llm, batch("I like tea. Remind me to buy milk tomorrow")));
  // The repeat must succeed as well; a batch already handled is not an error.
  ASSERT_TRUE(run(llm, batch("I like tea. Remind me to buy milk tomorrow")));
  EXPECT_EQ(count("friend_memories"), 1);
  EXPECT_EQ(count("tasks"), 1);
  // A different receive time is a different batch.
  auto later = batch("I like tea. Remind me to buy milk tomorrow");
  // One second is enough to make a new batch, and the same text is then stored again: memories are
  // not merged by content.
  later[0].timestamp += 1;
  ASSERT_TRUE(run(llm, later));
  EXPECT_EQ(count("friend_memories"), 2);
}

TEST_F(Extraction, MarkerReadFailureStoresNothing) {
  // The marker lookup now fails before the analyser is asked, which is why calls stays 0. Going on
  // without the lookup could store a batch twice.
  ASSERT_TRUE(db->execute("DROP TABLE metadata"));
  auto llm = std::make_shared<ScriptedLlm>(LlmExtraction{{{"fact", "f", 0.9}}, {}});
  auto r = run(llm, batch());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_EQ(llm->calls.load(), 0);
  EXPECT_EQ(count("friend_memories"), 0);
}

TEST(MockLlm, PhraseMatcher) {
  struct Case {
    std::string text;
    std::vector<ExtractedMemory> memories;
    std::vector<ExtractedTask> tasks;
  };
  // Memory content is lower-cased, ends at a full stop or exclamation mark but not at a comma, and
  // is cut from 250 to 200 characters in the last row. Task titles keep their case. Triggers match
  // inside words: "Chi likes tea" contains "i like", leaving "s tea". Different kinds are searched
  // independently, so the hiking sentence yields overlapping preference, fact and habit texts.
  const Case cases[] = {
      {"My favorite color is blue.", {{"preference", "color is blue", 0.7}}, {}},
      {"I LIKE Jazz!", {{"preference", "jazz", 0.7}}, {}},
      {"I like.", {}, {}},
      {"I like: jazz, blues", {{"preference", "jazz, blues", 0.7}}, {}},
      {"My favorite is pizza but I like sushi", {{"preference", "sushi", 0.7}}, {}},
      {"Chi likes tea", {{"preference", "s tea", 0.7}}, {}},
      {"I work at Acme Corp. It is great", {{"fact", "acme corp", 0.8}}, {}},
      {"Remind me to call Mom tomorrow, it's urgent!",
       {},
       {{"to call Mom tomorrow, it's urgent", std::string("tomorrow"), std::string("urgent"), 0.7}}},
      {"Don't forget the report asap", {}, {{"the report asap", std::nullopt, std::string("urgent"), 0.7}}},
      {"Don\xE2\x80\x99t forget the report", {}, {}},
      {"I need to finish this, important", {}, {{"finish this, important", std::nullopt, std::string("high"), 0.7}}},
      {"I love hiking and I live in Oslo, every morning I run. Remind me to stretch",
       {{"preference", "hiking and i live in oslo, every morning i run", 0.7},
        {"fact", "oslo, every morning i run", 0.8},
        {"habit", "i run", 0.6}},
       {{"to stretch", std::nullopt, std::nullopt, 0.7}}},
      // Lower-casing that changes byte length before the trigger keeps the title's cut in place.
      {"\xC8\xBA\xC8\xBA remind me to Pay", {}, {{"to Pay", std::nullopt, std::nullopt, 0.7}}},
      {"I like " + std::string(250, 'z'), {{"preference", std::string(200, 'z'), 0.7}}, {}},
  };
  for (const auto& c : cases) {
    auto got = MockLlmClient::extract_now({LlmMessage{"user", c.text, "c1", 0}});
    // The comparison includes order: preference, then fact, then habit.
    EXPECT_EQ(got.memories, c.memories) << c.text;
    EXPECT_EQ(got.tasks, c.tasks) << c.text;
  }
  EXPECT_TRUE(MockLlmClient::extract_now({}).memories.empty());
}

}  // namespace
}  // namespace tavrel::agent::memory
