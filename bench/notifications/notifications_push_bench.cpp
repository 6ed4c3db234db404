// The desktop channel and the push route store and tools, each row beside the irreducible work it
// stands on, in the same run on the same data:
//   OsChannelDeliver    OsChannel::deliver through a fake notify-send that execs /bin/true      <= 1.3x
//                       floor: posix_spawnp + waitpid of the same program, stdio on /dev/null
//   PushStatus10Routes  execute_tool_in("tavrel_push_status"), 10 routes (2 WhatsApp), the
//                       Hermes probe cached                                                      <= 2.0x
//                       floor: the listing SELECT and the eight queue SELECTs, prepared once,
//                       as one blocking-pool job awaited from the runtime as the tool's reads are
//   DeletePushRoutes    delete_push_routes of a host's three routes on one platform, in a file of 100,000
//                       messages, the routes inserted again outside the timed region             <= 1.1x
//                       floor: one bare VACUUM of the same file
// Files live in a tmpfs folder where there is one; the key store is in memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/notifications/channels/os.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/prepared.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/tool_world.hpp"

namespace notifications_push_bench {

namespace fs = std::filesystem;
namespace agent = tavrel::agent;
namespace mcp = tavrel::agent::mcp;
namespace base = tavrel::base;
using nlohmann::ordered_json;

using tavrel::bench::check;

// ---- OsChannelDeliver ----------------------------------------------------------------------------

class DesktopWorld {
 public:
  DesktopWorld() : dir_(tavrel::bench::fresh_scratch_dir("notifications-bench-os")) {
    const fs::path script = dir_ / "notify-send";
    std::ofstream(script) << "#!/bin/sh\nexec /bin/true\n";
    fs::permissions(script, fs::perms(0755));
    path_entry_ = "PATH=" + dir_.string();
  }
  ~DesktopWorld() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the benchmark's loop on the runtime, one delivery per iteration, so that an iteration
  // costs the delivery alone and not a hand-over between threads each way.
  void deliver_in_loop(benchmark::State& state) { runtime_.block_on(run_loop(*this, state)); }

  // posix_spawnp of the same script, stdio on /dev/null, then waitpid. The name is given with its
  // directory: the process environment is never changed at run time, and the channel's own look-up
  // on the PATH it was given counts against it.
  bool floor() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int fd : {0, 1, 2}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    std::string program = (dir_ / "notify-send").string();
    std::string title = "Tavrel";
    std::string body = "1 new message from Ana";
    char* argv[] = {program.data(), title.data(), body.data(), nullptr};
    char* envp[] = {path_entry_.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static boost::asio::awaitable<bool> run_loop(DesktopWorld& w, benchmark::State& state) {
    agent::McpNotification n;
    n.method = "notifications/tavrel/message";
    n.params.contact_name = "Ana";
    n.params.message_id = "m1";
    for (auto _ : state) {
      const auto delivered = co_await w.channel_.deliver(n);
      if (!delivered || !*delivered) {
        state.SkipWithError("the delivery failed");
        co_return false;
      }
    }
    co_return true;
  }

  fs::path dir_;
  std::string path_entry_;
  base::Runtime runtime_{2};
  agent::notifications::OsChannel channel_{true, agent::notifications::DesktopPlatform::Linux,
                                           base::ChildEnv::exactly({{"PATH", dir_.string()}}), base::system_clock()};
};

DesktopWorld& desktop_world() {
  static DesktopWorld world;
  return world;
}

void BM_OsChannelDeliver(benchmark::State& state) { desktop_world().deliver_in_loop(state); }
// Real time picks the iteration count: the loop may resume on either thread of the runtime, so a
// thread's CPU clock read at its start and at its end need not be the same thread's.
BENCHMARK(BM_OsChannelDeliver)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OsChannelDeliverFloor(benchmark::State& state) {
  auto& world = desktop_world();
  for (auto _ : state) {
    if (!world.floor()) {
      state.SkipWithError("the spawn failed");
      return;
    }
  }
}
BENCHMARK(BM_OsChannelDeliverFloor)->Unit(benchmark::kMicrosecond);

// ---- An agent on a tmpfs data directory ----------------------------------------------------------

class AgentWorld {
 public:
  explicit AgentWorld(const std::string& name)
      : world_("notifications-bench-" + name, {.home_in_data_dir = true, .host_probes = true}) {}

  void sql(const std::string& batch) { world_.sql(batch); }
  agent::Result<ordered_json> call(const std::string& tool) { return world_.tool(tool); }
  // Runs the benchmark's loop on the runtime, one call of `tool` per iteration, so that an iteration
  // costs the call alone and not a hand-over between threads.
  void call_in_loop(benchmark::State& state, const std::string& tool, std::size_t count) {
    world_.runtime().block_on(run_loop(*this, state, tool, count));
  }
  agent::Database& db() { return *world_.core().db; }
  // Runs `unit` once per iteration as one job on the blocking pool, awaited from a loop on the
  // runtime as call_in_loop awaits a tool: a tool's database reads go to the pool and back, and a
  // floor stepped in line on the calling thread would count those two hand-overs against the tool.
  template <class F>
  void pool_job_in_loop(benchmark::State& state, F& unit) {
    world_.runtime().block_on(job_loop(state, unit));
  }

 private:
  template <class F>
  static boost::asio::awaitable<bool> job_loop(benchmark::State& state, F& unit) {
    for (auto _ : state) {
      if (!co_await agent::sql::blocking(unit)) {
        state.SkipWithError("a floor statement failed");
        co_return false;
      }
    }
    co_return true;
  }

  static boost::asio::awaitable<bool> run_loop(AgentWorld& w, benchmark::State& state, const std::string& tool,
                                               std::size_t count) {
    for (auto _ : state) {
      auto answer =
          co_await mcp::execute_tool_in(w.world_.context(), w.world_.registry(), tool, ordered_json::object());
      if (!answer || (*answer)["count"] != count) {
        state.SkipWithError("the tool failed");
        co_return false;
      }
      benchmark::DoNotOptimize(answer);
    }
    co_return true;
  }

  tavrel::bench::ToolWorld world_;
};

// ---- PushStatus10Routes --------------------------------------------------------------------------

constexpr const char* kListSql =
    "SELECT host, platform, chat_id, scope_json, transport, cron_interval_s, registered_at, last_delivered_at, "
    "last_error, hermes_version_at_register, ipc_connected, whatsapp_window_expires_at FROM push_routes WHERE "
    "unregistered_at IS NULL ORDER BY registered_at DESC";
constexpr const char* kQueueSql[] = {
    "SELECT COUNT(*) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_at IS NULL",
    "SELECT MIN(queued_at) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_at IS NULL",
    "SELECT COUNT(*) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_reason = 'ttl' AND dropped_at >= ?2",
    "SELECT COUNT(*) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_reason = 'cap' AND dropped_at >= ?2",
};

class StatusWorld : public AgentWorld {
 public:
  StatusWorld() : AgentWorld("status") {
    for (int i = 0; i < 10; ++i) {
      const std::string platform = i < 2 ? "whatsapp" : (i % 2 == 0 ? "telegram" : "discord");
      const std::string chat = i < 2 ? "1555123456" + std::to_string(i) : std::to_string(1000000 + i);
      sql("INSERT INTO push_routes (host, platform, chat_id, registered_at, whatsapp_window_expires_at) VALUES "
          "('hermes', '" + platform + "', '" + chat + "', " + std::to_string(i) + ", " +
          (i < 2 ? "9999999999999" : "NULL") + ")");
    }
    sql("INSERT INTO push_queue_whatsapp (chat_id, payload_encrypted, queued_at) VALUES ('15551234560', x'00', 5)");
    check(call("tavrel_push_status").has_value(), "a first status call");  // warms the Hermes cache
  }

  // The listing and the eight queue statements, each read and reset (its own read transaction),
  // under one hold of the lock.
  bool floor() {
    return db().with_connection([this](agent::Connection& c) {
      if (!prepared_) prepare(c.raw());
      sqlite3_stmt* list = list_->begin();
      std::vector<std::string> whatsapp;
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(list)) == SQLITE_ROW) {
        if (std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(list, 1))) == "whatsapp") {
          whatsapp.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 2)));
        }
      }
      sqlite3_reset(list);
      if (rc != SQLITE_DONE) return false;
      for (const auto& chat : whatsapp) {
        for (std::size_t q = 0; q < queue_.size(); ++q) {
          sqlite3_stmt* s = queue_[q]->begin();
          sqlite3_bind_text(s, 1, chat.data(), static_cast<int>(chat.size()), SQLITE_STATIC);
          if (q >= 2) sqlite3_bind_int64(s, 2, 1'780'000'000'000 - 86'400'000);
          if (sqlite3_step(s) != SQLITE_ROW) return false;
          benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
          // Each statement its own read transaction, as the store's are: reset ends it.
          sqlite3_reset(s);
        }
      }
      return whatsapp.size() == 2;
    });
  }

 private:
  void prepare(sqlite3* db) {
    list_ = std::make_unique<tavrel::bench::Prepared>(db, kListSql);
    for (const char* text : kQueueSql) queue_.push_back(std::make_unique<tavrel::bench::Prepared>(db, text));
    prepared_ = true;
  }

  bool prepared_ = false;
  std::unique_ptr<tavrel::bench::Prepared> list_;
  std::vector<std::unique_ptr<tavrel::bench::Prepared>> queue_;
};

StatusWorld& status_world() {
  static StatusWorld world;
  return world;
}

// Both loops run on the runtime and may resume on either of its threads: real time picks the
// iteration count, as the caller's CPU clock sees none of the work.
void BM_PushStatus10Routes(benchmark::State& state) {
  status_world().call_in_loop(state, "tavrel_push_status", 10);
}
BENCHMARK(BM_PushStatus10Routes)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PushStatus10RoutesFloor(benchmark::State& state) {
  auto& world = status_world();
  auto unit = [&world] { return world.floor(); };
  world.pool_job_in_loop(state, unit);
}
BENCHMARK(BM_PushStatus10RoutesFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- DeletePushRoutes ----------------------------------------------------------------------------

class DeleteWorld : public AgentWorld {
 public:
  DeleteWorld() : AgentWorld("delete") {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO messages (message_id, group_id, direction, content_type, plaintext_preview, status, created_at) "
        "SELECT 'm-' || i, 'g1', 'incoming', 'Text', printf('%.80d message body text', i), 'received', i FROM n");
  }
  void insert_routes() {
    sql("INSERT INTO push_routes (host, platform, chat_id, registered_at) VALUES ('hermes', 'telegram', '1', 1), "
        "('hermes', 'telegram', '2', 2), ('hermes', 'telegram', '3', 3)");
  }
  bool vacuum() { return db().execute("VACUUM").has_value(); }
};

DeleteWorld& delete_world() {
  static DeleteWorld world;
  return world;
}

void BM_DeletePushRoutes(benchmark::State& state) {
  auto& world = delete_world();
  for (auto _ : state) {
    state.PauseTiming();
    world.insert_routes();
    state.ResumeTiming();
    auto deleted = agent::delete_push_routes(world.db(), "hermes", "telegram");
    if (!deleted || *deleted != 3) {
      state.SkipWithError("delete_push_routes failed");
      return;
    }
  }
}
BENCHMARK(BM_DeletePushRoutes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DeletePushRoutesFloor(benchmark::State& state) {
  auto& world = delete_world();
  for (auto _ : state) {
    if (!world.vacuum()) {
      state.SkipWithError("VACUUM failed");
      return;
    }
  }
}
BENCHMARK(BM_DeletePushRoutesFloor)->Unit(benchmark::kMillisecond)->Iterations(5);

const tavrel::bench::RatioRegistration kOsDeliver{{"BM_OsChannelDeliver", "BM_OsChannelDeliverFloor", 1.3}};
const tavrel::bench::RatioRegistration kStatus{{"BM_PushStatus10Routes", "BM_PushStatus10RoutesFloor", 2.0}};
const tavrel::bench::RatioRegistration kDelete{{"BM_DeletePushRoutes", "BM_DeletePushRoutesFloor", 1.1}};

}  // namespace notifications_push_bench
