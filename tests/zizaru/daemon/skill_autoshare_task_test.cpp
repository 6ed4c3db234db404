// The daemon's skill autoshare task over a real agent core on a manual clock: the per-path window,
// the count of contacts tagged for autoshare, the skill name, and the task's two ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "agent/agent_core.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/pairing_agent.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"
#include "zizaru/daemon/daemon.hpp"
#include "zizaru/daemon/skill_autoshare_task.hpp"

namespace skill_autoshare_task_test {
using namespace tavrel;
using namespace std::chrono_literals;
using agent::skills::SkillChange;
using agent::skills::SkillChangeKind;

// The tests match log events on the whole message text, so these two strings must equal what the
// announcer logs. The cancel test also polls for this one to learn that a change sent through the
// channel has been handled.
constexpr std::string_view kEmitted = "FWD-SKILL-01: autoshare detection emitted to push bus";
constexpr std::string_view kSuppressed = "FWD-SKILL-01: rate-limit suppressed (< 600s since last emit)";

// Member order matters here: members are destroyed in reverse, so the announcer and the bus
// receiver go before the fixture's core reference, and the clock whose address the core was given
// goes last but for the directory.
class SkillAutoshareTask : public ::testing::Test {
 protected:
  SkillAutoshareTask() {
    agent::SpawnContext spawn;
    spawn.clock = &clock_;
    auto opened = agent::AgentCore::open(dir_.path() / "agent.db", keystore_, false, spawn);
    if (!opened) {
      // A constructor cannot use the ASSERT macros, which return from the function. The failure is
      // recorded and the process ends, since the next step would move a core out of a failed
      // result.
      ADD_FAILURE() << opened.error().display();
      std::abort();
    }
    core_ = std::move(*opened);
    // Subscribing before any change is handled means no publication is missed. This receiver is
    // also the one subscriber that the emitted log line counts.
    bus_.emplace(core_->push_bus->subscribe());
    announcer_.emplace(core_);
  }
  // Writes the row straight into the table, so tags can hold text that is not a valid tag list.
  // The id also supplies the key bytes and the mailbox id, and a null `tags` stores a default
  // SqlValue in place of text. A failed assertion here leaves this helper, not the calling test.
  void contact(const std::string& id, const char* tags) {
    ASSERT_TRUE(core_->db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at, tags) "
                                   "VALUES (?1, ?2, ?3, 0, ?4)",
                                   {id, agent::Blob(id.begin(), id.end()), "mb-" + id,
                                    tags ? agent::SqlValue(std::string(tags)) : agent::SqlValue()}));
  }
  // Blocks until the announcer has finished with the change, so a test can read the bus and the
  // log straight afterwards without polling. The change carries the manual clock's current time.
  void change(const std::filesystem::path& path, SkillChangeKind kind = SkillChangeKind::Modified) {
    runtime_.block_on(announcer_->handle(SkillChange{path, clock_.system_now(), kind}));
  }
  // The events published so far.
  std::vector<agent::SkillAutoshareDetected> published() {
    // Drains the receiver, so a second call returns just what was published since the first. An
    // item without an event in it is skipped, and an event of another kind makes std::get throw,
    // which fails the test.
    std::vector<agent::SkillAutoshareDetected> out;
    while (auto event = bus_->try_receive()) {
      if (!*event) continue;
      stamps_.push_back((*event)->timestamp_ms);
      out.push_back(std::get<agent::SkillAutoshareDetected>((*event)->kind));
    }
    return out;
  }

  test::TempDir dir_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  std::shared_ptr<test::InMemoryKeyStore> keystore_ = std::make_shared<test::InMemoryKeyStore>();
  std::shared_ptr<agent::AgentCore> core_;
  std::optional<base::BroadcastReceiver<agent::PushBusEvent>> bus_;
  std::optional<zizaru::SkillAutoshareAnnouncer> announcer_;
  std::vector<std::int64_t> stamps_;  // timestamp_ms of every event published() took
};

// Timeline for the first path: published at 0 s, held back at 30 s and 599 s, published again at
// 600 s. The last step also shows that a suppressed change does not restart the window: counted
// from the one at 30 s, only 570 s would have passed.
TEST_F(SkillAutoshareTask, AWindowOfSixHundredSecondsPerPath) {
  base::log::ScopedCapture capture("tavrel_zizaru::daemon=debug");
  const std::filesystem::path pdf = "/home/u/.tavrel/canonical-skills/pdf-tools/SKILL.md";
  change(pdf);
  clock_.advance(30s);
  change(pdf);
  change("/home/u/.tavrel/canonical-skills/other/SKILL.md");  // another path is not held back
  auto events = published();
  ASSERT_EQ(events.size(), 2U);
  // The final 0 is the target count, as this test adds no contacts.
  EXPECT_EQ(events[0], (agent::SkillAutoshareDetected{"pdf-tools", pdf.string(), "modify", 0}));
  EXPECT_EQ(events[1].skill_name, "other");
  auto suppressed = capture.events_with_message(kSuppressed);
  ASSERT_EQ(suppressed.size(), 1U);
  EXPECT_EQ(suppressed[0].field("skill"), "pdf-tools");
  EXPECT_EQ(suppressed[0].field("elapsed_s"), "30");

  clock_.advance(569s);  // 599 s after the publication
  change(pdf);
  EXPECT_TRUE(published().empty());
  clock_.advance(1s);  // exactly 600 s
  change(pdf, SkillChangeKind::Removed);
  events = published();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].change_kind, "remove");

  auto emitted = capture.events_with_message(kEmitted);
  // Three publications: the first path at 0 s, the other path at 30 s and the first path again at
  // 600 s.
  ASSERT_EQ(emitted.size(), 3U);
  EXPECT_EQ(emitted[0].field("skill"), "pdf-tools");
  EXPECT_EQ(emitted[0].field("change"), "modify");
  EXPECT_EQ(emitted[0].field("targets"), "0");
  EXPECT_EQ(emitted[0].field("subscribers"), "1");
}

// Of seven contacts just c1 and c2 count. The others fail on letter case, an empty list, absent
// tags, bare text that is not a JSON array, and a leading space inside the tag.
TEST_F(SkillAutoshareTask, CountsContactsTaggedExactlyAutoShare) {
  contact("c1", R"(["auto-share"])");
  contact("c2", R"(["friends","auto-share"])");
  contact("c3", R"(["Auto-Share"])");
  contact("c4", "[]");
  contact("c5", nullptr);
  contact("c6", "auto-share");
  contact("c7", R"([" auto-share"])");
  change("/r/demo/SKILL.md", SkillChangeKind::Created);
  auto events = published();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target_count, 2U);
  EXPECT_EQ(events[0].change_kind, "create");
  // The event's timestamp comes from the manual clock, which has not moved since the change, so it
  // can be compared exactly.
  EXPECT_EQ(stamps_, std::vector<std::int64_t>{static_cast<std::int64_t>(base::unix_millis(clock_.system_now()))});
}

TEST_F(SkillAutoshareTask, AFailedContactListStillPublishesWithNoTargets) {
  base::log::ScopedCapture capture("tavrel_zizaru::daemon=info");
  contact("c1", R"(["auto-share"])");
  // Renaming the table makes the contact query fail while the rest of the database keeps working.
  // With the table in place c1 would give a count of 1, so the 0 below can only come from the
  // failure path.
  ASSERT_TRUE(core_->db->execute("ALTER TABLE contacts RENAME TO contacts_elsewhere"));
  change("/r/demo/SKILL.md");
  auto events = published();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].target_count, 0U);
  const auto all = capture.events();
  ASSERT_GE(all.size(), 2U);
  // The last two log events are checked by position: the failed count is reported first, then the
  // publication that goes ahead anyway.
  EXPECT_EQ(all[all.size() - 2].message, "FWD-SKILL-01: list_contacts failed while counting targets");
  EXPECT_FALSE(all[all.size() - 2].field("error").empty());
  EXPECT_EQ(all.back().message, kEmitted);
}

TEST_F(SkillAutoshareTask, SkillNames) {
  // The name is that of the directory holding the file. It falls back to "unknown" when there is
  // no such directory name, when its bytes are not valid UTF-8, and when it is "..", which is not
  // resolved: "/r/a/../SKILL.md" does not become "r".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/.tavrel/canonical-skills/pdf-tools/SKILL.md", "pdf-tools"},
      {"/home/u/.tavrel/canonical-skills/SKILL.md", "canonical-skills"},
      {"/SKILL.md", "unknown"},
      {"SKILL.md", "unknown"},
      {"/r/\xff\xfe/SKILL.md", "unknown"},
      {"/r/a/../SKILL.md", "unknown"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(zizaru::autoshare_skill_name(path), name) << path;
  // The path text carries invalid bytes as U+FFFD.
  change("/r/\xff/SKILL.md");
  auto events = published();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].skill_path, "/r/\xef\xbf\xbd/SKILL.md");
}

TEST_F(SkillAutoshareTask, EndsOnCancelOrWhenTheChannelCloses) {
  base::log::ScopedCapture capture("tavrel_zizaru::daemon=info");
  {
    // The sender stays alive until this block closes, so the channel is still open when the task
    // ends and the cancel is what ended it.
    auto [sender, receiver] = base::bounded_channel<SkillChange>(64);
    base::CancellationToken shutdown;
    auto done = boost::asio::co_spawn(runtime_.context(),
                                      zizaru::skill_autoshare_watcher_task(core_, std::move(receiver), shutdown),
                                      boost::asio::use_future);
    ASSERT_EQ(sender.try_send(SkillChange{"/r/demo/SKILL.md", clock_.system_now(), SkillChangeKind::Modified}),
              base::SendStatus::kOk);
    // The task runs on the runtime's threads, so the test has to poll. The deadline uses the real
    // clock because the manual one moves only when told to.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (capture.events_with_message(kEmitted).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(capture.events_with_message(kEmitted).size(), 1U);
    shutdown.cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(capture.events_with_message("FWD-SKILL-01 watcher task: cancelled").size(), 1U);
  }
  {
    auto [sender, receiver] = base::bounded_channel<SkillChange>(64);
    // The default token is never cancelled, which leaves the closing of the channel as the way
    // out. Moving the sender into a local that dies at once destroys the channel's sending end.
    auto done = boost::asio::co_spawn(runtime_.context(),
                                      zizaru::skill_autoshare_watcher_task(core_, std::move(receiver), {}),
                                      boost::asio::use_future);
    { auto gone = std::move(sender); }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(capture.events_with_message("FWD-SKILL-01 watcher task: channel closed").size(), 1U);
  }
}

// The token is taken by value, so the coroutine frame owns it for as long as it is suspended.
boost::asio::awaitable<void> autoshare_park(zizaru::CoreRef, base::CancellationToken shutdown) {
  co_await shutdown.cancelled();
}
boost::asio::awaitable<void> autoshare_end(zizaru::CoreRef) { co_return; }

// Every body parks on the stop request, and the upgrade check hands the daemon's core over.
zizaru::DaemonTasks autoshare_parked_tasks(std::shared_ptr<std::promise<zizaru::CoreRef>> core_slot) {
  using zizaru::CoreRef;
  // The lambdas that call autoshare_park are not coroutines themselves: they pass their arguments
  // on by value, so a parked body does not depend on the lambda or its captures.
  zizaru::DaemonTasks t;
  t.feedback_psk = &autoshare_end;
  t.ipc_server = [](zizaru::IpcListenerChoice, zizaru::Router, base::CancellationToken s, std::filesystem::path) {
    return autoshare_park({}, std::move(s));
  };
  t.relay_client = t.notification_engine = t.scheduled_dispatch = t.confirmation_gc = t.mesh_controller =
      t.p2p_signal_bridge = t.lan_server = &autoshare_park;
  t.upgrade_check = [core_slot](CoreRef core, base::CancellationToken s) {
    // A promise accepts one value and throws on a second, so each slot serves a single daemon run.
    core_slot->set_value(core);
    return autoshare_park(std::move(core), std::move(s));
  };
  t.install_proof_once = [](std::filesystem::path) { return autoshare_end({}); };
  t.install_proof_poll = [](std::filesystem::path, base::CancellationToken s) { return autoshare_park({}, std::move(s)); };
  t.log_heartbeat = [](base::CancellationToken s) { return autoshare_park({}, std::move(s)); };
  t.run_mesh_server = [](CoreRef, base::CancellationToken s) -> boost::asio::awaitable<base::Expected<void, std::string>> {
    co_await s.cancelled();
    co_return base::Expected<void, std::string>{};
  };
  return t;
}

// The daemon with the flag on and a canonical-skills root: the watcher is spawned at start-up and a
// write of a definition file reaches a push-bus subscriber.
TEST_F(SkillAutoshareTask, ADaemonRunAnnouncesAWrittenDefinitionFile) {
  const auto home = dir_.path() / "home";
  const auto data_dir = dir_.path() / "d";
  const auto root = home / ".tavrel" / "canonical-skills";
  // The skill directory exists before the daemon starts, so the later write adds just the
  // definition file.
  std::filesystem::create_directories(root / "demo");
  std::ofstream(dir_.path() / "boot_id") << "test-boot\n";
  zizaru::DaemonConfig config;
  config.clock = &clock_;
  config.env = test::env_of({{"HOME", home.string()}});
  config.data_dir = [data_dir] { return data_dir; };
  config.deriver = test::cheap_passphrase_deriver();
  config.boot_id_path = dir_.path() / "boot_id";
  config.sysctl = [] { return std::optional<std::string>(); };
  {
    // A first core on the daemon's own data directory, with the same deriver, stores the flag in
    // the database. The block releases this core and its keystore before the daemon starts.
    auto keystore = zizaru::create_keystore(data_dir, zizaru::keystore_independent_policy(), config.deriver);
    ASSERT_TRUE(keystore.has_value()) << keystore.error();
    auto core = agent::AgentCore::open(data_dir / "agent.db", *keystore, false).value();
    ASSERT_TRUE(agent::metadata_upsert(*core->db, "skill_autoshare_enabled", "true"));
  }
  auto core_slot = std::make_shared<std::promise<zizaru::CoreRef>>();
  config.tasks = std::make_shared<zizaru::DaemonTasks>(autoshare_parked_tasks(core_slot));
  base::log::ScopedCapture capture("tavrel_zizaru::daemon=info");
  base::CancellationToken stop;
  auto run = boost::asio::co_spawn(runtime_.context(), test::as_optional(zizaru::run_daemon(false, stop, config)),
                                   boost::asio::use_future);
  auto core_ready = core_slot->get_future();
  ASSERT_EQ(core_ready.wait_for(20s), std::future_status::ready);
  const zizaru::CoreRef core = core_ready.get();
  // The subscription must come before the file is written, or the announcement could be published
  // with this receiver not yet listening.
  auto subscriber = core->push_bus->subscribe();
  const auto spawned = capture.events_with_message("FWD-SKILL-01: autoshare watcher spawned");
  ASSERT_EQ(spawned.size(), 1U);
  EXPECT_NE(spawned[0].field("dirs").find(root.string()), std::string::npos);

  std::ofstream(root / "demo" / "SKILL.md") << "# demo\n";
  std::optional<agent::PushBusEvent> received;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!received && std::chrono::steady_clock::now() < deadline) {
    if (auto next = subscriber.try_receive(); next && *next) received = **next;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(received.has_value());
  const auto& detected = std::get<agent::SkillAutoshareDetected>(received->kind);
  EXPECT_EQ(detected.skill_name, "demo");
  EXPECT_EQ(detected.skill_path, (root / "demo" / "SKILL.md").string());
  // The file did not exist before the write, so the first event received reports a creation.
  EXPECT_EQ(detected.change_kind, "create");

  stop.cancel();
  // The grace period runs on the manual clock.
  const auto grace = std::chrono::steady_clock::now() + 20s;
  while (clock_.sleepers() == 0 && std::chrono::steady_clock::now() < grace) std::this_thread::sleep_for(2ms);
  // The advance waits for a sleeper because a sleep begun after it would count from the later
  // time, and nothing would move the clock again to end it.
  clock_.advance(2s);
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto result = run.get();
  ASSERT_TRUE(result.has_value() && result->has_value());
  // The watcher logged its cancelled ending once, so the daemon's stop request reached it and it
  // finished within the run.
  EXPECT_EQ(capture.events_with_message("FWD-SKILL-01 watcher task: cancelled").size(), 1U);
}

}  // namespace skill_autoshare_task_test
