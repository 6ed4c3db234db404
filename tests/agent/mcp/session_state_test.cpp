// The per-process session state on a manual clock: hand-off state changes, receipts and observed
// capabilities read back as copies, and the verification codes with their expiry and single use.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "agent/mcp/session_state.hpp"
#include "base/time.hpp"

namespace tavrel::agent::mcp {

// Stands in for the writers of the hand-off, receipt and capability maps, which this build lacks.
struct SessionStateTestPeer {
  // Writes straight into the map and takes no lock here, so a test must call it before it starts
  // threads that use the same state. The same holds for the two functions below.
  static void add_handoff(SessionState& s, Handoff h) {
    // Copied before the move below, so that the key does not refer into the object that is being
    // moved from.
    std::string id = h.handoff_id;
    // An entry with the same id is replaced as a whole, including its state, reason and times.
    s.handoffs_.insert_or_assign(std::move(id), std::move(h));
  }
  // The key is the pair of contact and message, so the same message id can exist under two
  // contacts without one receipt replacing the other.
  static void add_receipt(SessionState& s, std::string contact, std::string message, ReceiptState r) {
    s.receipts_.insert_or_assign({std::move(contact), std::move(message)}, r);
  }
  static void add_capabilities(SessionState& s, std::string contact, ObservedCapabilities c) {
    s.capabilities_.insert_or_assign(std::move(contact), c);
  }
};

namespace {

using namespace std::chrono_literals;
using Peer = SessionStateTestPeer;

// Expected times are written as offsets from this value. It must equal the wall time that a
// default-constructed ManualClock starts with, or each of those comparisons fails.
constexpr std::uint64_t kStart = 1'780'000'000;  // the manual clock's wall time at creation

// The state is left at the type's default, which has to be pending for the accept and reject tests
// to work. Both times are 100, far from kStart, so a time written by a later change is easy to
// tell from the initial one.
Handoff pending_handoff(std::string id) {
  Handoff h;
  h.handoff_id = std::move(id);
  h.from_agent = "agent-a";
  h.to_agent = "agent-b";
  // "b" stands before "a" on purpose: a container that sorts its keys would swap them, and the
  // payload check after accepting would fail.
  h.payload = nlohmann::ordered_json::parse(R"({"b":1,"a":2})");
  h.created_at = 100;
  h.updated_at = 100;
  return h;
}

// The times follow from the clock steps: h1 is accepted after 7 seconds, at kStart + 7, and h2 is
// rejected after 5 more, at kStart + 12.
TEST(SessionState, HandoffStateChanges) {
  base::ManualClock clock;
  SessionState state(clock);
  // A fresh process knows no hand-off.
  EXPECT_EQ(state.accept_handoff("h1").error(), "handoff_id not found");
  // A missing entry gives the same error for both operations, unlike the refusal of a finished
  // hand-off, whose text names the operation.
  EXPECT_EQ(state.reject_handoff("h1", "busy").error(), "handoff_id not found");

  Peer::add_handoff(state, pending_handoff("h1"));
  Peer::add_handoff(state, pending_handoff("h2"));
  clock.advance(7s);

  const auto accepted = state.accept_handoff("h1");
  // Asserted, because the lines below dereference the result.
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->state, HandoffState::Accepted);
  // Only updated_at follows the clock. The creation time keeps its 100 and the payload its member
  // order.
  EXPECT_EQ(accepted->updated_at, kStart + 7);
  EXPECT_EQ(accepted->created_at, 100u);
  EXPECT_EQ(accepted->payload.dump(), R"({"b":1,"a":2})");
  // Accepting leaves the reason unset; rejecting h2 below stores the given "busy".
  EXPECT_FALSE(accepted->reason.has_value());
  // Both end states are final; the error names the attempted change and the entry stays as it was.
  EXPECT_EQ(state.accept_handoff("h1").error(), "handoff is not pending \u2014 cannot accept");
  clock.advance(5s);
  // The dash in the expected error is written as an escape, so the comparison does not depend on
  // how the source is encoded.
  EXPECT_EQ(state.reject_handoff("h1", "late").error(), "handoff is not pending \u2014 cannot reject");

  const auto rejected = state.reject_handoff("h2", "busy");
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(rejected->state, HandoffState::Rejected);
  EXPECT_EQ(rejected->reason, "busy");
  EXPECT_EQ(rejected->updated_at, kStart + 12);
  EXPECT_EQ(state.accept_handoff("h2").error(), "handoff is not pending \u2014 cannot accept");
  EXPECT_EQ(state.reject_handoff("h2", "again").error(), "handoff is not pending \u2014 cannot reject");
}

TEST(SessionState, HandoffTimeBeforeEpochIsZero) {
  // SystemTime{} is the epoch, so the clock stands at -10 seconds.
  base::ManualClock clock(base::SystemTime{} - 10s);
  SessionState state(clock);
  Peer::add_handoff(state, pending_handoff("h"));
  // The hand-off was added with 100 here, so 0 shows that accepting did write a time, and that it
  // stops at zero for a clock before the epoch.
  EXPECT_EQ(state.accept_handoff("h")->updated_at, 0u);
}

// Checking for the pending state and changing it must be one step. If two threads could both see
// "pending" before either wrote, more than one accept would succeed.
TEST(SessionState, SixteenThreadsAcceptOneHandoffOnce) {
  base::ManualClock clock;
  SessionState state(clock);
  Peer::add_handoff(state, pending_handoff("shared"));
  constexpr int kThreads = 16;
  // Holds every thread back until all 16 have arrived, so that the accept calls overlap as much as
  // possible instead of running one after the other as the threads are created.
  std::latch start(kThreads);
  std::atomic<int> successes{0};
  std::atomic<int> refusals{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const auto r = state.accept_handoff("shared");
      if (r.has_value()) {
        ++successes;
      } else if (r.error() == "handoff is not pending \u2014 cannot accept") {
        // Only the expected refusal is counted. Any other error raises neither counter, so the
        // total of 15 refusals below would not be reached.
        ++refusals;
      }
    });
  }
  // Joined before the counters are read, and before the locals that the threads use by reference
  // go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes.load(), 1);
  EXPECT_EQ(refusals.load(), kThreads - 1);
}

TEST(SessionState, ReceiptsAndCapabilities) {
  base::ManualClock clock;
  SessionState state(clock);
  EXPECT_TRUE(state.list_contact_receipts("c1").empty());
  EXPECT_FALSE(state.get_receipt("c1", "m1").has_value());
  // A contact that was never observed gives default values rather than an error or an empty
  // result, so callers need no separate case for it.
  const ObservedCapabilities defaults = state.observed_capabilities("c1");
  EXPECT_FALSE(defaults.push_supported);
  EXPECT_EQ(defaults.fs_ratchet_version, 1u);
  EXPECT_EQ(defaults.multi_device_count, 1u);
  EXPECT_FALSE(defaults.receipt_supported);
  EXPECT_EQ(defaults.updated_at, 0u);

  Peer::add_receipt(state, "c1", "m1", {.delivered_at = 10, .read_at = std::nullopt});
  Peer::add_receipt(state, "c1", "m2", {.delivered_at = 11, .read_at = 12});
  // The same message id as above under another contact, and read without a delivery time: the two
  // times are stored independently, and neither is filled in from the other.
  Peer::add_receipt(state, "c2", "m1", {.delivered_at = std::nullopt, .read_at = 13});
  EXPECT_EQ(state.get_receipt("c2", "m1"), (ReceiptState{std::nullopt, 13}));
  EXPECT_FALSE(state.get_receipt("c2", "m2").has_value());
  auto listed = state.list_contact_receipts("c1");
  // The listing's order is not relied on, so the entries are sorted by message id before they are
  // checked by position.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Asserted, as indexing below would run past the end of a shorter list.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "m1");
  EXPECT_EQ(listed[0].second, (ReceiptState{10, std::nullopt}));
  EXPECT_EQ(listed[1].first, "m2");
  EXPECT_EQ(listed[1].second, (ReceiptState{11, 12}));

  // Each value differs from the defaults checked above, so a field that was lost on the way would
  // show up in the comparison.
  const ObservedCapabilities seen{true, 3, 2, true, 99};
  Peer::add_capabilities(state, "c2", seen);
  EXPECT_EQ(state.observed_capabilities("c2"), seen);
  // Storing capabilities for c2 leaves c1 at its defaults.
  EXPECT_EQ(state.observed_capabilities("c1"), ObservedCapabilities{});
}

TEST(SessionState, VerificationCodeForm) {
  base::ManualClock clock;
  SessionState state(clock);
  static const std::regex id_form("[0-9a-f]{32}");
  // The class holds the ten digits and the capital letters except I, L, O and U, which makes 32
  // symbols, so six places give 32 to the power of 6, about 1.07 billion codes.
  static const std::regex code_form("TR-[0-9A-HJKMNP-TV-Z]{6}");
  // Repeated because the values vary: a character outside the allowed set might not appear in a
  // single sample.
  for (int i = 0; i < 64; ++i) {
    const auto created = state.create_pending_verification(std::nullopt);
    EXPECT_TRUE(std::regex_match(created.install_id, id_form)) << created.install_id;
    EXPECT_TRUE(std::regex_match(created.code, code_form)) << created.code;
    // The expiry is an absolute time in seconds. The clock does not move in the loop, so every
    // sample has the same one.
    EXPECT_EQ(created.expires_at, kStart + kVerificationTtlSeconds);
    EXPECT_EQ(created.created_at, clock.system_now());
  }
}

TEST(SessionState, VerificationOutcomes) {
  // Handed in at creation; a successful verification has to give back an equal request.
  const InstallRequest request{"install", "alice", std::nullopt};
  struct Case {
    const char* name;
    std::chrono::seconds wait;
    bool lower_case;     // the code as the user might retype it
    bool wrong_first;    // a wrong code is tried before the right one
    bool succeeds;
  };
  // The lifetime is 300 seconds and its last second still counts: a wait of 300 succeeds and 301
  // fails. Codes are compared with their case, and one wrong attempt is enough to use up the
  // entry.
  const Case cases[] = {
      {"right code at once", 0s, false, false, true},
      {"right code at the expiry second", 300s, false, false, true},
      {"one second after expiry", 301s, false, false, false},
      {"lower case", 0s, true, false, false},
      {"right code after a wrong one", 0s, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and state for each case, so that waits do not add up and no entry carries over.
    base::ManualClock clock;
    SessionState state(clock);
    const auto created = state.create_pending_verification(request);
    clock.advance(c.wait);
    if (c.wrong_first) {
      std::string wrong = created.code;
      // Changes the last character to '0', or to '1' if it is '0' already. The wrong code thus
      // always differs from the right one while keeping its length and its allowed characters.
      wrong.back() = wrong.back() == '0' ? '1' : '0';
      EXPECT_FALSE(state.verify_pending_code(created.install_id, wrong).has_value());
    }
    std::string given = created.code;
    // Lowering always changes the code, even when its random part is all digits, because the
    // prefix "TR-" contains letters.
    if (c.lower_case) std::transform(given.begin(), given.end(), given.begin(), ::tolower);
    const auto verified = state.verify_pending_code(created.install_id, given);
    // Asserted, since the request is read through the result when success is expected.
    ASSERT_EQ(verified.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(verified->request, request);
    }
    // Whatever the outcome, the entry is spent.
    EXPECT_FALSE(state.verify_pending_code(created.install_id, created.code).has_value());
  }
}

TEST(SessionState, VerificationEdges) {
  base::ManualClock clock;
  SessionState state(clock);
  // A verification made without a request releases "no request", which is still a success.
  const auto bare = state.create_pending_verification(std::nullopt);
  // Two separate questions are answered here: whether the result has a value says if the code was
  // accepted, and whether its request has a value says if there is anything to carry out.
  const auto verified = state.verify_pending_code(bare.install_id, bare.code);
  ASSERT_TRUE(verified.has_value());
  EXPECT_FALSE(verified->request.has_value());

  EXPECT_FALSE(state.verify_pending_code("", "").has_value());
  const auto other = state.create_pending_verification(std::nullopt);
  // The whole code must match; the right code with one more character is refused.
  EXPECT_FALSE(state.verify_pending_code(other.install_id, other.code + "X").has_value());
  EXPECT_FALSE(state.verify_pending_code(other.install_id, "").has_value());

  // Codes live in the process that made them: another process's state does not know them.
  SessionState elsewhere(clock);
  const auto mine = state.create_pending_verification(std::nullopt);
  // This failed attempt uses up nothing in the other state, so the same id and code still succeed
  // there on the next line.
  EXPECT_FALSE(elsewhere.verify_pending_code(mine.install_id, mine.code).has_value());
  EXPECT_TRUE(state.verify_pending_code(mine.install_id, mine.code).has_value());
}

TEST(SessionState, ClockBeforeEpoch) {
  // The clock starts at -1000 seconds and is moved 600 forward to -400. That is longer than the
  // 300-second lifetime, yet still before the epoch.
  base::ManualClock clock(base::SystemTime{} - 1000s);
  SessionState state(clock);
  const auto created = state.create_pending_verification(std::nullopt);
  // The current time counts as 0 here, so the expiry is 0 plus the lifetime.
  EXPECT_EQ(created.expires_at, kVerificationTtlSeconds);
  // A clock before 1970 cannot judge expiry: nothing is pruned and the code still verifies.
  clock.advance(600s);
  state.prune_pending_verifications();
  EXPECT_TRUE(state.verify_pending_code(created.install_id, created.code).has_value());
}

// old_one expires at kStart + 300. The other entry is created at kStart + 200 and expires at
// kStart + 500, so pruning at kStart + 301 must separate the two.
TEST(SessionState, PruneRemovesOnlyExpired) {
  base::ManualClock clock;
  SessionState state(clock);
  const auto old_one = state.create_pending_verification(std::nullopt);
  clock.advance(200s);
  const auto young = state.create_pending_verification(std::nullopt);
  clock.advance(101s);  // old_one is one second past its expiry, young has 199 s left
  state.prune_pending_verifications();
  // Even with the clock set back, the pruned entry is gone and the young one answers.
  clock.set_system(base::SystemTime{std::chrono::seconds{kStart}});
  // At kStart the old code would be within its lifetime again, so this refusal can only come from
  // the entry having been removed, not from a fresh expiry check.
  EXPECT_FALSE(state.verify_pending_code(old_one.install_id, old_one.code).has_value());
  EXPECT_TRUE(state.verify_pending_code(young.install_id, young.code).has_value());
}

// Looking up the entry and removing it must be one step; otherwise both threads could find it and
// the request would be released twice.
TEST(SessionState, ConcurrentVerificationsOfOneIdLetAtMostOneIn) {
  base::ManualClock clock;
  SessionState state(clock);
  // Repeated with a new entry each time, because in a single round the two threads might not
  // really overlap.
  for (int round = 0; round < 20; ++round) {
    const auto created = state.create_pending_verification(InstallRequest{"uninstall", std::nullopt, std::nullopt});
    constexpr int kThreads = 2;
    std::latch start(kThreads);
    std::atomic<int> successes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (state.verify_pending_code(created.install_id, created.code)) ++successes;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(successes.load(), 1);  // the entry existed, so exactly one of the two took it
  }
}

// Both calls must return the same object, so a code made through one caller can be verified
// through another. The tests above use their own SessionState objects and leave this shared one
// alone.
TEST(SessionState, OneStatePerProcess) { EXPECT_EQ(&process_session_state(), &process_session_state()); }

}  // namespace
}  // namespace tavrel::agent::mcp
