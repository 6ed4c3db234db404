// The daemon in-process: start-up order and its steps, the launch set with replaced bodies, the
// stop conditions and the ordered shutdown, all on a manual clock.
#include <gtest/gtest.h>

#include <system_error>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "agent/notifications/daemon_engine.hpp"
#include "agent/services/accept_intro_key.hpp"
#include "agent/use_cases/handle_incoming_resync.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/fake_env.hpp"
#include "zizaru/daemon/daemon.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"
#include "zizaru/daemon/recovery.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using Env = std::map<std::string, std::string>;

using test::env_of;

asio::awaitable<void> park(CoreRef, base::CancellationToken shutdown) { co_await shutdown.cancelled(); }
asio::awaitable<void> end_at_once(CoreRef, base::CancellationToken) { co_return; }

// Every body parks on the stop request unless a test says otherwise.
DaemonTasks parked_tasks() {
  DaemonTasks t;
  t.feedback_psk = [](CoreRef core) { return end_at_once(std::move(core), {}); };
  t.ipc_server = [](IpcListenerChoice, Router, base::CancellationToken s, std::filesystem::path) { return park({}, s); };
  t.relay_client = &park;
  t.notification_engine = &park;
  t.upgrade_check = &park;
  t.scheduled_dispatch = &park;
  t.install_proof_once = [](std::filesystem::path) { return end_at_once({}, {}); };
  t.install_proof_poll = [](std::filesystem::path, base::CancellationToken s) { return park({}, s); };
  t.log_heartbeat = [](base::CancellationToken s) { return park({}, s); };
  t.confirmation_gc = &park;
  t.mesh_controller = &park;
  t.run_mesh_server = [](CoreRef core, base::CancellationToken s) -> asio::awaitable<base::Expected<void, std::string>> {
    return [](CoreRef, base::CancellationToken s2) -> asio::awaitable<base::Expected<void, std::string>> {
      co_await s2.cancelled();
      co_return base::Expected<void, std::string>{};
    }(std::move(core), std::move(s));
  };
  t.p2p_signal_bridge = &end_at_once;
  t.lan_server = &park;
  return t;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

bool lock_is_free(const std::filesystem::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

class DaemonTest : public ::testing::Test {
 protected:
  DaemonTest() {
    std::ofstream(dir_ / "boot_id") << "test-boot\n";
    config_.clock = &clock_;
    config_.env = env_of({{"HOME", dir_.path().string()}});
    config_.data_dir = [d = data_dir()] { return d; };
    config_.deriver = test::cheap_passphrase_deriver();
    config_.boot_id_path = dir_ / "boot_id";
    config_.sysctl = [] { return std::optional<std::string>(); };
  }
  std::filesystem::path data_dir() const { return dir_ / "d"; }

  std::future<std::optional<base::Expected<void, std::string>>> start(DaemonTasks tasks, bool accept_intro = false,
                                                                      std::optional<base::CancellationToken> stop = {}) {
    config_.tasks = std::make_shared<DaemonTasks>(std::move(tasks));
    return asio::co_spawn(runtime_.context(), test::as_optional(run_daemon(accept_intro, std::move(stop), config_)),
                          asio::use_future);
  }

  // Lets the grace period pass once the daemon sleeps in it, and returns the daemon's result.
  base::Expected<void, std::string> finish(std::future<std::optional<base::Expected<void, std::string>>>& run) {
    EXPECT_TRUE(eventually([&] { return clock_.sleepers() > 0; }));
    EXPECT_TRUE(lock_is_free(data_dir() / "zizaru.lock") == false);  // held through the grace period
    clock_.advance(std::chrono::seconds(2));
    return std::move(*run.get());
  }

  test::TempDir dir_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  DaemonConfig config_;
};

std::vector<std::string> messages(const base::log::ScopedCapture& capture, const std::set<std::string>& targets) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    if (targets.contains(e.target)) out.push_back(e.message);
  }
  return out;
}

TEST_F(DaemonTest, EachWatchedTaskEndShutsTheDaemonDownWithSuccess) {
  struct Case {
    const char* name;
    void (*replace)(DaemonTasks&);
    const char* warning;
  };
  const Case cases[] = {
      {"ipc", [](DaemonTasks& t) { t.ipc_server = [](IpcListenerChoice, Router, base::CancellationToken, std::filesystem::path) { return end_at_once({}, {}); }; },
       "IPC server exited unexpectedly"},
      {"relay", [](DaemonTasks& t) { t.relay_client = &end_at_once; }, "relay client exited unexpectedly"},
      {"engine", [](DaemonTasks& t) { t.notification_engine = &end_at_once; }, "notification engine exited unexpectedly"},
      {"upgrade", [](DaemonTasks& t) { t.upgrade_check = &end_at_once; }, "upgrade check loop exited unexpectedly"},
      {"scheduled", [](DaemonTasks& t) { t.scheduled_dispatch = &end_at_once; },
       "scheduled message loop exited unexpectedly"},
      {"mesh", [](DaemonTasks& t) {
         t.run_mesh_server = [](CoreRef, base::CancellationToken) -> asio::awaitable<base::Expected<void, std::string>> {
           return []() -> asio::awaitable<base::Expected<void, std::string>> {
             co_return base::unexpected(std::string("boom"));
           }();
         };
       },
       "LAM mesh server exited unexpectedly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::ScopedCapture capture("debug");
    DaemonTasks tasks = parked_tasks();
    c.replace(tasks);
    auto run = start(std::move(tasks));
    ASSERT_TRUE(finish(run)) << c.name;

    const auto seen = messages(capture, {"tavrel_zizaru::daemon", "tavrel_zizaru::shutdown",
                                         "tavrel_zizaru::version_check"});
    // The last occurrence: the start-up also checkpoints once.
    auto at = [&](std::string_view m) {
      return static_cast<std::ptrdiff_t>(seen.size()) - 1 - (std::find(seen.rbegin(), seen.rend(), m) - seen.rbegin());
    };
    const std::vector<std::string> order = {"tavrel-zizaru daemon running",
                                            "P1-18 Layer 2: startup version check (use tavrel_reconcile to inspect drift)",
                                            c.warning, "initiating graceful shutdown", "WAL checkpoint completed",
                                            "shutdown complete"};
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
      EXPECT_LT(at(order[i]), at(order[i + 1])) << order[i] << " before " << order[i + 1];
    }
    EXPECT_EQ(capture.events_with_message(c.warning).size(), 1u);
    // Exactly one stop condition is reported.
    std::size_t conditions = 0;
    for (const auto& m : seen) conditions += m.find("exited unexpectedly") != std::string::npos;
    EXPECT_EQ(conditions, 1u);
    const auto version = capture.events_with_message(order[1]);
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(version[0].field("zizaru_version"), "0.1.22");
    EXPECT_EQ(version[0].field("last_seen_plugin_version"), "unknown");
    const auto mesh_errors = capture.events_with_message("LAM mesh server task exited with error");
    EXPECT_EQ(mesh_errors.size(), std::string(c.name) == "mesh" ? 1u : 0u);
    if (!mesh_errors.empty()) { EXPECT_EQ(mesh_errors[0].field("error"), "boom"); }
    EXPECT_TRUE(lock_is_free(data_dir() / "zizaru.lock"));
  }
}

TEST_F(DaemonTest, ExternalStopAndStartupMessagesInStepOrder) {
  base::log::ScopedCapture capture("info");
  base::CancellationToken stop;
  auto run = start(parked_tasks(), false, stop);
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("tavrel-zizaru daemon running").empty(); }));
  stop.cancel();
  ASSERT_TRUE(finish(run));

  const std::vector<std::string> expected = {
      "V0110-DAEMON-03: proxy startup snapshot (re-read on every daemon restart; no cached process-globals besides "
      "--relay-proxy CLI flag)",
      "V0110-DAEMON-03: no proxy resolved — daemon will connect direct",
      "first run — creating agent identity",
      "session recovery complete",
      "B1b: agent_task receive-side recovery scan complete",
      "P2P event loop started",
      "FWD-SKILL-01: skill_autoshare_enabled != 'true' in metadata; watcher NOT spawned (feature opt-in)",
      "IPC auth token generated",
      "tavrel-zizaru daemon running",
      "P1-18 Layer 2: startup version check (use tavrel_reconcile to inspect drift)",
      "external cancellation received (service stop)",
      "initiating graceful shutdown",
      "WAL checkpoint completed",
      "shutdown complete",
  };
  auto seen = messages(capture, {"tavrel_zizaru::daemon", "tavrel_zizaru::auth", "tavrel::proxy::startup",
                                 "tavrel_zizaru::proxy", "tavrel_zizaru::version_check", "tavrel_zizaru::shutdown"});
  // The start-up checkpoint precedes the first run's identity; only the shutdown's is compared.
  seen.erase(std::find(seen.begin(), seen.end(), "WAL checkpoint completed"));
  EXPECT_EQ(seen, expected);
  const auto recovered = capture.events_with_message("session recovery complete");
  EXPECT_EQ(recovered[0].field("total"), "0");
  EXPECT_TRUE(capture.events_with_message("accept-intro mode: X25519 keypair ready").empty());

  // A second start on the same directory writes a different token and creates no identity.
  const std::string first_token = [&] {
    std::ifstream in(data_dir() / "ipc-token");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(first_token.size(), 64u);
  EXPECT_EQ(std::filesystem::status(data_dir() / "ipc-token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(data_dir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  capture.clear();
  base::CancellationToken stop2;
  auto again = start(parked_tasks(), false, stop2);
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("tavrel-zizaru daemon running").empty(); }));
  stop2.cancel();
  ASSERT_TRUE(finish(again));
  std::ifstream in(data_dir() / "ipc-token");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(in), {}), first_token);
  EXPECT_TRUE(capture.events_with_message("first run — creating agent identity").empty());
}

TEST_F(DaemonTest, AgentTaskRecoveryAtStart) {
  // A data directory whose store holds an incoming invitation that was never applied, opened with
  // the key store the daemon itself will build.
  const std::string task_id = "0193f0aa-0000-7000-8000-000000000001";
  {
    auto keystore = create_keystore(data_dir(), keystore_independent_policy(), config_.deriver);
    ASSERT_TRUE(keystore.has_value()) << keystore.error();
    // The daemon's core reads the system clock, so the message is stored on it too.
    auto core = agent::AgentCore::open(data_dir() / "agent.db", *keystore, false).value();
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    const std::string peer = test::block_on(runtime_, core->contacts->add_contact(pk, "peer", "test")).value();
    protocol::MessageId message_id{};
    message_id.fill(0xab);
    const std::string body = R"({"tr_agent_task":"v1","event":"task.invite","task_id":")" + task_id + "\"}";
    ASSERT_TRUE(test::block_on(runtime_, core->messaging->store_incoming(peer, message_id, "Json", std::nullopt,
                                                                         body, {})));
    ASSERT_TRUE(test::block_on(runtime_, core->messaging->store_incoming(peer, protocol::MessageId{}, "Json",
                                                                         std::nullopt, std::string("not json"), {})));
  }

  base::log::ScopedCapture capture("tavrel_zizaru::daemon=info");
  base::CancellationToken stop;
  const auto started = static_cast<std::int64_t>(base::system_clock().unix_seconds_now());
  auto run = start(parked_tasks(), false, stop);
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("tavrel-zizaru daemon running").empty(); }));
  const auto running = static_cast<std::int64_t>(base::system_clock().unix_seconds_now());
  stop.cancel();
  ASSERT_TRUE(finish(run));

  const auto done = capture.events_with_message("B1b: agent_task receive-side recovery scan complete");
  ASSERT_EQ(done.size(), 1u);
  const std::pair<std::string, std::string> fields[] = {
      {"dispatched", "1"},
      {"skipped_non_agent_task", "0"},
      {"skipped_invalid_json", "1"},
      {"skipped_acp_invalid", "0"},
      {"errors", "0"},
  };
  for (const auto& [name, value] : fields) EXPECT_EQ(done[0].field(name), value) << name;
  const std::int64_t cutoff = std::stoll(done[0].field("cutoff_unix_secs"));
  EXPECT_GE(cutoff, started - 604800);
  EXPECT_LE(cutoff, running - 604800);
  EXPECT_TRUE(capture.events_with_message("B1b: agent_task receive-side recovery scan failed").empty());

  // The invitation made the local copy of its task.
  auto keystore = create_keystore(data_dir(), keystore_independent_policy(), config_.deriver);
  ASSERT_TRUE(keystore.has_value());
  auto core = agent::AgentCore::open(data_dir() / "agent.db", *keystore, false).value();
  EXPECT_EQ(test::query_text(*core, "SELECT state FROM agent_tasks WHERE task_id = '" + task_id + "'"), "submitted");
}

TEST_F(DaemonTest, StartupFailuresReleaseTheLock) {
  std::filesystem::create_directories(data_dir());
  {
    // Encrypted data without any passphrase source: the key store refuses to start.
    std::ofstream(data_dir() / "agent.db") << std::string(4096, 'x');
  }
  auto run = start(parked_tasks());
  auto result = std::move(*run.get());
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_TRUE(lock_is_free(data_dir() / "zizaru.lock"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "ipc-token"));

  // Another holder of the lock: the lock's own message, at once.
  std::filesystem::remove(data_dir() / "agent.db");
  const int fd = ::open((data_dir() / "zizaru.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto locked = start(parked_tasks());
  auto refused = std::move(*locked.get());
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("another tavrel-zizaru daemon is already running (lock: " +
                                 (data_dir() / "zizaru.lock").string() + ")"),
            std::string::npos);
}

TEST_F(DaemonTest, ARefusedP2pThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  config_.p2p_thread_starter = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_EXIT(
      {
        auto run = start(parked_tasks());
        (void)run.wait_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "failed to spawn P2P thread: ");
}

TEST_F(DaemonTest, DefaultTasksNeverStopTheDaemon) {
  base::log::ScopedCapture capture("tavrel_zizaru=debug,tavrel_agent=info");
  DaemonTasks tasks = default_daemon_tasks(clock_);
  tasks.relay_client = &park;
  tasks.ipc_server = [](IpcListenerChoice, Router, base::CancellationToken s, std::filesystem::path) { return park({}, s); };
  tasks.scheduled_dispatch = &park;
  tasks.log_heartbeat = [](base::CancellationToken s) { return park({}, s); };
  tasks.confirmation_gc = &park;  // it sleeps on the clock; its own case follows
  // The install-proof poll sleeps on the clock too; its cases are the install-proof task tests.
  tasks.install_proof_poll = [](std::filesystem::path, base::CancellationToken s) { return park({}, s); };
  // The upgrade check reaches the release site; its cases are the upgrade task tests.
  tasks.upgrade_check = &park;
  base::CancellationToken stop;
  auto run = start(std::move(tasks), false, stop);
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("tavrel-zizaru daemon running").empty(); }));
  EXPECT_EQ(capture
                .events_with_message("LAM Phase 3 lan_server: phase3-lam-wire feature OFF or non-Unix; no-op task "
                                     "(parks on cancel)")
                .size(),
            1u);
  // The real controller watcher and the real mesh server, with the server switched off in this build.
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("LocalMeshController: watcher task started").empty(); }));
  EXPECT_EQ(capture.events_with_message("LAM mesh server: phase2-local-mesh feature OFF; running no-op task (W21.16.2c)")
                .size(),
            1u);
  // The only sleeper is the watcher's next poll: nothing has stopped the daemon.
  EXPECT_TRUE(eventually([&] { return clock_.sleepers() == 1u; }));
  EXPECT_TRUE(capture.events_with_message("initiating graceful shutdown").empty());
  stop.cancel();
  // The real notification engine ran until the stop, and ends with it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : capture.events_with_message("supervised task finished")) {
      if (e.field("task_name") == "zizaru_notification_engine") return true;
    }
    return false;
  }));
  ASSERT_TRUE(finish(run));
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("exited unexpectedly"), std::string::npos);
}

TEST_F(DaemonTest, NotificationEngineChannelsInOrder) {
  auto core = agent::AgentCore::open(dir_ / "agent.db", test::open_keystore(dir_.path()), false, {std::nullopt, &clock_});
  ASSERT_TRUE(core);
  const agent::notifications::NotificationSetup setup{dir_ / "inbox.jsonl", base::ChildEnv{}, true};
  const auto channels = agent::notifications::daemon_notification_channels(**core, setup);
  std::vector<std::string> names;
  for (const auto& channel : channels) {
    names.emplace_back(channel->name());
    EXPECT_TRUE(channel->is_available()) << names.back();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sse", "os", "claude_code_jsonl"}));
  const auto* inbox = dynamic_cast<const agent::host_adapters::ClaudeCodeJsonlAdapter*>(channels[2].get());
  ASSERT_NE(inbox, nullptr);
  EXPECT_EQ(inbox->inbox(), dir_ / "inbox.jsonl");
}

// The default sweeper is the real one: supervised under the agent library's target, ticking on the
// daemon's clock, and ended by the stop request.
TEST_F(DaemonTest, DefaultConfirmationSweeperRunsUntilTheStop) {
  base::log::ScopedCapture capture("tavrel_agent=info,tavrel_zizaru=info");
  DaemonTasks tasks = parked_tasks();
  tasks.confirmation_gc = default_daemon_tasks(clock_).confirmation_gc;
  base::CancellationToken stop;
  auto run = start(std::move(tasks), false, stop);
  const auto sweeper_events = [&](const char* message) {
    std::vector<base::log::CapturedEvent> out;
    for (const auto& e : capture.events_with_message(message)) {
      if (e.field("task_name") == "agent_confirmation_gc") out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return sweeper_events("supervised task started").size() == 1; }));
  const auto started = sweeper_events("supervised task started")[0];
  EXPECT_EQ(started.target, "tavrel_agent::observability::task_supervisor");
  EXPECT_EQ(started.field("criticality"), "Restart { window: 60s, cap: 5 }");
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));  // waiting for its next minute
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return sweeper_events("supervised task finished").size() == 1; }));
  ASSERT_TRUE(finish(run));
}

TEST_F(DaemonTest, SupervisedLaunchesCarryTheirNamesAndClasses) {
  base::log::ScopedCapture capture("info");
  base::CancellationToken stop;
  auto run = start(parked_tasks(), false, stop);
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("tavrel-zizaru daemon running").empty(); }));
  ASSERT_TRUE(eventually([&] { return capture.events_with_message("supervised task started").size() >= 7; }));
  stop.cancel();
  ASSERT_TRUE(finish(run));
  std::map<std::string, std::string> started;
  for (const auto& e : capture.events_with_message("supervised task started")) started[e.field("task_name")] = e.field("criticality");
  const std::map<std::string, std::string> expected = {
      {"zizaru_relay_client", "Fatal"},
      {"zizaru_notification_engine", "Restart { window: 60s, cap: 5 }"},
      {"zizaru_upgrade_check", "Restart { window: 60s, cap: 5 }"},
      {"zizaru_scheduled_dispatch", "Restart { window: 60s, cap: 5 }"},
      {"zizaru_install_proof_dispatch_once", "BestEffort"},
      {"zizaru_install_proof_dispatch_poll", "Restart { window: 60s, cap: 5 }"},
      {"zizaru_log_heartbeat", "BestEffort"},
  };
  EXPECT_EQ(started, expected);
}

TEST_F(DaemonTest, TcpTransportAndTheSkillGateFromTheEnvironment) {
  std::filesystem::create_directories(dir_ / ".tavrel" / "canonical-skills");
  config_.env = env_of({{"HOME", dir_.path().string()}, {"TAVREL_IPC_TRANSPORT", "tcp"}, {"TAVREL_IPC_ADDR", "127.0.0.1:1"}});
  auto endpoint = std::make_shared<std::optional<IpcListenerChoice>>();
  DaemonTasks tasks = parked_tasks();
  tasks.ipc_server = [endpoint](IpcListenerChoice e, Router, base::CancellationToken s, std::filesystem::path) {
    *endpoint = e;
    return park({}, s);
  };
  base::CancellationToken stop;
  base::log::ScopedCapture capture("info");
  auto run = start(std::move(tasks), false, stop);
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("tavrel-zizaru daemon running").empty(); }));
  stop.cancel();
  ASSERT_TRUE(finish(run));
  ASSERT_TRUE(endpoint->has_value());
  ASSERT_TRUE(std::holds_alternative<TcpTransport>(**endpoint));
  EXPECT_EQ(std::get<TcpTransport>(**endpoint).address, "127.0.0.1:1");
}

TEST(DaemonSteps, IpcEndpointChoice) {
  struct Case {
    Env env;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "uds"},
      {{{"TAVREL_IPC_TRANSPORT", "TCP"}}, "uds"},
      {{{"TAVREL_IPC_TRANSPORT", "tcp"}}, "127.0.0.1:7179"},
      {{{"TAVREL_IPC_TRANSPORT", "tcp"}, {"TAVREL_IPC_ADDR", "127.0.0.1:9999"}}, "127.0.0.1:9999"},
      {{{"TAVREL_IPC_TRANSPORT", "unix"}}, "uds"},
  };
  for (const Case& c : cases) {
    const IpcListenerChoice e = choose_ipc_listener(env_of(c.env), "/data");
    if (c.expected == "uds") {
      ASSERT_TRUE(std::holds_alternative<UdsTransport>(e));
      EXPECT_EQ(std::get<UdsTransport>(e).socket_path, "/data/ipc.sock");
    } else {
      ASSERT_TRUE(std::holds_alternative<TcpTransport>(e));
      EXPECT_EQ(std::get<TcpTransport>(e).address, c.expected);
    }
  }
}

TEST(DaemonSteps, BootIdentityChain) {
  test::TempDir dir;
  std::ofstream(dir / "id") << "  6f1c-boot \n";
  std::ofstream(dir / "empty") << " \n";
  const BootTimeRunner none = [] { return std::optional<std::string>(); };
  const BootTimeRunner boottime = [] { return std::optional<std::string>("{ sec = 1700000000 }"); };
  EXPECT_EQ(boot_identity(dir / "id", boottime), "6f1c-boot");
  EXPECT_EQ(boot_identity(dir / "empty", boottime), "macos-boottime:{ sec = 1700000000 }");
  EXPECT_EQ(boot_identity(dir / "missing", boottime), "macos-boottime:{ sec = 1700000000 }");
  const std::string fallback = boot_identity(dir / "empty", none);
  ASSERT_EQ(fallback.size(), std::string("fallback:").size() + 32);
  EXPECT_TRUE(fallback.starts_with("fallback:"));
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  EXPECT_EQ(boot_identity(dir / "missing", none), fallback);  // drawn once per process
  EXPECT_FALSE(run_sysctl_boottime().has_value());            // no such setting on this system
}

// A real database for the steps that read and write metadata.
class StepDb : public ::testing::Test {
 protected:
  StepDb() {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    db_ = agent::Database::open(dir_ / "agent.db", key).value();
  }
  std::optional<std::string> get(const std::string& key) { return agent::metadata_get(*db_, key).value(); }
  test::TempDir dir_;
  std::shared_ptr<agent::Database> db_;
};

TEST_F(StepDb, InterfaceLanguage) {
  struct Case {
    std::optional<std::string> stored;
    std::string var;
    std::optional<std::string> after;
    std::string line;  // empty: nothing logged
  };
  const Case cases[] = {
      {"en", "zh-Hans", "zh-CN", "C1: TAVREL_UI_LANG=zh-Hans applied to metadata.preferred_locale=zh-CN"},
      {std::nullopt, "EN", std::nullopt, ""},
      {"zh-CN", "en", "zh-CN", ""},
      {"en", "en-US", "en", "C1: TAVREL_UI_LANG=en-US applied to metadata.preferred_locale=en"},
      {"", "zh", "zh-CN", "C1: TAVREL_UI_LANG=zh applied to metadata.preferred_locale=zh-CN"},
      {std::nullopt, "en-GB", "en", "C1: TAVREL_UI_LANG=en-GB applied to metadata.preferred_locale=en"},
      {"fr", "zh-CN", "fr", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    (void)db_->execute("DELETE FROM metadata WHERE key = 'preferred_locale'");
    if (c.stored) { ASSERT_TRUE(agent::metadata_upsert(*db_, "preferred_locale", *c.stored)); }
    base::log::ScopedCapture capture("info");
    apply_interface_language(*db_, env_of({{"TAVREL_UI_LANG", c.var}}));
    EXPECT_EQ(get("preferred_locale"), c.after);
    const auto events = capture.events();
    if (c.line.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.line);
    }
  }
  base::log::ScopedCapture capture("info");
  apply_interface_language(*db_, env_of({}));
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(StepDb, SkillWatcherGate) {
  std::filesystem::create_directories(dir_ / "home" / ".openclaw" / "skills");
  const std::string home = (dir_ / "home").string();
  struct Case {
    std::optional<std::string> flag;
    Env env;
    bool make_canonical;
    std::string line;
    std::size_t dirs;
  };
  const std::string off =
      "FWD-SKILL-01: skill_autoshare_enabled != 'true' in metadata; watcher NOT spawned (feature opt-in)";
  const std::string none = "FWD-SKILL-01: no watched dirs available (canonical-skills dir missing); watcher NOT spawned";
  const Case cases[] = {
      {std::nullopt, {{"HOME", home}}, true, off, 0},
      {"TRUE", {{"HOME", home}}, true, off, 0},
      {"true", {{"HOME", home}}, false, none, 0},
      {"true", {{"HOME", home}, {"TAVREL_TEAM_ACCOUNT", "true"}}, false, none, 0},
      {"true", {{"HOME", home}, {"TAVREL_TEAM_ACCOUNT", "1"}}, false, "", 1},
      {"true", {{"HOME", home}}, true, "", 1},
      {"true", {{"HOME", home}, {"TAVREL_TEAM_ACCOUNT", "1"}}, true, "", 2},
  };
  for (const Case& c : cases) {
    (void)db_->execute("DELETE FROM metadata WHERE key = 'skill_autoshare_enabled'");
    if (c.flag) { ASSERT_TRUE(agent::metadata_upsert(*db_, "skill_autoshare_enabled", *c.flag)); }
    std::filesystem::remove_all(dir_ / "home" / ".tavrel");
    if (c.make_canonical) std::filesystem::create_directories(dir_ / "home" / ".tavrel" / "canonical-skills");
    base::log::ScopedCapture capture("info");
    const auto dirs = skill_watcher_gate(*db_, env_of(c.env));
    EXPECT_EQ(dirs ? dirs->size() : 0u, c.dirs);
    EXPECT_EQ(dirs.has_value(), c.line.empty());
    if (!c.line.empty()) {
      ASSERT_EQ(capture.events().size(), 1u);
      EXPECT_EQ(capture.events()[0].message, c.line);
    }
  }
}

TEST_F(StepDb, ProxySnapshotNeverShowsAPassword) {
  struct Case {
    Env env;
    std::string line;
  };
  const std::string url = "http://u:pw-7f3a@127.0.0.1:3128";
  const Case cases[] = {
      {{}, "V0110-DAEMON-03: no proxy resolved — daemon will connect direct"},
      {{{"HTTPS_PROXY", url}},
       "V0110-DAEMON-03: proxy active for relay+upgrade-check via http://***@127.0.0.1:3128 (HTTPS_PROXY env)"},
      {{{"WSS_PROXY", url}},
       "V0110-DAEMON-03: proxy active for relay only via http://***@127.0.0.1:3128 (WSS_PROXY env); upgrade-check "
       "direct"},
      {{{"WSS_PROXY", url}, {"HTTPS_PROXY", "http://other:3128"}},
       "V0110-DAEMON-03: proxy active — relay=http://***@127.0.0.1:3128 (WSS_PROXY env), "
       "upgrade-check=http://other:3128 (HTTPS_PROXY env)"},
  };
  for (const Case& c : cases) {
    base::log::ScopedCapture capture("info");
    log_proxy_snapshot(env_of(c.env));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].message, c.line);
    for (const auto& e : events) EXPECT_EQ(e.line().find("pw-7f3a"), std::string::npos) << e.line();
    if (c.env.empty()) { EXPECT_EQ(events[0].field("relay_effective"), "none"); }
  }
}

TEST_F(StepDb, AcceptIntroKeyPair) {
  test::InMemoryKeyStore keystore;
  std::array<std::uint8_t, 32> master{};
  master.fill(3);
  ASSERT_TRUE(keystore.store_master_key(master));
  base::ManualClock clock;
  const auto clear = [&] { (void)db_->execute("DELETE FROM metadata WHERE key LIKE 'x25519_%'"); };

  // A fault on the second insert leaves none of the three rows; the next attempt writes all three.
  ASSERT_TRUE(db_->execute("CREATE TEMP TRIGGER fail_priv BEFORE INSERT ON metadata WHEN NEW.key = 'x25519_privkey' "
                           "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  auto failed = agent::ensure_accept_intro_keypair(*db_, keystore, clock);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("injected"), std::string::npos);
  EXPECT_FALSE(get("x25519_pubkey"));
  EXPECT_FALSE(get("x25519_privkey"));
  EXPECT_FALSE(get("x25519_created_at"));
  ASSERT_TRUE(db_->execute("DROP TRIGGER fail_priv"));

  base::log::ScopedCapture capture("info");
  auto made = agent::ensure_accept_intro_keypair(*db_, keystore, clock);
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  EXPECT_EQ(get("x25519_privkey")->size(), 144u);
  EXPECT_EQ(get("x25519_pubkey")->size(), 64u);
  EXPECT_EQ(get("x25519_created_at"), std::to_string(clock.unix_seconds_now()));
  const auto generated = capture.events_with_message("generated X25519 keypair for accept-intro mode");
  ASSERT_EQ(generated.size(), 1u);
  EXPECT_EQ(generated[0].target, "tavrel_agent::services::upgrade");
  EXPECT_EQ(generated[0].field("pubkey"), *get("x25519_pubkey"));
  auto secret = agent::load_accept_intro_key(*db_, keystore);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->data()[0] & 7, 0);          // clamped
  EXPECT_EQ(secret->data()[31] & 0xC0, 0x40);
  EXPECT_FALSE(*agent::ensure_accept_intro_keypair(*db_, keystore, clock));  // kept as it is

  struct Case {
    std::optional<std::string> pub;
    std::optional<std::string> priv;
    std::string error;
  };
  const Case refusals[] = {
      {std::string(62, 'a'), "00", "x25519_pubkey wrong length"},
      {"zz", "00", "x25519_pubkey hex decode: "},
      {std::string(64, 'a'), std::nullopt, "x25519_privkey missing for stored x25519_pubkey"},
  };
  for (const Case& c : refusals) {
    clear();
    ASSERT_TRUE(agent::metadata_upsert(*db_, "x25519_pubkey", *c.pub));
    if (c.priv) { ASSERT_TRUE(agent::metadata_upsert(*db_, "x25519_privkey", *c.priv)); }
    auto refused = agent::ensure_accept_intro_keypair(*db_, keystore, clock);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with(c.error)) << refused.error();
    EXPECT_EQ(get("x25519_pubkey"), c.pub);  // nothing written
    EXPECT_FALSE(get("x25519_created_at"));
  }
}

asio::awaitable<int> recover(agent::AgentCore& core) {
  co_await recover_sessions(core);
  co_return 0;
}

TEST(SessionRecovery, CountsPairedContactsWithWholeMailboxIdsAndReportsFailures) {
  test::TempDir dir;
  auto keystore = std::make_shared<test::InMemoryKeyStore>();
  std::array<std::uint8_t, 32> master{};
  master.fill(5);
  ASSERT_TRUE(keystore->store_master_key(master));
  base::Runtime runtime(1);
  auto core = agent::AgentCore::open(dir / "agent.db", keystore, false).value();
  const auto add = [&](const std::string& id, const std::string& mailbox, const std::string& state) {
    ASSERT_TRUE(core->db->execute(
        "INSERT INTO contacts (contact_id, pubkey, mailbox_id, pairing_state, created_at) VALUES (?1, ?2, ?3, ?4, 1)",
        {id, agent::Blob(32, static_cast<std::uint8_t>(id[0])), mailbox, state}));
  };
  add("a", std::string(64, 'a'), "paired");
  add("b", std::string(62, 'b'), "paired");     // 31 bytes: left out
  add("c", std::string(64, 'c'), "unpaired");   // not paired: left out
  add("d", std::string(64, 'g'), "paired");     // not hex: left out
  {
    base::log::ScopedCapture capture("info");
    test::block_on(runtime, recover(*core));
    const auto done = capture.events_with_message("session recovery complete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("total"), "1");
  }
  {
    ASSERT_TRUE(core->db->execute("ALTER TABLE contacts RENAME TO contacts_gone"));
    base::log::ScopedCapture capture("info");
    test::block_on(runtime, recover(*core));
    EXPECT_TRUE(capture.events_with_message("session recovery complete").empty());
    const auto failed = capture.events_with_message("session recovery failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].field("error").empty());
  }
}

}  // namespace
}  // namespace tavrel::zizaru
