// The friend memory store on a real SQLCipher file with a manual clock: confidence bounds, the
// newest-100 listing and its case-sensitive type filter, profiles read as stored, and the event
// date and reminder checks.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "agent/memory/service.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace memory_store_test {
using namespace tavrel::agent;
using tavrel::agent::memory::FriendProfile;
using tavrel::agent::memory::MemoryService;

// Each test gets its own database file. Members are destroyed in reverse order, so the service and
// database handles go before the runtime, the clock and the directory that holds the file.
class MemoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    key.fill(3);
    auto opened = Database::open(dir_ / "agent.db", key);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use an
    // empty db_ or service_.
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
    // Built here rather than at its declaration because it needs the opened database; hence the
    // optional.
    service_.emplace(db_, clock_);
  }
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return tavrel::test::block_on(runtime_, std::move(op));
  }
  // The content is the same for each call, so a test that adds repeatedly also relies on equal
  // memories being kept as separate rows.
  Result<std::string> add(const std::string& type, std::optional<double> confidence = std::nullopt) {
    return run(service_->add_memory("c1", type, "likes tea", confidence, std::nullopt, std::nullopt));
  }
  Result<std::string> event(const std::string& date, std::optional<std::int64_t> reminder = std::nullopt) {
    return run(service_->add_event("c1", "birthday", date, std::nullopt, reminder, std::nullopt));
  }
  // The outer result is the query's success, the inner optional its value. If either is missing,
  // the test is marked failed and T{} is returned, so that the caller can run on without
  // dereferencing nothing.
  template <class T>
  T scalar(const std::string& sql) {
    auto read = db_->with_connection([&](Connection& c) { return c.query_value<T>(sql); });
    EXPECT_TRUE(read.has_value() && read->has_value()) << sql;
    return read && *read ? **read : T{};
  }
  std::int64_t count(const std::string& table) { return scalar<std::int64_t>("SELECT COUNT(*) FROM " + table); }

  tavrel::test::TempDir dir_;
  tavrel::base::ManualClock clock_;
  tavrel::base::Runtime runtime_{1};
  std::shared_ptr<Database> db_;
  std::optional<MemoryService> service_;
};

TEST_F(MemoryStore, ConfidenceBounds) {
  struct Case {
    std::optional<double> given;
    std::string error;  // empty: stored
    double stored = 0;
  };
  // Both ends of the range are inclusive, and an omitted confidence is stored as 0.5. NaN needs
  // its own case because every ordered comparison with it is false: a check written as "below 0 or
  // above 1" would let it in. The messages print the number in short form, so 2.0 reads "got 2".
  const std::vector<Case> cases = {
      {0.0, "", 0.0},
      {1.0, "", 1.0},
      {std::nullopt, "", 0.5},
      {1.0000001, "memory: confidence must be 0.0-1.0, got 1.0000001"},
      {-0.0001, "memory: confidence must be 0.0-1.0, got -0.0001"},
      {2.0, "memory: confidence must be 0.0-1.0, got 2"},
      {std::numeric_limits<double>::quiet_NaN(), "memory: confidence must be 0.0-1.0, got NaN"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so a refusal is shown by an unchanged count, not by an empty
    // table.
    const auto before = count("friend_memories");
    auto added = add("fact", c.given);
    if (c.error.empty()) {
      ASSERT_TRUE(added.has_value()) << added.error().display();
      auto listed = run(service_->list_memories("c1", std::nullopt));
      ASSERT_TRUE(listed.has_value());
      // Earlier cases have left their rows behind; the returned id picks out the one just added.
      auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& m) { return m.memory_id == *added; });
      ASSERT_NE(it, listed->end());
      EXPECT_EQ(it->confidence, c.stored);
      EXPECT_EQ(it->created_at, it->updated_at);
      EXPECT_EQ(it->source_messages, "[]");
    } else {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error().kind(), AgentErrorKind::kMemory);
      EXPECT_EQ(added.error().display(), c.error);
      EXPECT_EQ(count("friend_memories"), before);
    }
  }
}

TEST_F(MemoryStore, ListsTheNewestHundredWithAnExactTypeFilter) {
  // Gives 75 facts and 75 habits, one second apart, so no two share an updated_at and the expected
  // order is strict.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(add(i % 2 == 0 ? "fact" : "habit"));
    clock_.advance(std::chrono::seconds(1));
  }
  // Stored after the last advance, so it is newer than all of c1's rows and would head the first
  // listing if the contact filter were missing. The last argument is the expiry checked at the
  // end.
  ASSERT_TRUE(run(service_->add_memory("c2", "fact", "other", std::nullopt, std::nullopt, 5)));
  auto all = run(service_->list_memories("c1", std::nullopt));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 100U);
  // The clock moved once more after the last add, so the newest c1 row is one second old. A
  // hundred rows then reach back to newest - 99.
  const auto newest = static_cast<std::int64_t>(clock_.unix_seconds_now()) - 1;
  EXPECT_EQ(all->front().updated_at, newest);
  EXPECT_EQ(all->back().updated_at, newest - 99);
  EXPECT_TRUE(std::is_sorted(all->begin(), all->end(),
                             [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; }));

  auto facts = run(service_->list_memories("c1", std::string("fact")));
  // All 75 facts come back, so the type filter applies before the limit. Filtering the newest 100
  // afterwards would leave 50.
  ASSERT_EQ(facts->size(), 75U);
  for (const auto& m : *facts) EXPECT_EQ(m.memory_type, "fact");
  EXPECT_TRUE(run(service_->list_memories("c1", std::string("Fact")))->empty());

  auto other = run(service_->list_memories("c2", std::nullopt));
  ASSERT_EQ(other->size(), 1U);
  EXPECT_EQ(other->front().expires_at, 5);
}

TEST_F(MemoryStore, ProfilesAreReadAsStored) {
  // A contact without a profile is a successful read of an empty optional, not an error.
  auto none = run(service_->get_profile("c1"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The other columns are left out on purpose: the comparison below shows what they read as, such
  // as "[]", 0.5 and "cold".
  ASSERT_TRUE(db_->execute("INSERT INTO friend_profiles (contact_id, interests, timezone_guess, updated_at) "
                           "VALUES ('c1', '[\"jazz\"]', 'Europe/Oslo', 42)"));
  auto found = run(service_->get_profile("c1"));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, (FriendProfile{"c1", "[\"jazz\"]", "[]", std::nullopt, "Europe/Oslo", 0.5, "cold", 42}));

  // A stored value of the wrong type is a database error, not a made-up profile.
  ASSERT_TRUE(db_->execute("INSERT INTO friend_profiles (contact_id, interests, updated_at) VALUES ('c2', x'07', 1)"));
  auto broken = run(service_->get_profile("c2"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), AgentErrorKind::kDatabase);
}

TEST_F(MemoryStore, EventDates) {
  const std::string format = "memory: invalid date format: ";
  // The rows pin the order of the checks: shape first, then year, month and day as numbers, then
  // the ranges, and last the length of the month. So "2024-1a-05" has a valid shape and fails on
  // its month, while "2024-1-5" fails on shape. "2024-+1-05" is accepted, as a leading plus counts
  // as part of the number. 1900 is divisible by 100 but not by 400 and has no 29 February; 2000
  // has one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-02-29", ""},
      {"2000-02-29", ""},
      {"2100-12-31", ""},
      {"1900-01-01", ""},
      {"2024-+1-05", ""},
      {"1900-02-29", "memory: invalid date: 1900-02-29 (month 2 has at most 28 days)"},
      {"2023-02-29", "memory: invalid date: 2023-02-29 (month 2 has at most 28 days)"},
      {"2024-04-31", "memory: invalid date: 2024-04-31 (month 4 has at most 30 days)"},
      {"1899-12-31", "memory: date out of range: 1899-12-31"},
      {"2101-01-01", "memory: date out of range: 2101-01-01"},
      {"2024-00-10", "memory: date out of range: 2024-00-10"},
      {"2024-13-01", "memory: date out of range: 2024-13-01"},
      {"2024-01-00", "memory: date out of range: 2024-01-00"},
      {"2024-1-5", format + "2024-1-5 (expected YYYY-MM-DD)"},
      {"2024/01/05", format + "2024/01/05 (expected YYYY-MM-DD)"},
      {"", format + " (expected YYYY-MM-DD)"},
      {"abcd-01-05", "memory: invalid year"},
      {"2024-1a-05", "memory: invalid month"},
      {"2024-01-+a", "memory: invalid day"},
      {"2024-++-05", "memory: invalid month"},
  };
  for (const auto& [date, error] : cases) {
    const auto before = count("friend_events");
    auto added = event(date);
    if (error.empty()) {
      ASSERT_TRUE(added.has_value()) << date << ": " << added.error().display();
      // The text is stored exactly as given, so "2024-+1-05" keeps its plus sign.
      EXPECT_EQ(scalar<std::string>("SELECT event_date FROM friend_events WHERE event_id = '" + *added + "'"), date);
    } else {
      ASSERT_FALSE(added.has_value()) << date;
      EXPECT_EQ(added.error().display(), error) << date;
      EXPECT_EQ(count("friend_events"), before) << date;
    }
  }
}

TEST_F(MemoryStore, ReminderDays) {
  auto stored_reminder = [&](const std::string& id) {
    return scalar<std::int64_t>("SELECT reminder_days FROM friend_events WHERE event_id = '" + id + "'");
  };
  // Zero is a value of its own and must not be taken for an absent reminder, which is stored as 1.
  auto zero = event("2024-05-01", 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(stored_reminder(*zero), 0);
  auto absent = event("2024-05-01");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(stored_reminder(*absent), 1);
  auto negative = event("2024-05-01", -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().display(), "memory: reminder_days must be >= 0, got -1");
  // A bad date is reported before a bad reminder.
  EXPECT_EQ(event("2024-13-01", -1).error().display(), "memory: date out of range: 2024-13-01");
  // The two accepted events, although they share contact, type and date; the refused ones left no
  // row.
  EXPECT_EQ(count("friend_events"), 2);
}

}  // namespace memory_store_test
