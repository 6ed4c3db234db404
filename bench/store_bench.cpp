// The store's own paths against their floors, each pair on the same kind of file in a tmpfs
// folder so that disk syncs do not hide the overhead:
//   Database::execute of one INSERT        vs the same statement through raw sqlite3_* calls
//   DeliveryStateStore::check_or_insert    vs its five statements run directly plus one empty
//                                             round trip through the blocking pool
//   AgentCore::open of an empty directory  vs one Argon2id derivation plus the bare schema
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/storage/schema_ddl.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;

// Returns an empty directory that the caller must delete. Wiping first matters because the library
// calls a benchmark function several times, and rows left by an earlier call would make the tables
// start at different sizes. The process id keeps two concurrent runs apart, and the name keeps a
// row apart from its floor.
fs::path scratch(const std::string& name) {
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = root / ("tavrel-store-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The 29 bytes after the first three are zero. Both execute rows open their database with this
// same key, so any cost tied to it falls on both sides.
const std::array<std::uint8_t, 32> kKey{1, 2, 3};
const std::string kCreate = "CREATE TABLE IF NOT EXISTS bench_rows (id INTEGER PRIMARY KEY, body BLOB NOT NULL)";
const char* kInsert = "INSERT INTO bench_rows (body) VALUES (?1)";

// Opening the database and creating the table stay outside the timed loop. The table is never
// emptied, so each iteration appends one 200-byte row to a growing file.
void BM_DatabaseExecute(benchmark::State& state) {
  const fs::path dir = scratch("execute");
  auto db = agent::Database::open(dir / "agent.db", kKey).value();
  (void)db->execute(kCreate);
  const agent::Blob body(200, 0x5a);
  for (auto _ : state) {
    auto r = db->execute(kInsert, {body});
    if (!r) state.SkipWithError("insert failed");
  }
  // The database is released before its files are deleted.
  db.reset();
  fs::remove_all(dir);
}

// The floor opens its file through the same Database class, so both connections are set up alike
// and only the path of the INSERT differs.
void BM_DatabaseExecuteFloor(benchmark::State& state) {
  const fs::path dir = scratch("execute-floor");
  auto db = agent::Database::open(dir / "agent.db", kKey).value();
  (void)db->execute(kCreate);
  const agent::Blob body(200, 0x5a);
  // The handle is taken out once, so the loop does not pass through with_connection for each
  // insert. It still belongs to db: use it only before the reset below, and do not close it here.
  sqlite3* raw = db->with_connection([](agent::Connection& c) { return c.raw(); });
  for (auto _ : state) {
    // Preparing and finalizing inside the loop counts statement compilation in the floor. With no
    // BEGIN, each step commits on its own.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, kInsert, -1, &stmt, nullptr);
    sqlite3_bind_blob(stmt, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_finalize(stmt);
  }
  db.reset();
  fs::remove_all(dir);
}

// Spreads n over the first eight bytes, lowest byte first, and leaves the other eight zero. For n
// = 258 the id starts 2, 1, 0, so different counters give different ids.
std::vector<std::uint8_t> id_of(std::uint64_t n) {
  std::vector<std::uint8_t> id(16, 0);
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// The counter gives every check an id the store has not seen, so each iteration takes the
// inserting path rather than the duplicate one.
void BM_DeliveryCheck(benchmark::State& state) {
  const fs::path dir = scratch("delivery");
  auto store = agent::DeliveryStateStore::open_file(dir / "tavrel-agent-state.sqlite").value();
  base::Runtime rt(1);
  const std::vector<std::uint8_t> sender(32, 7);
  std::uint64_t n = 0;
  for (auto _ : state) {
    // The coroutine reaches the locals through the lambda's reference captures. The lambda is a
    // temporary that lives until block_on returns, so the coroutine must finish within that call.
    rt.block_on([&]() -> boost::asio::awaitable<int> {
      auto r = co_await store->check_or_insert(sender, id_of(++n), "key", 1000);
      co_return r.has_value() ? 0 : 1;
    }());
  }
  store.reset();
  fs::remove_all(dir);
}

void BM_DeliveryCheckFloor(benchmark::State& state) {
  const fs::path dir = scratch("delivery-floor");
  // Opening and dropping the store on the next line leaves a file that already holds the
  // delivery_state table the raw statements need.
  const fs::path path = dir / "tavrel-agent-state.sqlite";
  { (void)agent::DeliveryStateStore::open_file(path).value(); }
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // The busy timeout and synchronous level belong to a connection, not to the file, so this raw
  // one has to set them itself. In WAL mode, NORMAL leaves out the sync at each commit.
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=NORMAL;", nullptr,
               nullptr, nullptr);
  base::Runtime rt(1);
  const std::vector<std::uint8_t> sender(32, 7);
  // binds must match the highest parameter number in sql: 2 binds sender and id, 3 adds the key, 4
  // adds the timestamp 1000.
  auto run = [&](const char* sql, const std::vector<std::uint8_t>& id, int binds) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
    sqlite3_bind_blob(stmt, 1, sender.data(), 32, SQLITE_TRANSIENT);
    sqlite3_bind_blob(stmt, 2, id.data(), 16, SQLITE_TRANSIENT);
    if (binds >= 3) sqlite3_bind_text(stmt, 3, "key", 3, SQLITE_TRANSIENT);
    if (binds >= 4) sqlite3_bind_int64(stmt, 4, 1000);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    sqlite3_finalize(stmt);
  };
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto id = id_of(++n);
    // A deferred transaction takes no write lock until the INSERT, so both SELECTs run as reads.
    // They find nothing, since the id is new.
    sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
    run("SELECT 1 FROM delivery_state WHERE sender_pubkey = ?1 AND msg_id = ?2 AND delivery_idempotency_key = ?3",
        id, 3);
    run("SELECT delivery_idempotency_key FROM delivery_state WHERE sender_pubkey = ?1 AND msg_id = ?2 LIMIT 1", id,
        2);
    run("INSERT INTO delivery_state (sender_pubkey, msg_id, delivery_idempotency_key, first_processed_at, "
        "receipt_sent_count) VALUES (?1, ?2, ?3, ?4, 1)",
        id, 4);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    rt.block_on([]() -> boost::asio::awaitable<int> {
      auto job = [] { return 0; };
      auto pending = base::spawn_blocking(job);
      co_return co_await std::move(pending);
    }());
  }
  sqlite3_close_v2(raw);
  fs::remove_all(dir);
}

const std::string kPassphrase = "bench passphrase";

void BM_AgentCoreOpen(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) {
    const fs::path dir = scratch("core-" + std::to_string(++n));
    auto keystore = std::make_shared<agent::PassphraseKeyStore>(
        dir / "master_key.enc",
        std::span(reinterpret_cast<const std::uint8_t*>(kPassphrase.data()), kPassphrase.size()));
    auto core = agent::AgentCore::open(dir / "agent.db", keystore, false);
    if (!core) state.SkipWithError(core.error().display().c_str());
    state.PauseTiming();
    // Assigning a null core destroys the open one before its directory goes, and does so while the
    // clock is paused.
    core = agent::Result<std::unique_ptr<agent::AgentCore>>(nullptr);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

void BM_AgentCoreOpenFloor(benchmark::State& state) {
  std::uint64_t n = 0;
  for (auto _ : state) {
    const fs::path dir = scratch("core-floor-" + std::to_string(++n));
    std::array<std::uint8_t, 32> salt{}, out{};
    randombytes_buf(salt.data(), salt.size());
    // Three passes over 262144 KiB (256 MiB) in four lanes, giving the 32 bytes used as the
    // database key below.
    argon2id_hash_raw(3, 262144, 4, kPassphrase.data(), kPassphrase.size(), salt.data(), salt.size(), out.data(),
                      out.size());
    sqlite3* raw = nullptr;
    sqlite3_open_v2((dir / "agent.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_key(raw, out.data(), static_cast<int>(out.size()));
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (std::string_view statement : agent::kSchemaStatements) {
      // sqlite3_exec needs a terminated string, which a string_view does not promise, so each
      // statement is copied.
      sqlite3_exec(raw, std::string(statement).c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(raw);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_DatabaseExecute);
BENCHMARK(BM_DatabaseExecuteFloor);
BENCHMARK(BM_DeliveryCheck);
BENCHMARK(BM_DeliveryCheckFloor);
// A fixed count replaces the library's search for one, which would repeat the costly key
// derivation. Five repetitions make 20 opens a side.
BENCHMARK(BM_AgentCoreOpen)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentCoreOpenFloor)->Iterations(4)->Unit(benchmark::kMillisecond);

// The execute and its floor are one prepared INSERT and one WAL commit each, which dominate both.
// The floor against itself (medians of five repetitions, two interleaved halves of ten) differed by
// up to 1.39 at load average 5-7 (six runs: 1.005-1.39), and the row's ratio was 0.89-1.05: 1.05
// times that spread gives the target.
const bench::RatioRegistration kExecute({"BM_DatabaseExecute", "BM_DatabaseExecuteFloor", 1.45});
const bench::RatioRegistration kDelivery({"BM_DeliveryCheck", "BM_DeliveryCheckFloor", 1.3});
const bench::RatioRegistration kOpen({"BM_AgentCoreOpen", "BM_AgentCoreOpenFloor", 1.5});

}  // namespace

int main(int argc, char** argv) {
  // This must precede the benchmarks because the open floor draws its salt from libsodium. A
  // result of 1 means already initialised, so only negatives fail.
  if (sodium_init() < 0) return 1;
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
