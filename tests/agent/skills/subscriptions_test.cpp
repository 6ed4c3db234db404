// The skill subscription store on a real SQLCipher file: the transition table, the two listings,
// the count by state, and updates raced on two threads.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/skills/subscriptions.hpp"
#include "base/time.hpp"
#include "tests/support/temp_dir.hpp"

namespace subscriptions_test {
using namespace tavrel::agent;
using namespace tavrel::agent::skills;
using S = SubscriptionState;

// Every test starts from a fresh database holding contacts c1 and c2 and no subscriptions. db_ is
// declared after dir_, so it is destroyed first and drops its hold on the database before the
// directory object goes.
class SkillSubscriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    auto opened = Database::open(dir_ / "agent.db", key);
    // A fatal failure here leaves SetUp before *opened is touched, and gtest then skips the test
    // body, so no test runs with a null db_.
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
    add_contact("c1");
    add_contact("c2");
  }
  void add_contact(const std::string& id) {
    // The public key is just the bytes of the id and the mailbox is "mb-" plus the id, so c1 and
    // c2 differ in each of these columns.
    ASSERT_TRUE(db_->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES (?1, ?2, ?3, 0)",
                             {id, Blob(id.begin(), id.end()), "mb-" + id})
                    .has_value());
  }
  // Rows differ in id and contact alone; the 32 key bytes and the skill "pdf" are the same each
  // time. The store must therefore accept many subscriptions of one contact to one skill. A failed
  // assertion leaves this helper but not the calling test.
  void insert(const std::string& id, const std::string& contact = "c1") {
    const std::vector<std::uint8_t> kol(32, 0xab);
    auto row = insert_skill_subscription(*db_, id, contact, kol, "pdf", clock_);
    ASSERT_TRUE(row.has_value()) << row.error().display();
  }
  // Dereferences the result unchecked, so the row must exist. ids() below has the same
  // precondition: the listing must have succeeded.
  S state_of(const std::string& id) { return get_skill_subscription(*db_, id)->state; }
  std::vector<std::string> ids(const SubscriptionResult<std::vector<SkillSubscriptionRow>>& rows) {
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(row.subscription_id);
    return out;
  }

  tavrel::test::TempDir dir_;
  // Time moves when a test calls advance, which makes timestamps and the order of listings exact.
  tavrel::base::ManualClock clock_;
  std::shared_ptr<Database> db_;
};

TEST_F(SkillSubscriptions, TransitionTable) {
  const std::array<S, 4> all = {S::Requested, S::Active, S::Declined, S::Revoked};
  // Seven of the sixteen pairs are allowed. Each state may move to itself, nothing returns to
  // Requested, and Declined and Revoked lead nowhere else.
  const std::set<std::pair<S, S>> allowed = {{S::Requested, S::Requested}, {S::Requested, S::Active},
                                             {S::Requested, S::Declined},  {S::Active, S::Active},
                                             {S::Active, S::Revoked},      {S::Declined, S::Declined},
                                             {S::Revoked, S::Revoked}};
  // Each starting state reached through the table, then every target tried on a fresh row.
  const std::map<S, std::vector<S>> path = {{S::Requested, {}},
                                            {S::Active, {S::Active}},
                                            {S::Declined, {S::Declined}},
                                            {S::Revoked, {S::Active, S::Revoked}}};
  // Numbers the rows s0 to s15, so each pair gets a row that no earlier pair has moved.
  int n = 0;
  for (S from : all) {
    for (S to : all) {
      const std::string id = "s" + std::to_string(n++);
      insert(id);
      // For a start in Revoked this walks Requested to Active to Revoked, because Requested to
      // Revoked is not in the table. An empty path leaves the row as inserted.
      for (S step : path.at(from)) ASSERT_TRUE(update_skill_subscription_state(*db_, id, step, std::nullopt, clock_));
      auto moved = update_skill_subscription_state(*db_, id, to, std::nullopt, clock_);
      const bool ok = allowed.contains({from, to});
      EXPECT_EQ(moved.has_value(), ok) << subscription_state_text(from) << " -> " << subscription_state_text(to);
      // A refused move must also leave the stored state alone, not merely return an error.
      EXPECT_EQ(state_of(id), ok ? to : from);
      if (!ok) {
        EXPECT_EQ(moved.error().kind(), SubscriptionError::Kind::InvalidTransition);
        EXPECT_EQ(moved.error().display(), "invalid state transition: " +
                                               std::string(subscription_state_display(from)) + " → " +
                                               std::string(subscription_state_display(to)));
      }
    }
  }
  // An unknown id fails with its own error that names the id, not as an invalid transition.
  auto missing = update_skill_subscription_state(*db_, "nope", S::Active, std::nullopt, clock_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "subscription not found: nope");
}

TEST_F(SkillSubscriptions, ManifestKeptWhenNotGiven) {
  insert("m");
  const std::vector<std::uint8_t> manifest = {'{', '}'};
  ASSERT_TRUE(update_skill_subscription_state(*db_, "m", S::Active, manifest, clock_));
  // The first update runs at the insert time, so a difference of 10 below can come from the second
  // update alone.
  clock_.advance(std::chrono::seconds(10));
  // Active to Active is an allowed move. Passing no manifest keeps the stored one, yet the row
  // still counts as changed and gets a new updated_at.
  ASSERT_TRUE(update_skill_subscription_state(*db_, "m", S::Active, std::nullopt, clock_));
  auto row = get_skill_subscription(*db_, "m");
  EXPECT_EQ(row->signed_manifest, manifest);
  EXPECT_EQ(row->updated_at, row->created_at + 10);
}

TEST_F(SkillSubscriptions, PendingAndPerContactListings) {
  // The clock moves a second after each insert: p1, p2 and p3 at 0, 1 and 2, other at 3, then p1's
  // update at 4. No two rows tie, so the expected orders are unambiguous.
  for (const char* id : {"p1", "p2", "p3"}) {
    insert(id);
    clock_.advance(std::chrono::seconds(1));
  }
  insert("other", "c2");
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(update_skill_subscription_state(*db_, "p1", S::Active, std::nullopt, clock_));

  // A limit of -1 means no limit. p1 has left Requested and drops out; the rest come newest first,
  // across both contacts.
  EXPECT_EQ(ids(list_pending_skill_subscriptions(*db_, -1)), (std::vector<std::string>{"other", "p3", "p2"}));
  EXPECT_EQ(ids(list_pending_skill_subscriptions(*db_, 2)), (std::vector<std::string>{"other", "p3"}));
  // Zero is a real limit and gives an empty list, unlike -1.
  EXPECT_TRUE(list_pending_skill_subscriptions(*db_, 0)->empty());
  // Most recently changed first, whatever the state: p1 moved last.
  EXPECT_EQ(ids(list_skill_subscriptions_for_contact(*db_, "c1")), (std::vector<std::string>{"p1", "p3", "p2"}));
  // A contact without rows, even one that does not exist, gives an empty list and not an error.
  EXPECT_TRUE(list_skill_subscriptions_for_contact(*db_, "nobody")->empty());
}

TEST_F(SkillSubscriptions, CountByState) {
  EXPECT_TRUE(count_skill_subscriptions_by_state(*db_)->empty());
  insert("a");
  insert("b");
  ASSERT_TRUE(update_skill_subscription_state(*db_, "b", S::Declined, std::nullopt, clock_));
  // States without rows are left out and not reported as zero: active and revoked have no key
  // here.
  EXPECT_EQ(*count_skill_subscriptions_by_state(*db_),
            (std::map<std::string, std::int64_t>{{"declined", 1}, {"requested", 1}}));
}

TEST_F(SkillSubscriptions, RacedApproveAndDeclineLeaveOneWinner) {
  constexpr int kRows = 200;
  for (int i = 0; i < kRows; ++i) insert("r" + std::to_string(i));
  // Indexed by side, 0 for approve and 1 for decline. Each thread writes its own vectors;
  // vector<bool> packs neighbouring flags into shared words, so two threads writing one vector
  // would race even on different rows.
  std::array<std::vector<bool>, 2> won{std::vector<bool>(kRows), std::vector<bool>(kRows)};
  std::array<std::vector<bool>, 2> lost_by_transition{std::vector<bool>(kRows), std::vector<bool>(kRows)};
  auto racer = [&](int side) {
    const S target = side == 0 ? S::Active : S::Declined;
    for (int i = 0; i < kRows; ++i) {
      auto r = update_skill_subscription_state(*db_, "r" + std::to_string(i), target, std::nullopt, clock_);
      won[side][i] = r.has_value();
      // Keeps losing by the transition rule apart from other failures, such as a database error,
      // which would leave both flags false.
      lost_by_transition[side][i] = !r && r.error().kind() == SubscriptionError::Kind::InvalidTransition;
    }
  };
  std::thread approve(racer, 0);
  std::thread decline(racer, 1);
  // Both joins must come before the flags are read, and before the locals that racer captured by
  // reference go away.
  approve.join();
  decline.join();
  for (int i = 0; i < kRows; ++i) {
    const S final_state = state_of("r" + std::to_string(i));
    ASSERT_TRUE(final_state == S::Active || final_state == S::Declined) << i;
    // Active and Declined cannot follow each other, so whichever update lands second must fail.
    // The final state thus tells which side won: Active gives 0, Declined gives 1, and 1 - winner
    // is the loser.
    const int winner = final_state == S::Active ? 0 : 1;
    EXPECT_TRUE(won[winner][i]) << i;
    EXPECT_FALSE(won[1 - winner][i]) << i;
    EXPECT_TRUE(lost_by_transition[1 - winner][i]) << i;
  }
}

}  // namespace subscriptions_test
