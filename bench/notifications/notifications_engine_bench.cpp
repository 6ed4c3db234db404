// The daemon's notification engine and the policy lookup against their floors, in the same run on
// the same data (an agent database and inbox in a tmpfs folder where there is one, the master key
// held in memory):
//   EngineNewMessageDaemon: notify_new_message from a new    vs the two policy SELECTs stepped raw,
//     sender each time until a follower of the broadcast        one inbox append made by hand as the
//     holds the Notification event; channels SSE (one           adapter makes it (lock file, append,
//     stream), desktop (unused), inbox; no policy rows          fsync, unlock) and two broadcast
//                                                               send/receive pairs
//   PolicyResolveGlobal: resolve_policy with a global row     vs the same two prepared SELECTs and
//     only                                                      three JSON-list parses
// A broadcast send/receive pair in the engine's floor is one as the system uses a broadcast: the
// receive is a coroutine already waiting on it, so the send wakes it on its own executor. The engine
// is a task of its own on a strand of the blocking pool, the follower waits on the bench's thread,
// and both follow the one broadcast of the notification service, which carries the new message and
// the Notification event alike: each send wakes both, and each passes over the kind it does not
// want. The floor's engine (a coroutine on a pool strand that steps the SELECTs and makes the append
// in place) and its follower share one broadcast the same way: the same wake-ups and no more. The
// follower of both rows waits the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/claude_code_inbox.hpp"
#include "agent/notifications/daemon_engine.hpp"
#include "agent/notifications/policy.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/support/prepared.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace notifications_engine_bench {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tavrel;

[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "bench set-up: %s\n", what.c_str());
  std::abort();
}

constexpr const char* kSelectPolicy =
    "SELECT target_type, target_id, policy, show_preview, sound, keywords, quiet_hours_start, quiet_hours_end, "
    "quiet_hours_weekdays, emergency_keywords, exception_contacts FROM notification_policies WHERE target_type = ?1 "
    "AND target_id = ?2";

// An agent of its own in a scratch folder, opened as a process opens it.
class BenchAgent {
 public:
  explicit BenchAgent(const std::string& name) {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = root / ("tavrel-notifications-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x24);
    auto keys = std::make_shared<test::InMemoryKeyStore>(std::span<const std::uint8_t, 32>(key));
    auto opened = agent::AgentCore::open(dir / "agent.db", keys, false);
    if (!opened) stop(opened.error().display());
    core = std::move(*opened);
  }
  ~BenchAgent() {
    core.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  sqlite3* raw() { return core->db->with_connection([](agent::Connection& c) { return c.raw(); }); }

  fs::path dir;
  std::shared_ptr<agent::AgentCore> core;
};

// Steps one policy SELECT to its end, as load_policy does.
void step_policy_select(bench::Prepared& select, const std::string& type, const std::string& id) {
  sqlite3_stmt* s = select.begin();
  sqlite3_bind_text(s, 1, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  while (sqlite3_step(s) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(s, 0));
}

// ---- the engine of the daemon ----

struct EngineSetup {
  BenchAgent agent{"engine"};
  agent::notifications::NotificationSetup setup{agent.dir / "claude" / "inbox.jsonl",
                                                base::ChildEnv::exactly({{"PATH", "/nonexistent"}}), false};
  base::Runtime runtime{1};
  base::CancellationToken shutdown;
  std::optional<base::BroadcastReceiver<agent::NotificationEvent>> follower;
  std::future<void> engine;
  std::uint64_t sent = 0;

  EngineSetup() {
    *agent.core->event_stream_count = 1;  // one /api/v1/events stream: the SSE channel delivers
    follower.emplace(agent.core->notification->subscribe());
    engine = asio::co_spawn(runtime.context(),
                            agent::notifications::run_daemon_notification_engine(
                                agent.core, agent.core->notification->subscribe(), shutdown, setup),
                            asio::use_future);
  }
  ~EngineSetup() {
    shutdown.cancel();
    (void)engine.wait_for(std::chrono::seconds(10));
  }
};

EngineSetup& engine_setup() {
  static EngineSetup setup;
  return setup;
}

using Follower = base::BroadcastReceiver<agent::NotificationEvent>;

// The bench's follower of the broadcast, as an event stream follows it: a coroutine waiting on its
// receive until the Notification event arrives. Any other event is passed over; an error is kept in
// `failure`.
asio::awaitable<void> follow_until_notification(Follower& follower, bool& seen, std::string& failure) {
  for (;;) {
    auto [ec, item] = co_await follower.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !item) {
      failure = "the follower lagged or the broadcast closed";
      co_return;
    }
    if (std::holds_alternative<agent::McpNotification>(*item)) {
      seen = true;
      co_return;
    }
  }
}

constexpr std::chrono::seconds kGiveUpAfter{10};

// Runs `io` (the follower and whatever was spawned with it) until the follower is done, at most
// 10 s; false with an error on the state when no Notification event came.
bool ran_to_notification(asio::io_context& io, benchmark::State& state, const bool& seen, const std::string& failure) {
  io.run_for(kGiveUpAfter);
  io.restart();
  if (seen) return true;
  state.SkipWithError(failure.empty() ? "no Notification event within 10 s" : failure.c_str());
  return false;
}

void BM_EngineNewMessageDaemon(benchmark::State& state) {
  EngineSetup& setup = engine_setup();
  agent::NotificationService& service = *setup.agent.core->notification;
  asio::io_context io;
  for (auto _ : state) {
    // Numbered across the calls of this function too: a repeated (sender, id) would be a repeat.
    const std::string id = std::to_string(++setup.sent);
    bool seen = false;
    std::string failure;
    // The follower first, so that it waits on its receive when the engine's event comes.
    asio::co_spawn(io, follow_until_notification(*setup.follower, seen, failure), asio::detached);
    asio::co_spawn(io, service.notify_new_message("sender-" + id, "Alice", "hello there", "message-" + id),
                   asio::detached);
    if (!ran_to_notification(io, state, seen, failure)) return;
  }
}

// What the inbox adapter does for one entry, step by step, with the same calls.
void append_like_the_adapter(const fs::path& inbox, const std::string& line) {
  const fs::path parent = inbox.parent_path();
  const fs::path lock_path = agent::host_adapters::inbox_lock_path(inbox);
  struct stat parent_stat {};
  if (::stat(parent.c_str(), &parent_stat) != 0) std::abort();
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) std::abort();
  struct stat held {};
  struct stat at_path {};
  (void)::fstat(lock_fd, &held);
  (void)::stat(lock_path.c_str(), &at_path);
  const int fd = ::open(inbox.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  (void)::fchmod(fd, 0600);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  (void)::fsync(fd);
  ::close(fd);
  ::unlink(lock_path.c_str());
  (void)::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
}

// The engine's side of the floor: a coroutine on a strand of the blocking pool, as the engine's
// loop, taking what has already arrived and waiting on its receive only when nothing has; for each
// new message the two policy SELECTs and the inbox append in place, then the Notification event
// sent on the same broadcast, which it receives too and passes over, as the engine does. (Waiting
// on the receive for an item already there posts its completion through the strand and wakes a
// second pool thread: a hop the engine does not make.) Ends on the first event after `stopping` is
// set.
struct FloorEngine {
  bench::Prepared& select;
  fs::path inbox;
  std::string line;
  base::BroadcastReceiver<agent::NotificationEvent> events;
  base::BroadcastSender<agent::NotificationEvent> notifications;
  agent::NotificationEvent notification;
  std::atomic<bool> stopping{false};
  std::uint64_t n = 0;

  asio::awaitable<void> run() {
    for (;;) {
      auto item = events.try_receive();
      if (!item) {
        auto [ec, received] = co_await events.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        item = std::move(received);
      }
      if (!*item || stopping.load()) co_return;
      if (!std::holds_alternative<agent::NotificationNewMessage>(**item)) continue;
      step_policy_select(select, "contact", "sender-floor-" + std::to_string(++n));
      step_policy_select(select, "global", "*");
      append_like_the_adapter(inbox, line);
      notifications.send(notification);
    }
  }
};

void BM_EngineNewMessageDaemonFloor(benchmark::State& state) {
  EngineSetup& setup = engine_setup();
  bench::Prepared select(setup.agent.raw(), kSelectPolicy);
  const fs::path inbox = setup.agent.dir / "floor" / "inbox.jsonl";
  fs::create_directories(inbox.parent_path());
  agent::host_adapters::ClaudeCodeInboxEntry entry;
  entry.message_id = "message-1";
  entry.sender_hint = "Alice";
  entry.created_at_ms = 1'780'000'000'000;
  entry.written_at_ms = 1'780'000'000'001;
  agent::McpNotification notification;
  notification.method = "notifications/tavrel/message";
  notification.params.contact_name = "Alice";
  notification.params.preview = "hello there";
  notification.params.sender_id = "sender";
  notification.params.message_id = "m";
  notification.params.contact_tier = "warm";
  // One broadcast with two waiting receivers, as the notification service's: the engine and the
  // follower each get the new message and the Notification event.
  auto events = base::BroadcastSender<agent::NotificationEvent>::create(agent::kNotificationChannelCapacity);
  Follower follower = events.subscribe();
  auto engine = std::make_unique<FloorEngine>(
      select, inbox, agent::host_adapters::serialize_inbox_entry(entry) + "\n", events.subscribe(), events,
      agent::NotificationEvent(std::in_place_type<agent::McpNotification>, notification));
  auto engine_done =
      asio::co_spawn(asio::make_strand(base::blocking_pool()), engine->run(), asio::use_future);
  const agent::NotificationEvent event = agent::NotificationNewMessage{"sender", "Alice", "hello there", "m"};
  asio::io_context io;
  for (auto _ : state) {
    bool seen = false;
    std::string failure;
    // As in the subject: the follower waits first, then the event is sent from the same loop.
    asio::co_spawn(io, follow_until_notification(follower, seen, failure), asio::detached);
    asio::post(io, [&events, &event] { events.send(event); });
    if (!ran_to_notification(io, state, seen, failure)) break;
  }
  // The engine holds a sender of its own, so the broadcast stays open: the next event ends its loop.
  engine->stopping.store(true);
  events.send(event);
  (void)engine_done.wait_for(kGiveUpAfter);
}

// ---- the policy lookup ----

struct PolicySetup {
  BenchAgent agent{"policy"};
  PolicySetup() {
    auto global = agent::notifications::NotificationPolicy::default_policy();
    global.keywords = {"deploy", "release"};
    global.exception_contacts = {"boss"};
    global.quiet_hours = agent::QuietHours{22, 7, std::nullopt};  // three list columns to parse, as the floor
    agent::notifications::DatabasePolicyStore store(agent.core->db);
    asio::io_context io;
    auto saved = asio::co_spawn(io, store.save_policy(global), asio::use_future);
    io.run();
    if (!saved.get()) stop("saving the global policy");
  }
};

PolicySetup& policy_setup() {
  static PolicySetup setup;
  return setup;
}

// Runs `body` on a thread of the blocking pool and waits for it: database work started there runs
// in place, as it does inside the engine's unit of work, so neither row pays thread switches.
template <class Body>
void on_blocking_pool(Body body) {
  std::promise<void> done;
  asio::post(base::blocking_pool().get_executor(), [&] {
    body();
    done.set_value();
  });
  done.get_future().wait();
}

asio::awaitable<void> resolve_into(agent::notifications::PolicyStore& store, std::string contact,
                                   std::optional<agent::Result<agent::notifications::NotificationPolicy>>& slot) {
  slot.emplace(co_await store.resolve_policy(std::move(contact)));
}

void BM_PolicyResolveGlobal(benchmark::State& state) {
  PolicySetup& setup = policy_setup();
  agent::notifications::DatabasePolicyStore store(setup.agent.core->db);
  on_blocking_pool([&] {
    asio::io_context io;
    std::uint64_t n = 0;
    for (auto _ : state) {
      std::optional<agent::Result<agent::notifications::NotificationPolicy>> resolved;
      asio::co_spawn(io, resolve_into(store, "contact-" + std::to_string(++n), resolved), asio::detached);
      io.run();
      io.restart();
      if (!resolved || !*resolved || (*resolved)->keywords.size() != 2) {
        state.SkipWithError("the global policy did not resolve");
        return;
      }
    }
  });
}

void BM_PolicyResolveGlobalFloor(benchmark::State& state) {
  PolicySetup& setup = policy_setup();
  bench::Prepared select(setup.agent.raw(), kSelectPolicy);
  on_blocking_pool([&] {
    std::uint64_t n = 0;
    for (auto _ : state) {
      step_policy_select(select, "contact", "contact-" + std::to_string(++n));
      sqlite3_stmt* s = select.begin();
      sqlite3_bind_text(s, 1, "global", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, "*", -1, SQLITE_STATIC);
      if (sqlite3_step(s) != SQLITE_ROW) {
        state.SkipWithError("no global row");
        return;
      }
      for (const int column : {5, 9, 10}) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
      }
      while (sqlite3_step(s) == SQLITE_ROW) {
      }
    }
  });
}

BENCHMARK(BM_EngineNewMessageDaemon)->Name("EngineNewMessageDaemon");
BENCHMARK(BM_EngineNewMessageDaemonFloor)->Name("EngineNewMessageDaemonFloor");
BENCHMARK(BM_PolicyResolveGlobal)->Name("PolicyResolveGlobal");
BENCHMARK(BM_PolicyResolveGlobalFloor)->Name("PolicyResolveGlobalFloor");

const bench::RatioRegistration kEngineRatio{{"EngineNewMessageDaemon", "EngineNewMessageDaemonFloor", 1.5}};
// The lookup's own cost over its floor (its coroutine and the blocking job's hand-off, about 2 us of
// 10) puts the row's ratio at 1.19-1.26 at load average 6-9 and 1.21-1.24 at 17-20. The floor
// against itself (medians of five repetitions, two interleaved halves of ten) differed by up to
// 1.13 at 17-20: 1.26 times that spread gives the target.
const bench::RatioRegistration kPolicyRatio{{"PolicyResolveGlobal", "PolicyResolveGlobalFloor", 1.4}};

}  // namespace
}  // namespace notifications_engine_bench
