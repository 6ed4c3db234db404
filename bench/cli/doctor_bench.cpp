// The doctor's integrity probe against the work it cannot avoid, on one database of 100,000
// messages whose key store (auto-passphrase and master_key.enc) lies in files beside it, on the
// build tree's file system.
//   ProbeDbIntegrity  probe_db_integrity: key store from its files, master key, database key,
//                     read-only keyed open, every row of PRAGMA quick_check
//                     vs derive_passphrase_key with the same passphrase and salt, derive_db_key,
//                        a read-only sqlite3_open_v2, PRAGMA key and every quick_check row stepped
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/storage/cipher_check.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/secret.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"
#include "zizaru/cli/doctor.hpp"
#include "zizaru/config/keystore_creation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;

constexpr int kDoctorMessages = 100'000;

// A folder beside the program: the build tree's file system, not tmpfs.
fs::path doctor_bench_dir() {
  std::string pattern = (fs::read_symlink("/proc/self/exe").parent_path() / "tavrel-doctor-bench-XXXXXX").string();
  bench::check(::mkdtemp(pattern.data()) != nullptr, "make the data folder");
  return pattern;
}

std::vector<std::uint8_t> doctor_bench_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DoctorBenchWorld {
  fs::path dir = doctor_bench_dir();
  base::SecretArray<32> master;
  std::vector<std::uint8_t> passphrase;
  std::array<std::uint8_t, 32> salt{};

  DoctorBenchWorld() {
    auto store = zizaru::create_keystore(dir, false);
    bench::check(store.has_value(), "create the key store");
    randombytes_buf(master.data(), 32);
    bench::check((*store)->store_master_key(master.span()).has_value(), "store the master key");
    passphrase = doctor_bench_read(dir / "auto-passphrase");
    const auto key_file = doctor_bench_read(dir / "master_key.enc");
    bench::check(key_file.size() == agent::kKeyFileSize, "read master_key.enc");
    std::copy_n(key_file.begin(), salt.size(), salt.begin());  // the file begins with its Argon2 salt
    fill();
  }
  ~DoctorBenchWorld() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  void fill() {
    auto db = agent::Database::open(dir / "agent.db", agent::derive_db_key(master.span()).span());
    bench::check(db.has_value(), "open the database");
    const std::string preview(200, 'p');
    const auto filled = (*db)->with_transaction([&](agent::Connection& c) -> agent::Result<void> {
      for (int i = 0; i < kDoctorMessages; ++i) {
        const agent::SqlValue values[] = {"m-" + std::to_string(i), std::string("g-") + std::to_string(i % 50),
                                          preview, std::int64_t{1'700'000'000} + i};
        auto inserted = c.execute_cached(
            "INSERT INTO messages (message_id, group_id, direction, content_type, plaintext_preview, created_at) "
            "VALUES (?1, ?2, 'outbound', 'text', ?3, ?4)",
            values);
        if (!inserted) return agent::fail(std::move(inserted).error());
      }
      return {};
    });
    bench::check(filled.has_value(), "insert the messages");
  }
};

DoctorBenchWorld& doctor_world() {
  static DoctorBenchWorld world;
  return world;
}

void BM_ProbeDbIntegrity(benchmark::State& state) {
  DoctorBenchWorld& w = doctor_world();
  for (auto _ : state) {
    const zizaru::IntegrityProbe probe = zizaru::probe_db_integrity(w.dir);
    if (probe.kind != zizaru::IntegrityProbe::Kind::kOk) state.SkipWithError(probe.detail.c_str());
  }
}

void BM_ProbeDbIntegrityFloor(benchmark::State& state) {
  DoctorBenchWorld& w = doctor_world();
  const std::string path = (w.dir / "agent.db").string();
  for (auto _ : state) {
    auto file_key = agent::derive_passphrase_key(w.passphrase, w.salt);
    benchmark::DoNotOptimize(file_key);
    const auto db_key = agent::derive_db_key(w.master.span());
    sqlite3* db = nullptr;
    bench::check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
    bench::check(!agent::apply_key(db, db_key.span()).has_value(), "PRAGMA key");
    sqlite3_stmt* stmt = nullptr;
    bench::check(sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr) == SQLITE_OK, "prepare");
    while (sqlite3_step(stmt) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
}

// One probe per repetition, 45 of them, interleaved: a probe reads the whole database, and beside a
// parallel build (load 10-14) the floor against itself over 15 repetitions of 3 probes gave
// 0.86-1.35, so each sample is kept short and the median taken over many.
BENCHMARK(BM_ProbeDbIntegrity)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(45);
BENCHMARK(BM_ProbeDbIntegrityFloor)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(45);

const bench::RatioRegistration kProbeDbIntegrity({"BM_ProbeDbIntegrity", "BM_ProbeDbIntegrityFloor", 1.1});

}  // namespace
