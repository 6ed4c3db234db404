// The notification engine over a real encrypted database (its policies), a manual clock, a UTC
// local time and recording channels: repeats, policies and quiet hours, the sidecar and merge
// windows, the order in which channels are offered a notification, and the loop itself (tick,
// lag, failures, cancellation, closing). The real SSE and MCP channels join in the last cases.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/output.hpp"
#include "agent/notifications/channels/mcp.hpp"
#include "agent/notifications/channels/sse.hpp"
#include "agent/notifications/engine.hpp"
#include "agent/services/notification.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/pairing_agent.hpp"

namespace tavrel::test::notification_engine_test {
namespace {

using namespace agent;
using namespace agent::notifications;
using namespace std::chrono_literals;

constexpr auto kBound = 30s;  // hang guard of every wait on the engine's thread

// Handed to the engine as its local time function. It reads the hour and weekday with gmtime_r, so
// the quiet hours cases give the same result in whatever time zone the machine runs; tm_wday
// counts from Sunday as 0.
LocalTime utc_time(base::SystemTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return LocalTime{utc.tm_hour, utc.tm_wday};
}

// 2026-12-13 is a Sunday: day 0 of the week, at midnight UTC.
constexpr std::int64_t kSundayMidnight = 1'797'120'000;
// The hour may run past 23 to reach later days: sunday_at(24 + 12, 0) adds 36 hours and gives
// Monday noon, weekday 1.
base::SystemTime sunday_at(int hour, int minute) {
  return base::SystemTime{std::chrono::seconds{kSundayMidnight + hour * 3600 + minute * 60}};
}

// What every recording channel saw, in the order of the calls, shared by the channels of one test.
struct Journal {
  // Holds a copy of the notification, so a test can still inspect it after the engine has moved on
  // or been replaced.
  struct Call {
    std::string channel;
    McpNotification notification;
  };
  // Runs on whichever thread drives the engine: the test's own under process(), the runtime's
  // under start(). The notify wakes a test blocked in wait_for.
  void add(std::string channel, const McpNotification& n) {
    std::lock_guard lock(mutex);
    calls.push_back({std::move(channel), n});
    changed.notify_all();
  }
  // Returns a copy made under the lock, so the caller can walk it while the loop's thread keeps
  // appending.
  std::vector<Call> snapshot() const {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::string> channels() const {
    std::vector<std::string> names;
    for (const auto& call : snapshot()) names.push_back(call.channel);
    return names;
  }
  // True once some call satisfies `pred`; false after the bound.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mutex);
    // The predicate scans the whole journal each time, so a call recorded before the wait began is
    // found as well. It runs with the mutex held: a predicate that called snapshot() or channels()
    // would lock the same mutex twice.
    return changed.wait_for(lock, kBound, [&] {
      for (const auto& call : calls) {
        if (pred(call)) return true;
      }
      return false;
    });
  }
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Some tests clear this directly without the mutex. That relies on the engine being driven from
  // the test thread there, with no loop started.
  std::vector<Call> calls;
};

// Declined is an answer of false, Fails is an I/O error. Both make the engine look further for a
// channel, but only the error leaves a log line.
enum class Outcome { Delivered, Declined, Fails };

// A channel whose own behaviour is not the subject: it records each offer and answers as told.
class RecordingChannel final : public NotificationChannel {
 public:
  RecordingChannel(std::string name, bool available, Outcome outcome, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), available_(available), outcome_(outcome), journal_(std::move(journal)) {}

  boost::asio::awaitable<Result<bool>> deliver(const McpNotification& n) override {
    // Recorded before the gate, so a test can see that the offer was made while the delivery
    // itself is still suspended.
    journal_->add(name_, n);
    // The cancellation token serves as a one-way latch: once cancelled it holds nothing back, so
    // the deliveries queued behind the first run straight through.
    if (gate_) co_await gate_->cancelled();
    if (outcome_ == Outcome::Fails) co_return fail(AgentError::io(std::make_error_code(std::errc::io_error)));
    co_return outcome_ == Outcome::Delivered;
  }
  bool is_available() const override { return available_; }
  std::string_view name() const override { return name_; }

  // Every delivery waits for the token first.
  void hold_until(base::CancellationToken gate) { gate_ = std::move(gate); }

 private:
  std::string name_;
  bool available_;
  Outcome outcome_;
  std::shared_ptr<Journal> journal_;
  // Read by deliver() without a lock, so hold_until has to be called before start() puts the
  // engine on the runtime thread.
  std::optional<base::CancellationToken> gate_;
};

// The defaults make {"mcp"} alone a channel that is available and delivers; the cases spell out
// only what differs.
struct ChannelSpec {
  std::string name;
  bool available = true;
  Outcome outcome = Outcome::Delivered;
};

// The event carries plain strings, so an absent preview first travels as "" and is then removed
// from the result. That keeps "no preview" distinct from "empty preview". An absent name simply
// stays an empty string.
McpNotification new_message(std::string sender, std::string message_id, std::optional<std::string> preview = "hi",
                            std::optional<std::string> name = "Alice") {
  auto n = notification_from_event(NotificationNewMessage{std::move(sender), name.value_or(""), preview.value_or(""),
                                                          std::move(message_id)},
                                   base::SystemTime{});
  if (!preview) n->params.preview.reset();
  return *n;
}

// The code ends up in the sender id as "system:" plus the code, and the message becomes the
// preview.
McpNotification system_event(std::string code, std::string message = "Connection recovered.") {
  return *notification_from_event(NotificationSystem{std::move(code), std::move(message)}, base::SystemTime{});
}

// The text lands in contact_name, not in the preview, and there is no sender or message id. Such
// events are therefore neither deduplicated nor merged, which makes them usable as markers in the
// loop tests.
McpNotification text_event(std::string text) {
  return *notification_from_event(NotificationText{std::move(text)}, base::SystemTime{});
}

// Starts from the default policy, so fields a test leaves alone, such as the emergency keywords,
// keep their default values. The target has to be compared with "*" before it is moved into the
// policy.
NotificationPolicy policy_of(std::string target, PolicyKind kind) {
  auto p = NotificationPolicy::default_policy();
  if (target != "*") p.target_type = PolicyTarget::Contact;
  p.target_id = std::move(target);
  p.policy = kind;
  return p;
}

struct EngineFixture : ::testing::Test {
  // Sunday noon is the start of each test, which lies inside the 0 to 23 quiet hours that several
  // tests save without touching the clock.
  EngineFixture() { clock.set_system(sunday_at(12, 0)); }

  // Builds a new engine, which drops the previous one together with its merge windows, seen
  // messages and held back list. The journal carries over, so a test that calls this twice clears
  // it when it wants to count from zero.
  void use_channels(const std::vector<ChannelSpec>& specs) {
    ChannelList list;
    for (const auto& s : specs) {
      auto channel = std::make_unique<RecordingChannel>(s.name, s.available, s.outcome, journal);
      // The raw pointer is taken before ownership moves to the engine and is valid only as long as
      // that engine. Later calls append, so recorders[0] is the current first channel only after
      // the first call or a clear().
      recorders.push_back(channel.get());
      list.push_back(std::move(channel));
    }
    engine.emplace(std::move(list), db, clock, utc_time);
  }
  // Writes through a store of its own over the engine's database, so the next process() finds the
  // policy. Saving the same target again replaces its row, which the quiet hours cases rely on.
  void save(const NotificationPolicy& p) { ASSERT_TRUE(run(DatabasePolicyStore(db, clock).save_policy(p))); }
  // Drives the engine on the test thread and returns when the notification has been handled, so
  // the journal can be checked at once. Not to be mixed with start(), after which the engine
  // belongs to the loop.
  void process(McpNotification n) {
    auto done = run(engine->process(std::move(n)));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // Does by hand what the loop's tick does: it closes the windows whose 5 seconds have passed and
  // leaves the others open.
  void flush() { run(engine->flush_merged()); }
  std::vector<Journal::Call> calls() const { return journal->snapshot(); }

  // The loop on a runtime thread; the test feeds the broadcast and waits for what the channels see.
  ~EngineFixture() override {
    stop.cancel();
    // The future is valid only if start() was called. Waiting here, before the members are
    // destroyed, lets the loop leave while the engine, the journal and the database still exist.
    if (finished.valid()) (void)finished.wait_for(kBound);
  }
  void start() {
    // Subscribed on the test thread before the loop is spawned, since a receiver gets only what is
    // sent after it subscribed. An event sent right after start() therefore cannot be missed.
    auto receiver = service->subscribe();
    finished = boost::asio::co_spawn(runtime.context(), engine->run(std::move(receiver), stop), boost::asio::use_future);
  }
  void notify_text(std::string text) { (void)test::run(service->notify_text(std::move(text))); }
  // Needs an earlier start(), because waiting on a future without state is undefined. False means
  // the loop was still running after the bound.
  bool ended() { return finished.wait_for(kBound) == std::future_status::ready; }
  // The engine's windows, read once its loop has ended (the engine is the loop's alone until then).
  std::size_t engine_open_windows_after_stop() {
    // The finished future orders the loop's last writes before this read. If the loop does not end
    // the result is 0, which fails a test that expects an open window.
    stop.cancel();
    return ended() ? engine->open_windows() : 0u;
  }
  // Compares contact_name because that is where a text event carries its text.
  bool saw_text(const std::string& text) {
    return journal->wait_for([&](const Journal::Call& c) { return c.notification.params.contact_name == text; });
  }

  // The order of these members matters: the database is opened from the directory, the key store
  // and the clock, and the engine refers to the clock, so each has to be built earlier and
  // destroyed later than its users.
  base::ManualClock clock;
  TempDir dir;
  std::shared_ptr<KeyStore> keystore = open_keystore(dir.path());
  std::shared_ptr<Database> db = open_database(dir.path(), *keystore, clock);
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::vector<RecordingChannel*> recorders;
  // Empty until use_channels builds it, since the channels differ per test. Inside this struct the
  // name still means the engine class; the alias after the struct then gives it to the fixture, so
  // that the tests carry the engine's name.
  std::optional<NotificationEngine> engine;
  // Declared last: the loop ends before anything it uses goes.
  base::Runtime runtime{1};
  std::unique_ptr<NotificationService> service = std::make_unique<NotificationService>(
      base::BroadcastSender<NotificationEvent>::create(kNotificationChannelCapacity));
  base::CancellationToken stop;
  std::future<void> finished;
};

using NotificationEngine = EngineFixture;

// Whole structs are compared, so the fields left unset in the expected values are checked too: a
// text event, for instance, must not gain a preview, a sender or a message id.
TEST_F(NotificationEngine, EventsBecomeNotificationsStampedWithTheWallClock) {
  const base::SystemTime at{std::chrono::seconds{1'700'000'123}};
  const auto message = notification_from_event(NotificationNewMessage{"c1", "Alice", "hello", "m1"}, at);
  ASSERT_TRUE(message);
  PushParams want;
  want.type = NotificationKind::NewMessage;
  want.contact_name = "Alice";
  want.preview = "hello";
  want.contact_tier = "warm";
  want.priority = NotificationPriority::Normal;
  want.timestamp = 1'700'000'123;
  want.message_id = "m1";
  want.sender_id = "c1";
  EXPECT_EQ(*message, (McpNotification{want, "notifications/tavrel/message"}));

  const auto text = notification_from_event(NotificationText{"Bob"}, at);
  ASSERT_TRUE(text);
  PushParams want_text;
  want_text.type = NotificationKind::FriendRequest;
  want_text.contact_name = "Bob";
  want_text.timestamp = 1'700'000'123;
  EXPECT_EQ(text->params, want_text);
  const auto system = notification_from_event(NotificationSystem{"session_resync", "Lost"}, at);
  ASSERT_TRUE(system);
  PushParams want_system;
  want_system.type = NotificationKind::System;
  want_system.preview = "Lost";
  want_system.priority = NotificationPriority::High;
  want_system.timestamp = 1'700'000'123;
  want_system.sender_id = "system:session_resync";
  EXPECT_EQ(system->params, want_system);
  // The SSE channel's own event is for the streams only; a clock before 1970 stamps 0.
  EXPECT_FALSE(notification_from_event(*message, at));
  // Five seconds before the epoch would be -5; the stamp is clamped to 0.
  EXPECT_EQ(notification_from_event(NotificationText{"x"}, base::SystemTime{-5s})->params.timestamp, 0);
}

// A repeat is the same pair of sender and message id. The first sight is at 0 s, the repeat at 10
// s is dropped, and the same message at 30 s passes again.
TEST_F(NotificationEngine, RepeatsWithin30SecondsAreDroppedAndTheFirstSightIsNeverRenewed) {
  use_channels({{"mcp"}});
  base::log::ScopedCapture capture("tavrel_agent::notifications=debug");
  process(new_message("c1", "m1"));
  clock.advance(10s);
  process(new_message("c1", "m1"));  // a repeat: not even the merge window counts it
  EXPECT_EQ(capture.events_with_message("notification deduplicated").size(), 1u);
  flush();  // the window of the first saw one message: closed without a notification
  EXPECT_EQ(engine->open_windows(), 0u);
  // Exactly 30 s is already outside the limit. Had the repeat at 10 s renewed the entry, it would
  // be only 20 s old here and the message would be dropped.
  clock.advance(20s);  // 30 s after the first sight, 20 s after the repeat
  process(new_message("c1", "m1"));
  EXPECT_EQ(engine->open_windows(), 1u);
  clock.advance(29s);
  process(new_message("c2", "m2"));

  process(system_event("session_resync"));
  process(system_event("session_resync"));  // key ("system:session_resync", "")
  process(text_event("Bob"));
  process(text_event("Bob"));  // no sender, no id: never a repeat

  std::vector<std::string> kinds;
  for (const auto& call : calls()) {
    // Texts have no sender id, so they are labelled by their contact name instead.
    kinds.push_back(call.notification.params.sender_id.value_or(call.notification.params.contact_name.value_or("")));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"c1", "c1", "c2", "system:session_resync", "Bob", "Bob"}));
  // One for m1 at 10 s and one for the second session_resync.
  EXPECT_EQ(capture.events_with_message("notification deduplicated").size(), 2u);
}

// The policy closes every door at once: silent, no preview, quiet hours at noon and no emergency
// keyword. The system event still arrives, preview included, while the message and the text are
// stopped.
TEST_F(NotificationEngine, SystemEventsPassEveryPolicyWithTheirPreview) {
  use_channels({{"mcp"}});
  auto silent_quiet = policy_of("*", PolicyKind::Silent);
  silent_quiet.show_preview = false;
  silent_quiet.quiet_hours = QuietHours{0, 23, std::nullopt};
  silent_quiet.emergency_keywords.clear();
  save(silent_quiet);

  process(system_event("session_resync_completed", "Connection recovered."));
  process(new_message("c1", "m1"));
  process(text_event("Bob"));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].notification.params.preview, "Connection recovered.");
  EXPECT_EQ(engine->held_back_count(), 0u);  // silent stops before quiet hours
}

TEST_F(NotificationEngine, PolicyKindsAndKeywordsDecideWhatPasses) {
  struct Case {
    const char* what;
    PolicyKind kind;
    std::vector<std::string> keywords;
    std::optional<std::string> preview;
    bool passes;
  };
  // Keywords are searched as case-sensitive substrings of the preview: "lunch" is found in
  // "lunch?", "deploy" is not found in "DEPLOY DONE". An absent preview is searched like an empty
  // string, so only the empty keyword matches it. In these rows MentionOnly and Custom follow the
  // same rule.
  const Case cases[] = {
      {"active", PolicyKind::Active, {}, "hi", true},
      {"silent", PolicyKind::Silent, {}, "hi", false},
      {"mention in lower case", PolicyKind::MentionOnly, {"deploy"}, "the deploy is done", true},
      {"mention only in capitals", PolicyKind::MentionOnly, {"deploy"}, "DEPLOY DONE", false},
      {"custom without keyword", PolicyKind::Custom, {"deploy"}, "lunch?", false},
      {"custom with keyword", PolicyKind::Custom, {"x", "lunch"}, "lunch?", true},
      {"empty keyword", PolicyKind::MentionOnly, {""}, "anything", true},
      {"empty keyword, absent preview", PolicyKind::MentionOnly, {""}, std::nullopt, true},
      {"absent preview", PolicyKind::MentionOnly, {"hi"}, std::nullopt, false},
  };
  use_channels({{"mcp"}});
  int sender = 0;
  for (const auto& c : cases) {
    // A sender of its own for each row gives it its own policy row and merge window. It also keeps
    // the shared message id "m" from counting as a repeat.
    const std::string id = "c" + std::to_string(++sender);
    auto p = policy_of(id, c.kind);
    p.keywords = c.keywords;
    save(p);
    const auto before = calls().size();
    process(new_message(id, "m", c.preview));
    EXPECT_EQ(calls().size() - before, c.passes ? 1u : 0u) << c.what;
  }

  // The contact's row wins over the global one, which covers everybody else.
  clock.advance(5s);
  flush();  // no open window folds the next message of c1
  save(policy_of("*", PolicyKind::Silent));
  base::log::ScopedCapture capture("tavrel_agent::notifications=debug");
  const auto before = calls().size();
  process(new_message("stranger", "m"));
  process(new_message("c1", "m2"));
  // The one that passes is c1, whose Active row from the first case outranks the new global
  // silence; the stranger has no row and falls under "*".
  EXPECT_EQ(calls().size() - before, 1u);
  const auto silenced = capture.events_with_message("notification silenced by policy");
  ASSERT_EQ(silenced.size(), 1u);
  EXPECT_EQ(silenced[0].field("sender"), "stranger");
}

TEST_F(NotificationEngine, QuietHoursHoldNotificationsBackUnlessEmergencyOrExempt) {
  struct Case {
    const char* what;
    int start;
    int end;
    bool work_days_only;  // weekdays [1, 2, 3, 4, 5], else no weekday list
    base::SystemTime now;
    std::string sender;
    std::string preview;
    bool held;
  };
  // The start hour is included and the end hour is not, so 9-17 holds at 09:00 and lets 17:00
  // through. A start after the end wraps midnight: with 22-7, hours 23 and 6 are quiet, 7 and 21
  // are not. Equal hours give an empty range. The emergency row relies on the default policy's
  // keywords, as this test sets none in the loop.
  const Case cases[] = {
      {"22-7 at 23:30", 22, 7, false, sunday_at(23, 30), "c", "hi", true},
      {"22-7 at 06:59", 22, 7, false, sunday_at(6, 59), "c", "hi", true},
      {"22-7 at 07:00", 22, 7, false, sunday_at(7, 0), "c", "hi", false},
      {"22-7 at 21:59", 22, 7, false, sunday_at(21, 59), "c", "hi", false},
      {"8-8 is empty", 8, 8, false, sunday_at(8, 0), "c", "hi", false},
      {"9-17 at 09:00", 9, 17, false, sunday_at(9, 0), "c", "hi", true},
      {"9-17 at 17:00", 9, 17, false, sunday_at(17, 0), "c", "hi", false},
      {"weekdays on a Sunday", 0, 23, true, sunday_at(12, 0), "c", "hi", false},
      {"weekdays on a Monday", 0, 23, true, sunday_at(24 + 12, 0), "c", "hi", true},
      {"emergency keyword", 0, 23, false, sunday_at(12, 0), "c", "server down, urgent", false},
      {"exception contact", 0, 23, false, sunday_at(12, 0), "boss", "hi", false},
  };
  use_channels({{"mcp"}});
  std::size_t held = 0;
  int n = 0;
  for (const auto& c : cases) {
    auto p = policy_of("*", PolicyKind::Active);
    p.quiet_hours = QuietHours{static_cast<std::uint8_t>(c.start), static_cast<std::uint8_t>(c.end), std::nullopt};
    if (c.work_days_only) p.quiet_hours->weekdays = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
    p.exception_contacts = {"boss"};
    save(p);
    // The clock jumps forwards and backwards between rows, so no row may depend on state left by
    // an earlier one.
    clock.set_system(c.now);
    const auto before = calls().size();
    // The running number makes each sender new, so neither the repeat check nor an open merge
    // window of an earlier row can hide the message.
    process(new_message(c.sender + std::to_string(++n), "m", c.preview));
    if (c.sender == "boss") {
      // the exception names the sender exactly: "boss11" is not "boss"
      EXPECT_EQ(calls().size() - before, 0u) << c.what;
      p.exception_contacts = {"boss" + std::to_string(n)};
      save(p);
      // Counts the first attempt, from "boss11" under the exception "boss". The row itself is
      // marked as not held, so the increment after the branch does not count it again.
      held += 1;
      // A new message id, so it cannot be taken for a repeat of the first attempt. That it is
      // delivered at once also shows that a held back message opens no merge window.
      process(new_message("boss" + std::to_string(n), "m2", c.preview));
      EXPECT_EQ(calls().size() - before, 1u) << c.what;
    } else {
      EXPECT_EQ(calls().size() - before, c.held ? 0u : 1u) << c.what;
    }
    if (c.held) ++held;
    EXPECT_EQ(engine->held_back_count(), held) << c.what;
  }

  // An empty emergency keyword occurs in every preview, an absent one too.
  auto p = policy_of("*", PolicyKind::Active);
  p.quiet_hours = QuietHours{0, 23, std::nullopt};
  p.emergency_keywords = {""};
  save(p);
  const auto before = calls().size();
  // The preview is absent and the hour is quiet, so only the empty keyword can let this one
  // through.
  process(new_message("late", "m", std::nullopt));
  EXPECT_EQ(calls().size() - before, 1u);
}

TEST_F(NotificationEngine, HeldBackNotificationsStopAt500) {
  use_channels({{"mcp"}});
  auto p = policy_of("*", PolicyKind::Active);
  p.quiet_hours = QuietHours{0, 23, std::nullopt};
  save(p);
  // Two more than the limit. Texts are not deduplicated, so all 502 reach the quiet hours check,
  // and the last two leave the count at 500.
  for (int i = 0; i < 502; ++i) process(text_event("t" + std::to_string(i)));
  EXPECT_EQ(engine->held_back_count(), 500u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(NotificationEngine, HiddenPreviewsLeaveTheNotificationWithoutOne) {
  use_channels({{"mcp"}, {"claude_code_jsonl"}});
  auto p = policy_of("c1", PolicyKind::Active);
  p.show_preview = false;
  save(p);
  process(new_message("c1", "m1", "secret plans"));
  process(text_event("Bob"));
  // The message goes to the sidecar and to mcp, the text to mcp only. The preview has to be gone
  // before the sidecar is served, not just before the ordinary channels.
  ASSERT_EQ(calls().size(), 3u);
  for (const auto& call : calls()) {
    if (call.notification.params.type == NotificationKind::FriendRequest) continue;
    EXPECT_FALSE(call.notification.params.preview.has_value()) << call.channel;
  }
}

// The first message of a sender is delivered at once and opens a 5 s window; later ones are only
// counted until it closes. The sidecar sits before the merging and gets each message as it comes.
TEST_F(NotificationEngine, BurstsOfOneSenderFoldIntoOneMergedNotification) {
  use_channels({{"mcp"}, {"claude_code_jsonl"}});
  process(new_message("c1", "m1", "one"));
  clock.advance(1s);
  process(new_message("c1", "m2", "two"));
  clock.advance(1s);
  process(new_message("c1", "m3", "three"));
  process(new_message("c2", "x1", "alone", "Carol"));  // its own window: delivered at once
  // The sidecar saw all four; mcp only the first of each sender.
  EXPECT_EQ(journal->channels(), (std::vector<std::string>{"claude_code_jsonl", "mcp", "claude_code_jsonl",
                                                           "claude_code_jsonl", "claude_code_jsonl", "mcp"}));
  clock.advance(2s);  // 4 s after c1's first: not yet due
  flush();
  EXPECT_EQ(calls().size(), 6u);
  clock.advance(1s);
  flush();  // c1: three messages, one merged notification; c2: one message, nothing
  // The seventh call is the merged one for mcp alone: the sidecar is not offered it, having seen
  // the three messages already.
  ASSERT_EQ(calls().size(), 7u);
  const auto merged = calls()[6];
  EXPECT_EQ(merged.channel, "mcp");
  PushParams want;
  want.type = NotificationKind::NewMessage;
  want.contact_name = "Alice";
  want.preview = "收到来自 Alice 的 3 条新消息";
  want.contact_tier = "warm";
  want.priority = NotificationPriority::Normal;
  // The merged notification is stamped with the time of the flush, 5 s after the first message,
  // and it carries no message id because it stands for several.
  want.timestamp = static_cast<std::int64_t>(clock.unix_seconds_now());
  want.sender_id = "c1";
  want.merged_count = 3;
  EXPECT_EQ(merged.notification, (McpNotification{want, "notifications/tavrel/message"}));
  EXPECT_EQ(engine->open_windows(), 1u);  // c2's, opened 3 s after c1's

  // A message after the deadline, before any tick, closes the window itself.
  process(new_message("c3", "y1", "a", std::nullopt));  // no name: the merged text has an empty one
  clock.advance(6s);
  // At 11 s this message finds its window, opened at 5 s, past its deadline. It is counted first
  // and then closes the window with a count of 2. The sidecar's copy is call 9 and the merged one
  // call 10, counting from 0.
  process(new_message("c3", "y2", "b", std::nullopt));
  ASSERT_EQ(calls().size(), 11u);
  EXPECT_EQ(calls()[10].notification.params.merged_count, 2u);
  EXPECT_EQ(calls()[10].notification.params.preview, "收到来自  的 2 条新消息");
  // The window of c2 was opened at 2 s and is overdue as well, but a message closes only its own
  // sender's window. The flush that follows removes it silently, as it saw a single message.
  EXPECT_EQ(engine->open_windows(), 1u);  // c2's alone
  flush();
  EXPECT_EQ(calls().size(), 11u);
  EXPECT_EQ(engine->open_windows(), 0u);
}

TEST_F(NotificationEngine, NotificationsWithoutSenderShareTheUnknownWindow) {
  use_channels({{"mcp"}});
  auto a = new_message("", "m1");
  // Removes the id altogether, since an empty sender would still be a present one.
  a.params.sender_id.reset();
  auto b = new_message("", "m2");
  b.params.sender_id.reset();
  process(a);
  process(b);
  clock.advance(5s);
  flush();
  ASSERT_EQ(calls().size(), 2u);
  // Both messages were counted in one window although neither names a sender, and the merged
  // notification stays without one.
  EXPECT_EQ(calls()[1].notification.params.merged_count, 2u);
  EXPECT_FALSE(calls()[1].notification.params.sender_id.has_value());
}

TEST_F(NotificationEngine, DeliveryOffersEveryChannelThenFallsBackToOs) {
  struct Case {
    const char* what;
    std::vector<ChannelSpec> channels;
    std::vector<std::string> offered;
    std::vector<std::string> logged;  // the engine's lines, in order
  };
  const ChannelSpec os_ok{"os"};
  const ChannelSpec os_fails{"os", true, Outcome::Fails};
  const ChannelSpec os_declines{"os", true, Outcome::Declined};
  const ChannelSpec os_off{"os", false};
  const ChannelSpec sidecar{"claude_code_jsonl"};
  // An "os" channel is a fallback: it is offered the notification only when no other channel
  // delivered, and then one after the other until one does. Unavailable channels are skipped
  // without a line, a decline is passed over silently and an error is logged. The sidecar is not
  // offered anything here, as deliver() leaves it to process().
  const Case cases[] = {
      {"all deliver", {{"mcp"}, {"sse"}, os_ok, sidecar}, {"mcp", "sse"},
       {"notification delivered", "notification delivered"}},
      {"one declines, one delivers", {{"mcp", true, Outcome::Declined}, {"sse"}, os_ok}, {"mcp", "sse"},
       {"notification delivered"}},
      {"error then os", {{"mcp", true, Outcome::Fails}, os_ok}, {"mcp", "os"},
       {"delivery error", "notification delivered via OS fallback"}},
      {"unavailable then os", {{"sse", false}, os_ok}, {"os"}, {"notification delivered via OS fallback"}},
      {"second os after an error", {{"sse", true, Outcome::Declined}, os_fails, os_ok}, {"sse", "os", "os"},
       {"OS notification delivery error", "notification delivered via OS fallback"}},
      {"second os after a decline", {os_declines, os_ok}, {"os", "os"}, {"notification delivered via OS fallback"}},
      {"unavailable os skipped", {os_off, os_ok}, {"os"}, {"notification delivered via OS fallback"}},
      {"nothing delivers", {{"sse", true, Outcome::Declined}, os_fails, os_off},
       {"sse", "os"},
       {"OS notification delivery error", "no notification channel available — message stored for later"}},
      {"no channel at all", {}, {}, {"no notification channel available — message stored for later"}},
      {"only the sidecar", {sidecar}, {}, {"no notification channel available — message stored for later"}},
  };
  for (const auto& c : cases) {
    journal->calls.clear();
    // The old pointers end with the engine that use_channels is about to replace.
    recorders.clear();
    use_channels(c.channels);
    base::log::ScopedCapture capture("tavrel_agent::notifications=debug");
    run(engine->deliver(text_event("Bob")));
    EXPECT_EQ(journal->channels(), c.offered) << c.what;
    std::vector<std::string> logged;
    // The full list of captured lines is compared, so an additional message at debug level or
    // above would fail the case too.
    for (const auto& e : capture.events()) logged.push_back(e.message);
    EXPECT_EQ(logged, c.logged) << c.what;
  }
}

TEST_F(NotificationEngine, TheSidecarGetsNewMessagesOnlyAndItsFailureChangesNothing) {
  use_channels({{"claude_code_jsonl", true, Outcome::Fails}, {"claude_code_jsonl", false}, {"sse"}});
  base::log::ScopedCapture capture("tavrel_agent::notifications=debug");
  process(new_message("c1", "m1"));
  process(text_event("Bob"));
  // One sidecar entry for two sidecar channels and two events: the unavailable channel is skipped,
  // and the text is not a new message. The failure of the first does not keep sse from getting
  // both.
  EXPECT_EQ(journal->channels(), (std::vector<std::string>{"claude_code_jsonl", "sse", "sse"}));
  const auto errors = capture.events_with_message("sidecar delivery error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field("channel"), "claude_code_jsonl");
  EXPECT_EQ(errors[0].level, base::log::Level::kWarn);
  EXPECT_FALSE(errors[0].field("error").empty());
  EXPECT_TRUE(capture.events_with_message("sidecar notification delivered").empty());

  journal->calls.clear();
  use_channels({{"claude_code_jsonl"}});
  capture.clear();
  process(new_message("c2", "m1"));
  EXPECT_EQ(capture.events_with_message("sidecar notification delivered").size(), 1u);
}


TEST_F(NotificationEngine, TheTickClosesWindowsAndCancellationDropsTheOpenOnes) {
  use_channels({{"mcp"}});
  start();
  (void)test::run(service->notify_new_message("c1", "Alice", "a", "m1"));
  (void)test::run(service->notify_new_message("c1", "Alice", "b", "m2"));
  ASSERT_TRUE(journal->wait_for([](const Journal::Call& c) { return c.notification.params.message_id == "m1"; }));
  // A folded message leaves no trace in the journal, so the test cannot wait for m2 itself. Events
  // are handled in order, hence seeing the marker proves that m2 was counted.
  notify_text("marker");  // handled after m2, so m2 is in the window by then
  ASSERT_TRUE(saw_text("marker"));
  clock.advance(5s);  // the tick at 5 s flushes the window of m1 and m2
  ASSERT_TRUE(journal->wait_for([](const Journal::Call& c) { return c.notification.params.merged_count == 2u; }));

  (void)test::run(service->notify_new_message("c2", "Carol", "a", "n1"));
  (void)test::run(service->notify_new_message("c2", "Carol", "b", "n2"));
  notify_text("marker 2");
  ASSERT_TRUE(saw_text("marker 2"));
  // Taken after the second marker, when n1 has been delivered and n2 sits in an open window, so a
  // later merged notification would show up as one call more.
  const auto before = calls().size();
  stop.cancel();
  ASSERT_TRUE(ended());
  clock.advance(10s);
  EXPECT_EQ(calls().size(), before);  // the open window of c2 ended with the engine
}

// The loop learns of the tick and of the stop from a waiter of their own while it waits; busy with
// a slow delivery, it must still take a tick that came due before its next event, and a stop.
TEST_F(NotificationEngine, ATickDueDuringASlowDeliveryGoesBeforeTheNextEvent) {
  use_channels({{"mcp"}});
  base::CancellationToken gate;
  recorders[0]->hold_until(gate);
  start();
  (void)test::run(service->notify_new_message("c1", "Alice", "a", "m1"));
  ASSERT_TRUE(journal->wait_for([](const Journal::Call& c) { return c.notification.params.message_id == "m1"; }));
  (void)test::run(service->notify_new_message("c1", "Alice", "b", "m2"));  // queued behind m1's delivery
  clock.advance(5s);                                                       // m1's window and the tick come due
  // If m2 were handled before the tick, it would be counted into the expired window and close it
  // as a merged notification of 2. No call with the id m2 would then appear and the wait below
  // would run out.
  gate.cancel();
  // The tick closes m1's window (one message: silently), so m2 opens a window of its own.
  ASSERT_TRUE(journal->wait_for([](const Journal::Call& c) { return c.notification.params.message_id == "m2"; }));
  const auto offered = calls();
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1].notification.params.merged_count, std::nullopt);
  // The window is the one m2 opened; the tick has removed that of m1.
  EXPECT_EQ(engine_open_windows_after_stop(), 1u);
}

TEST_F(NotificationEngine, AStopDuringASlowDeliveryEndsTheLoopBeforeTheQueuedEvents) {
  use_channels({{"mcp"}});
  base::CancellationToken gate;
  recorders[0]->hold_until(gate);
  start();
  notify_text("held");
  ASSERT_TRUE(saw_text("held"));
  notify_text("queued");
  // The stop comes before the gate opens, so it is already set when the delivery returns. In the
  // other order the loop could take "queued" first.
  stop.cancel();
  gate.cancel();
  ASSERT_TRUE(ended());
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(NotificationEngine, AFailedPolicyLookupDropsOneNotificationAndTheLoopGoesOn) {
  use_channels({{"mcp"}});
  base::log::ScopedCapture capture("tavrel_agent::notifications=warn");
  start();
  // Done before an event is sent, so the first lookup already meets the missing table.
  ASSERT_TRUE(db->execute("DROP TABLE notification_policies"));
  notify_text("lost");
  (void)test::run(service->notify_system("session_resync", "Connection problem"));  // no policy needed
  // The sender id tells the system event from the text, which has none. As events are handled in
  // order, the failure of "lost" has been logged by the time this one arrives.
  ASSERT_TRUE(journal->wait_for([](const Journal::Call& c) { return c.notification.params.sender_id.has_value(); }));
  const auto failed = capture.events_with_message("notification processing failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].field("error").find("database"), std::string::npos) << failed[0].field("error");
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(NotificationEngine, AReceiverLaggingBehindASlowChannelReportsTheSkippedEvents) {
  use_channels({{"mcp"}});
  base::CancellationToken gate;
  recorders[0]->hold_until(gate);
  base::log::ScopedCapture capture("tavrel_agent::notifications=warn");
  start();
  notify_text("t0");
  // Waiting here makes sure t0 has left the queue, so the 300 events that follow are all that
  // compete for its places.
  ASSERT_TRUE(saw_text("t0"));  // the engine is inside the slow delivery
  for (int i = 1; i <= 300; ++i) notify_text("t" + std::to_string(i));
  gate.cancel();
  ASSERT_TRUE(saw_text("t300"));
  const auto lagged = capture.events_with_message("notification engine receiver lagged");
  ASSERT_EQ(lagged.size(), 1u);
  // The queue keeps the newest 256 of the 300 events, so 300 - 256 = 44 are skipped: t1 to t44.
  // The first one received after the lag is t45.
  EXPECT_EQ(lagged[0].field("skipped"), "44");
  const auto offered = calls();
  ASSERT_EQ(offered.size(), 1u + 256u);
  EXPECT_EQ(offered[1].notification.params.contact_name, "t45");
}

TEST_F(NotificationEngine, TheLoopEndsWhenTheQueueCloses) {
  use_channels({{"mcp"}});
  start();
  notify_text("last");
  // Destroying the service drops the sender and so closes the queue. The loop still handles what
  // was queued before the close, so "last" is delivered, and it ends without the stop token.
  service.reset();  // the only sending side
  ASSERT_TRUE(ended());
  EXPECT_EQ(calls().size(), 1u);
}

// The real channels of the two processes behind the engine.
TEST_F(NotificationEngine, TheRealSseAndMcpChannelsCarryTheNotification) {
  auto sender = base::BroadcastSender<NotificationEvent>::create(kNotificationChannelCapacity);
  // The number of open event streams as the SSE channel sees it. At 0 the channel declines, which
  // sends the notification on to the os channel.
  auto streams = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Subscribed before anything is sent and not counted in streams. It therefore shows that the
  // channel broadcasts the notification even when it then declines for lack of streams.
  auto follower = sender.subscribe();
  ChannelList daemon;
  daemon.push_back(std::make_unique<notifications::SseChannel>(sender, streams));
  daemon.push_back(std::make_unique<RecordingChannel>("os", true, Outcome::Delivered, journal));
  engine.emplace(std::move(daemon), db, clock, utc_time);
  process(new_message("c1", "m1", "no stream yet"));
  EXPECT_EQ(journal->channels(), (std::vector<std::string>{"os"}));  // the SSE channel declined
  // Past the 5 s window of m1, so m2 closes it and goes out as a merged notification of 2 instead
  // of under its own preview. With a stream open the SSE channel delivers it, and os is not
  // offered it.
  clock.advance(6s);
  *streams = 1;
  process(new_message("c1", "m2", "now followed"));
  EXPECT_EQ(journal->channels().size(), 1u);
  std::vector<std::string> forwarded;
  while (auto item = follower.try_receive()) {
    if (item->has_value()) {
      if (const auto* n = std::get_if<McpNotification>(&item->value())) forwarded.push_back(n->params.preview.value());
    }
  }
  EXPECT_EQ(forwarded, (std::vector<std::string>{"no stream yet", "收到来自 Alice 的 2 条新消息"}));

  // An mcp-server whose standard output is closed: mcp declines, os fails, the info line.
  int fds[2];
  // The read end is closed right after, and writing to a pipe without a reader fails. That is how
  // the test stands in for a client that has gone away.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  base::Runtime runtime{1};
  // An atomic cannot be copied, so the channel works on this very object. It has to outlive the
  // channel, which the fixture's engine owns; the reset at the end of the test sees to that as
  // well.
  std::atomic<bool> warned{false};
  ChannelList server;
  server.push_back(std::make_unique<McpChannel>(mcp::McpOutput::over_descriptor(fds[1], runtime.executor()), warned));
  ::close(fds[1]);  // the output holds its own copy
  server.push_back(std::make_unique<RecordingChannel>("os", true, Outcome::Fails, journal));
  engine.emplace(std::move(server), db, clock, utc_time);
  base::log::ScopedCapture capture("tavrel_agent::notifications=info");
  process(text_event("Bob"));
  EXPECT_EQ(capture.events_with_message("no notification channel available — message stored for later").size(), 1u);
  engine.reset();  // its MCP channel's output lives on this test's runtime, which goes first
}

}  // namespace
}  // namespace tavrel::test::notification_engine_test
