// The unread summary, the local wipe and the marketplace entry reader against their floors, in the
// same run on the same data (agent databases in a tmpfs folder where there is one):
//   unread_summary over 100,000 messages,     vs the same SELECT stepped with raw sqlite3_* calls on
//     5,000 of them unread from 200 contacts      the same keyed connection
//   wipe_local_tables of 10,000 linked rows   vs the same DELETE statements after the same PRAGMA
//     across all tables                           defer_foreign_keys, in one raw transaction
//                                                 (timed beside it in the same benchmark)
//   parse_marketplace_entry of a 1 KiB entry  vs nlohmann::ordered_json::parse of the same text
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/marketplace_entry.hpp"
#include "agent/mcp/dispatcher/unread_summary.hpp"
#include "agent/mcp/tool_queries.hpp"
#include "bench/support/prepared.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/linked_rows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;

[[noreturn]] void stop(const std::string& what) {
  std::fprintf(stderr, "bench set-up: %s\n", what.c_str());
  std::abort();
}

// An agent.db of its own in a scratch folder, opened as a process opens it.
class BenchAgent {
 public:
  explicit BenchAgent(const std::string& name) {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = root / ("tavrel-mcp-helpers-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    std::array<std::uint8_t, 32> key{};
    key.fill(0x33);
    auto keys = std::make_shared<test::InMemoryKeyStore>(std::span<const std::uint8_t, 32>(key));
    auto opened = agent::AgentCore::open(dir_ / "agent.db", keys, false);
    if (!opened) stop(opened.error().display());
    core = std::move(*opened);
  }
  ~BenchAgent() {
    core.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  BenchAgent(const BenchAgent&) = delete;
  BenchAgent& operator=(const BenchAgent&) = delete;

  void exec(const std::string& sql) {
    if (auto done = core->db->execute(sql); !done) stop(done.error().display());
  }
  sqlite3* raw() { return core->db->with_connection([](agent::Connection& c) { return c.raw(); }); }

  std::unique_ptr<agent::AgentCore> core;

 private:
  fs::path dir_;
};

// ---- the unread summary ----

constexpr int kContacts = 200;

struct UnreadSetup {
  BenchAgent agent{"unread"};

  UnreadSetup() {
    agent.exec("BEGIN");
    agent.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
               "INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, created_at) "
               "SELECT printf('c%03d', i), CAST(printf('pk%03d', i) AS BLOB), printf('m%03d', i), "
               "printf('Contact %d', i), 0 FROM n");
    // Every 20th message is unread (5,000); of the others half were read, half were sent.
    agent.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
               "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
               "SELECT printf('%032x', i), printf('c%03d', i % 200 + 1), "
               "CASE WHEN i % 20 = 0 OR i % 2 = 1 THEN 'incoming' ELSE 'outgoing' END, 'Text', "
               "CASE WHEN i % 20 = 0 THEN 'received' WHEN i % 2 = 1 THEN 'read' ELSE 'delivered' END, "
               "1780000000 + i FROM n");
    agent.exec("COMMIT");
  }
};

BenchAgent& unread_agent() {
  static UnreadSetup setup;
  return setup.agent;
}

std::map<std::string, std::string> contact_names() {
  std::map<std::string, std::string> names;
  for (int i = 1; i <= kContacts; ++i) {
    std::array<char, 16> id{};
    std::snprintf(id.data(), id.size(), "c%03d", i);
    names[id.data()] = "Contact " + std::to_string(i);
  }
  return names;
}

void BM_UnreadSummary100k(benchmark::State& state) {
  BenchAgent& agent = unread_agent();
  const auto names = contact_names();
  for (auto _ : state) {
    auto summary = agent::mcp::unread_summary(*agent.core, names);
    if (summary["count"] != 5000) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(summary);
  }
}

void BM_UnreadSummary100kFloor(benchmark::State& state) {
  BenchAgent& agent = unread_agent();
  bench::Prepared query(agent.raw(), agent::mcp::kUnreadSummarySql);
  for (auto _ : state) {
    sqlite3_stmt* stmt = query.begin();
    std::int64_t count = 0;
    std::int64_t latest = 0;
    const unsigned char* latest_contact = nullptr;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* contact = sqlite3_column_text(stmt, 0);
      count += sqlite3_column_int64(stmt, 1);
      const std::int64_t at = sqlite3_column_int64(stmt, 2);
      if (at >= latest) {
        latest = at;
        latest_contact = contact;
      }
    }
    if (count != 5000) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(latest_contact);
    benchmark::DoNotOptimize(latest);
  }
}

// ---- the local wipe ----

constexpr int kWipeRows = 10'000;

struct WipeSetup {
  BenchAgent agent{"wipe"};
  std::vector<std::string> tables;
  int rows_per_table = 0;

  WipeSetup() {
    auto listed = agent.core->db->with_connection(
        [](agent::Connection& c) {
          return agent::sql::rows<std::string>(c,
                                               "SELECT name FROM sqlite_master WHERE type='table'\n"
                                               "        AND name NOT LIKE 'sqlite_%'\n"
                                               "        AND name NOT IN ('schema_version_meta')",
                                               {}, [](const agent::Statement& s) { return s.get<std::string>(0); });
        });
    if (!listed) stop(listed.error().display());
    tables = std::move(*listed);
    rows_per_table = kWipeRows / static_cast<int>(tables.size());
  }
  // Fills the emptied tables again, outside the timed part, and moves the log into the file, so that
  // each timed wipe starts from the same state and no checkpoint of the refill's pages lands in it.
  void refill() {
    if (auto filled = test::fill_linked_rows(*agent.core->db, rows_per_table); !filled) stop(filled.error().display());
    if (sqlite3_exec(agent.raw(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
      stop("checkpoint");
    }
  }
};

WipeSetup& wipe_setup() {
  static WipeSetup setup;
  return setup;
}

// The wipe and its floor side by side (see run_sides_in_pairs), each side's refill outside its
// clock. On a quiet machine five repetitions of each, measured apart, ran at two speeds, 21-24 and
// 31-33 ms (CPU time as well as wall), and three of the row's fell in the slow spell against one of
// the floor's: 1.458.
void BM_WipeLocalTables(benchmark::State& state) {
  WipeSetup& setup = wipe_setup();
  std::vector<std::string> deletes;
  for (const auto& table : setup.tables) deletes.push_back("DELETE FROM " + test::quoted_identifier(table));
  sqlite3* raw = setup.agent.raw();
  const auto wipe = [&] {
    auto wiped = agent::mcp::wipe_local_tables(*setup.agent.core->db);
    return wiped && *wiped == setup.tables.size();
  };
  const auto floor = [&] {
    bool ok = sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(raw, "PRAGMA defer_foreign_keys = ON", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const auto& statement : deletes) {
      ok = ok && sqlite3_exec(raw, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    return ok && sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  };
  tavrel::bench::run_sides_in_pairs(
      state, "the wipe or its floor failed",
      [&](tavrel::bench::SideClock& clock) {
        setup.refill();
        return clock.time(wipe);
      },
      [&](tavrel::bench::SideClock& clock) {
        setup.refill();
        return clock.time(floor);
      });
}

// ---- the marketplace entry ----

std::string marketplace_entry_text() {
  std::string text = R"({"slug":"weather-forecast","name":"Weather Forecast","description":")";
  text += std::string(491, 'd');
  text += R"(","version":"2.4.1","license":"Apache-2.0","sha256":")" + std::string(64, 'a') +
          R"(","tgz_url":"https://skills.example.org/packages/weather-forecast-2.4.1.tgz",)"
          R"("publisher_did":"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK","signature_hex":")" +
          std::string(128, 'b') + R"(","tags":["weather","forecast","travel","outdoor"]})";
  return text;
}

void BM_MarketplaceEntry(benchmark::State& state) {
  const std::string text = marketplace_entry_text();
  for (auto _ : state) {
    auto entry = agent::mcp::parse_marketplace_entry(text);
    if (!entry) state.SkipWithError(entry.error().c_str());
    benchmark::DoNotOptimize(entry);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_MarketplaceEntryFloor(benchmark::State& state) {
  const std::string text = marketplace_entry_text();
  for (auto _ : state) {
    auto parsed = nlohmann::ordered_json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
}

}  // namespace

BENCHMARK(BM_UnreadSummary100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnreadSummary100kFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WipeLocalTables)->Unit(benchmark::kMillisecond)->Iterations(60)->Repetitions(11);
BENCHMARK(BM_MarketplaceEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarketplaceEntryFloor)->Unit(benchmark::kMicrosecond);

// The summary and its floor step the same statement over the same 100,000 rows, which dominates
// both. The floor against itself (medians of five repetitions, two interleaved halves of ten)
// differed by up to 1.17 at load average 6-8 (seven runs: 1.002-1.17) and by 1.29-1.41 at 16-19
// (1.44-1.57 at 13-16 with two-second repetitions: a machine this loaded runs a repetition in one
// of two speeds, about 300 and 550 us, and a median of five lands on either); the row's ratio was
// 0.98-1.13: 1.04 times the 1.41 gives the target.
static const tavrel::bench::RatioRegistration kUnreadSummary100k(
    {"BM_UnreadSummary100k", "BM_UnreadSummary100kFloor", 1.47, false, "UnreadSummary100k"});
static const tavrel::bench::RatioRegistration kWipeLocalTables(
    tavrel::bench::paired_check("BM_WipeLocalTables", 1.2, "WipeLocalTables"));
static const tavrel::bench::RatioRegistration kMarketplaceEntry(
    {"BM_MarketplaceEntry", "BM_MarketplaceEntryFloor", 2.0, false, "MarketplaceEntry"});
