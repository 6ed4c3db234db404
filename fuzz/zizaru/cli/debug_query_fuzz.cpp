// `debug query` on any statement text, against a real encrypted agent.db made by AgentCore::open:
// whatever the text, accepted or refused, the database file (and, while another connection holds
// it open, its write-ahead log) keeps its exact bytes, and no file appears or goes in the data
// directory beyond SQLite's own empty log and index. Every input runs twice: once on a stopped
// daemon's directory (the database closed, no log) and once while a live connection holds
// uncheckpointed writes (the daemon running).
#include <sodium.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/storage/database.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "zizaru/cli/one_shot.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;

// A statement may legitimately run for long or build a huge value (a cross join of the schema, a
// giant zeroblob); the harness bounds both on every connection so that such inputs end quickly
// with an error instead of stalling the run. This only shortens runs; it permits no write.
std::atomic<std::uint64_t> g_progress_calls{0};
constexpr std::uint64_t kProgressBudget = 20'000;  // times 1,000 virtual-machine steps

int on_progress(void*) { return ++g_progress_calls > kProgressBudget ? 1 : 0; }

extern "C" int bound_connection(sqlite3* db, char**, const void*) {
  sqlite3_progress_handler(db, 1000, &on_progress, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1 << 20);
  return SQLITE_OK;
}

std::array<std::uint8_t, crypto_generichash_BYTES> digest_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::array<std::uint8_t, crypto_generichash_BYTES> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                     nullptr, 0);
  return out;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

struct Snapshot {
  std::set<std::string> names;
  std::array<std::uint8_t, crypto_generichash_BYTES> db{};
  std::array<std::uint8_t, crypto_generichash_BYTES> wal{};
};

struct Target {
  fs::path dir;
  bool live = false;

  Snapshot snapshot() const {
    Snapshot s{names_in(dir), digest_of(dir / "agent.db"), {}};
    // The live connection's log holds writes not yet in the main file; a reader must not move them.
    // The shared-memory index is left out: every reader legitimately marks its place there.
    if (live) s.wal = digest_of(dir / "agent.db-wal");
    return s;
  }

  // Empty when `after` keeps the database as `before` had it, else what changed. A reader of a
  // database in write-ahead-log mode may create SQLite's empty log and its index where they are
  // missing (and, being read-only, leaves them); nothing else may appear or go.
  std::string changes(const Snapshot& before, const Snapshot& after) const {
    if (after.db != before.db) return "agent.db bytes";
    if (after.wal != before.wal) return "agent.db-wal bytes";
    for (const auto& name : before.names) {
      if (!after.names.contains(name)) return name + " removed";
    }
    for (const auto& name : after.names) {
      if (before.names.contains(name)) continue;
      if (name == "agent.db-shm") continue;
      if (name == "agent.db-wal" && fs::file_size(dir / name) == 0) continue;
      return name + " created";
    }
    return {};
  }

  // Back to a stopped daemon's directory, where the next reader starts without a log.
  void reset(const Snapshot& before) const {
    if (live) return;
    for (const char* name : {"agent.db-wal", "agent.db-shm"}) {
      if (!before.names.contains(name)) fs::remove(dir / name);
    }
  }
};

struct Fixture {
  fs::path root;
  crypto::Key32 key;
  std::FILE* sink = nullptr;
  std::shared_ptr<agent::Database> live_db;  // keeps the live directory's connection open
  std::vector<Target> targets;

  Fixture() {
    root = fs::temp_directory_path() / ("debug_query_fuzz-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path closed = root / "closed";
    const fs::path live = root / "live";
    fs::create_directories(closed);
    fs::create_directories(live);

    std::array<std::uint8_t, 32> master{};
    randombytes_buf(master.data(), master.size());
    auto keystore = std::make_shared<test::InMemoryKeyStore>(master);
    key = agent::derive_db_key(master);
    sodium_memzero(master.data(), master.size());
    {
      auto core = agent::AgentCore::open(closed / "agent.db", keystore, false);
      if (!core) std::abort();
      agent::Database& db = *(*core)->db;
      const bool filled =
          agent::metadata_upsert(db, "onboarding_stage", "3").has_value() &&
          agent::metadata_upsert(db, "last_seen_plugin_version", "0.1.22").has_value() &&
          db.execute("CREATE TABLE probe (b BLOB, n INTEGER, r REAL, t TEXT)").has_value() &&
          db.execute("INSERT INTO probe VALUES (x'0102', NULL, 3.0, 'a' || char(9) || 'b'), "
                     "(NULL, -7, 0.1, CAST(x'ff41' AS TEXT))")
              .has_value() &&
          db.execute("CREATE INDEX probe_n ON probe (n)").has_value() &&
          db.execute("CREATE VIEW probe_view AS SELECT n, t FROM probe").has_value();
      if (!filled) std::abort();
    }
    // Closing the last connection checkpoints the log into the main file and removes it.
    if (fs::exists(closed / "agent.db-wal")) std::abort();
    fs::copy_file(closed / "agent.db", live / "agent.db");
    auto opened = agent::Database::open(live / "agent.db", key.span());
    if (!opened) std::abort();
    live_db = *opened;
    (void)live_db->execute("PRAGMA wal_autocheckpoint=0");
    if (!live_db->execute("INSERT INTO probe VALUES (x'03', 42, -1.5, 'uncheckpointed')")) std::abort();
    if (!fs::exists(live / "agent.db-wal")) std::abort();

    sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) std::abort();
    targets = {Target{closed, false}, Target{live, true}};
    // From here on every new connection (the runner's own) is bounded.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&bound_connection));
  }

  ~Fixture() {
    sqlite3_reset_auto_extension();
    live_db.reset();
    if (sink != nullptr) std::fclose(sink);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string sql(reinterpret_cast<const char*>(data), size);
  for (const Target& target : fixture.targets) {
    const Snapshot before = target.snapshot();
    g_progress_calls = 0;
    const int status = zizaru::run_debug_query_on(target.dir / "agent.db", fixture.key.span(), sql, fixture.sink,
                                                   fixture.sink);
    if (status != 0 && status != 2) std::abort();
    if (const std::string changed = target.changes(before, target.snapshot()); !changed.empty()) {
      std::fprintf(stderr, "debug query (status %d) changed the %s directory: %s\n", status,
                   target.live ? "live" : "stopped", changed.c_str());
      std::abort();
    }
    target.reset(before);
  }
  return 0;
}
