/*
 * Checks the local installation one aspect at a time, prints a labelled line for each and turns
 * the result into an exit code. run_doctor passes one DoctorReport through the checks, which
 * collect the degraded verdict and a suggested next action in it. The daemon is probed before the
 * database, because the integrity check is skipped while a healthy daemon runs, and a repair goes
 * ahead only when none can be reached and its lock is free. A repair copies the database before it
 * rebuilds the indexes, then probes again to decide whether the verdict from before the integrity
 * check can be restored.
 */
#include "zizaru/cli/doctor.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "agent/backup/escape_vacuum_path.hpp"
#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "agent/storage/cipher_check.hpp"
#include "agent/storage/database.hpp"
#include "base/path_text.hpp"
#include "base/unique_fd.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "zizaru/cli/health_probe.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"
#include "base/os_error.hpp"

namespace tavrel::zizaru {
namespace fs = std::filesystem;
namespace {

using base::os_error_text;

// Part of each backup's name, so two repairs in one process get different names even at the same
// clock reading.
std::atomic<std::uint64_t> g_reindex_backup_counter{0};

constexpr std::uint64_t kClockFloor = 1704067200;  // 2024-01-01 00:00:00 UTC

// Follows symbolic links, so a dangling one counts as absent. Any other failure of stat, such as a
// directory that may not be searched, counts as absent too.
bool exists_on_disk(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}


// The whole file as text; empty when it cannot be read.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return base::to_utf8_lossy(text.str());
}

// The SHA-256 of a file, read in pieces, as 64 lower-case hex digits; the read's error otherwise.
base::Expected<std::string, std::string> file_sha256_hex(const fs::path& path) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::unexpected(os_error_text(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A signal can interrupt a read before any data arrives; that is no error, and the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(os_error_text(errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  // Two digits for each of the 32 bytes and one place for the NUL that sodium_bin2hex writes: 65
  // characters, of which the returned string takes 64.
  std::array<char, crypto_hash_sha256_BYTES * 2 + 1> hex;
  sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
  return std::string(hex.data(), hex.size() - 1);
}

IntegrityProbe skipped(std::string reason) { return {IntegrityProbe::Kind::kSkipped, std::move(reason)}; }

// The key store of the data directory, and the database key derived from its master key. The
// master key is wiped when it goes out of scope here; the caller owns the derived key.
base::Expected<crypto::Key32, std::string> load_db_key(const fs::path& data_dir, const agent::PassphraseDeriver& deriver,
                                                       const char* keystore_prefix, const char* master_prefix) {
  // The two prefixes let the callers word the same failures their own way: the probe says
  // "keystore unavailable: " and the repair "keystore: ".
  auto store = open_existing_keystore(data_dir, keystore_independent_policy(), deriver);
  if (!store) return base::unexpected(keystore_prefix + store.error());
  auto master = (*store)->load_master_key();
  if (!master) return base::unexpected(master_prefix + master.error().display());
  return agent::derive_db_key(master->span());
}

// The first column of every row of PRAGMA quick_check, judged.
IntegrityProbe run_quick_check(agent::Connection& c) {
  auto stmt = c.prepare("PRAGMA quick_check");
  if (!stmt) return skipped("cannot prepare quick_check: " + stmt.error().detail());
  std::vector<std::string> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return skipped("cannot read quick_check rows: " + row.error().detail());
    if (!*row) break;
    auto text = stmt->get<std::string>(0);
    if (!text) return skipped("cannot read quick_check rows: " + text.error().detail());
    rows.push_back(std::move(*text));
  }
  // A check that yields no rows has confirmed nothing, so it counts as skipped rather than as ok.
  if (rows.empty()) return skipped("quick_check produced no rows");
  // A sound database gives exactly one row, "ok". Otherwise each row describes a problem, and only
  // the first is reported.
  if (rows.size() == 1 && rows.front() == "ok") return {IntegrityProbe::Kind::kOk, {}};
  return {IntegrityProbe::Kind::kCorrupt, std::move(rows.front())};
}

// An exclusive hold on the data directory's zizaru.lock, the daemon's instance lock; none when
// another process holds it or it cannot be opened. Created when missing, as the daemon does, so
// that a daemon starting while the repair runs finds it taken. Without a data directory there is
// nothing to lock and nothing to repair: an empty hold.
std::optional<base::UniqueFd> try_lock_data_dir(const fs::path& data_dir) {
  base::UniqueFd fd(::open((data_dir / "zizaru.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ENOENT && !exists_on_disk(data_dir)) return base::UniqueFd();
    return std::nullopt;
  }
  // LOCK_NB makes a held lock fail at once instead of waiting. The lock lasts as long as the
  // descriptor, so the caller must keep the returned value for as long as it needs the hold.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

// A read-write connection of the repair's own: no URI names, extended result codes, the busy wait.
base::Expected<std::unique_ptr<agent::Connection>, std::string> open_read_write(const fs::path& db_path) {
  sqlite3* raw = nullptr;
  // Without the create flag a missing file is an error instead of a new, empty database. NOMUTEX
  // turns off SQLite's locking of the connection, so only one thread at a time may use it.
  const int rc = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  auto connection = std::make_unique<agent::Connection>(raw);
  if (rc != SQLITE_OK) return base::unexpected(std::string(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  // Milliseconds: a statement that meets another connection's lock waits up to five seconds before
  // it fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return connection;
}

std::string backup_taken(const fs::path& backup) {
  return fmt::format("backup path {} already exists; aborting REINDEX to preserve the existing backup", base::path_text(backup));
}

// The copy must be complete before REINDEX changes anything. If the copy fails, the database has
// not been touched; if REINDEX fails, the copy stays on disk.
base::Expected<void, std::string> backup_then_reindex(agent::Connection& c, const fs::path& backup) {
  if (exists_on_disk(backup)) return base::unexpected(backup_taken(backup));
  // The path goes into a quoted SQL literal, so it has to be escaped first. A path that cannot be
  // escaped stops the repair before anything is written.
  auto escaped = agent::escape_vacuum_path(backup);
  if (!escaped) return base::unexpected(std::string("non-UTF8 backup path"));
  const std::string sql = "VACUUM INTO '" + *escaped + "'";
  if (auto copied = agent::vacuum_into_private_file(c, backup, sql); !copied) {
    // A name taken between the test above and the exclusive create is still never overwritten.
    if (copied.error().at_create && exists_on_disk(backup)) return base::unexpected(backup_taken(backup));
    return base::unexpected("pre-repair VACUUM INTO failed: " + copied.error().detail);
  }
  if (auto reindexed = c.exec_batch("REINDEX"); !reindexed) {
    return base::unexpected("REINDEX failed: " + reindexed.error().detail());
  }
  return {};
}

// ---- the report ----

}  // namespace

// Named rather than file-local: coroutine frames hold them across a wait.
namespace doctor_detail {

// What the repair step works on: the data directory, the seams and the clock that names the backup.
struct DoctorContext {
  // All three are references, so a context must not outlive the locals of run_doctor that it
  // points to.
  const fs::path& data_dir;
  const DoctorSeams& seams;
  const base::Clock& clock;
};

// The verdict and suggestion of the checks before the integrity line, restored by a clean recheck.
struct Baseline {
  bool degraded = false;
  std::optional<std::string> next_action;
};

// What the checks share. `degraded` decides between the summary's two words. `daemon_healthy` is
// kept apart from it, because a daemon that isn't running changes the exit code without making the
// report degraded.
struct DoctorReport {
  bool repair_indexes = false;
  bool degraded = false;
  std::optional<std::string> next_action;
  bool daemon_healthy = false;

  // The first suggestion wins, so the order of the checks is also their order of priority. Code
  // that must override an earlier one assigns next_action directly.
  void suggest(std::string text) {
    if (!next_action) next_action = std::move(text);
  }
};

class ReportWriter {
 public:
  explicit ReportWriter(std::ostream& out) : out_(out) {}
  void line(std::string_view label, std::string_view value) {
    // The colon belongs to the label before padding, so values start in column 21: "ipc:" gets 16
    // spaces and "integrity_recheck:" gets two.
    out_ << fmt::format("{:<20}{}\n", fmt::format("{}:", label), value);
  }
  void plain(std::string_view text) { out_ << text << '\n'; }
  void flush() { out_.flush(); }

 private:
  std::ostream& out_;
};

}  // namespace doctor_detail

namespace {

using doctor_detail::Baseline;
using doctor_detail::DoctorContext;
using doctor_detail::DoctorReport;
using doctor_detail::ReportWriter;

// Tries HOME first, then the account's home directory, then the current directory. An empty HOME
// counts as unset, because joining paths to it would make them relative.
fs::path home_dir(const DoctorSeams& seams) {
  if (auto home = seams.env("HOME"); home && !home->empty()) return fs::path(*home);
  auto account = seams.account_home ? seams.account_home() : agent::mcp::account_home_directory();
  return account.value_or(fs::path("."));
}

void check_identity(const fs::path& home, DoctorReport& r, ReportWriter& w) {
  const fs::path pass = home / ".tavrel" / "auto-passphrase";
  struct stat st {};
  if (::stat(pass.c_str(), &st) != 0) {
    w.line("identity", "MISSING (auto-passphrase not found)");
    r.degraded = true;
    r.suggest("run `tavrel-zizaru serve` once to bootstrap the auto-passphrase");
    return;
  }
  if (::stat(pass.c_str(), &st) != 0) {
    w.line("identity", fmt::format("DEGRADED (cannot stat auto-passphrase: {})", os_error_text(errno)));
    r.degraded = true;
    return;
  }
  // Drops the file type and the set-id and sticky bits, leaving the permissions: a mode of 0100644
  // becomes 0644 and is printed as 644.
  const unsigned bits = st.st_mode & 0777;
  // Exact equality is wanted, so a stricter mode such as 0400 is reported as degraded too.
  if (bits == 0600) {
    w.line("identity", "OK (auto-passphrase 0600)");
    return;
  }
  w.line("identity", fmt::format("DEGRADED (auto-passphrase mode {:o}, expected 0600)", bits));
  r.degraded = true;
  r.suggest("chmod 600 ~/.tavrel/auto-passphrase");
}

// Also records whether the daemon is healthy, which check_integrity and the exit code depend on,
// so it must run before them.
void report_ipc(const DaemonHealth& health, DoctorReport& r, ReportWriter& w) {
  r.daemon_healthy = health.kind == DaemonHealth::Kind::kHealthy;
  switch (health.kind) {
    case DaemonHealth::Kind::kHealthy:
      w.line("ipc", fmt::format("OK ({})", health.transport));
      return;
    case DaemonHealth::Kind::kUnhealthy:
      w.line("ipc", fmt::format("DEGRADED ({} healthz status {})", health.transport, health.status));
      r.degraded = true;
      r.suggest("inspect daemon logs; restart with `tavrel-zizaru serve`");
      return;
    // Not marked as degraded: a stopped daemon may be intended, and a repair even needs it. The
    // exit code still tells it apart.
    case DaemonHealth::Kind::kUnreachable:
      w.line("ipc", fmt::format("NOT RUNNING ({})", health.reason));
      r.suggest("start daemon: `tavrel-zizaru serve`");
      return;
  }
}

void check_clock(const base::Clock& clock, DoctorReport& r, ReportWriter& w) {
  const std::uint64_t now = clock.unix_seconds_now();
  // Only a clock that is far behind is noticed; one that runs ahead passes.
  if (now >= kClockFloor) {
    w.line("clock_drift", fmt::format("OK ({} epoch seconds)", now));
    return;
  }
  w.line("clock_drift", "DEGRADED (system time pre-2024 \xE2\x80\x94 clock may be wrong)");
  r.degraded = true;
  r.suggest("sync system clock (chronyd/timedatectl)");
}

// The proxy's user information never reaches the report: it may carry a password.
void check_proxy(const base::EnvReader& env, ReportWriter& w) {
  auto value = base::utf8_env(env, "HTTPS_PROXY");
  // The lower-case name is read only when the first lookup gives no value at all. If that lookup
  // gives an empty one, the line below reports a direct connection.
  if (!value) value = base::utf8_env(env, "https_proxy");
  if (value && !value->empty()) {
    w.line("proxy", fmt::format("configured ({})", base::redact_url_userinfo(*value)));
  } else {
    w.line("proxy", "not configured (direct connect)");
  }
}

void check_executable(const fs::path& home, const DoctorSeams& seams, DoctorReport& r, ReportWriter& w) {
  const fs::path manifest = home / ".tavrel" / "manifest.json";
  const auto exe = seams.executable ? seams.executable() : agent::mcp::running_executable_path();
  if (!exists_on_disk(manifest) || !exe) {
    w.line("binary_sha", fmt::format("skipped (no manifest.json at {})", base::path_text(manifest)));
    return;
  }
  const auto digest = file_sha256_hex(*exe);
  if (!digest) {
    w.line("binary_sha", fmt::format("DEGRADED (cannot read own exe: {})", digest.error()));
    r.degraded = true;
    return;
  }
  // A plain text search for the digest, so it matches anywhere in the manifest, whichever entry
  // holds it. The digest is lower-case, so one written in capitals would not match. A mismatch is
  // only a warning and leaves the verdict alone.
  if (read_text(manifest).find(*digest) != std::string::npos) {
    w.line("binary_sha", "OK (matches a sha256 in ~/.tavrel/manifest.json)");
  } else {
    w.line("binary_sha", "WARN (no match in manifest.json; may be a side-loaded build)");
  }
}

void check_plugin(const fs::path& home, ReportWriter& w) {
  const fs::path config = home / ".openclaw" / "openclaw.json";
  if (!exists_on_disk(config)) {
    w.line("plugin", "unknown (no openclaw.json \xE2\x80\x94 Hermes-only install?)");
  } else if (read_text(config).find("\"tavrel\"") != std::string::npos) {
    w.line("plugin", "OK (tavrel entry present in openclaw.json)");
  } else {
    w.line("plugin", "not configured (openclaw.json has no tavrel entry)");
  }
}

// Returns the probe as well as printing it, because decide_repair chooses by its kind. A skipped
// probe leaves the verdict as it was.
IntegrityProbe check_integrity(const DoctorContext& ctx, DoctorReport& r, ReportWriter& w) {
  if (r.daemon_healthy) {
    w.line("integrity",
           "skipped (daemon is running; stop daemon and re-run doctor for SQLite integrity probe)");
    return skipped("daemon is running");
  }
  IntegrityProbe probe = probe_db_integrity(ctx.data_dir, ctx.seams.deriver);
  switch (probe.kind) {
    case IntegrityProbe::Kind::kOk:
      w.line("integrity", "OK (PRAGMA quick_check reports ok)");
      break;
    case IntegrityProbe::Kind::kCorrupt:
      w.line("integrity", fmt::format("DEGRADED ({})", probe.detail));
      r.degraded = true;
      // Assigned rather than suggested, so that corruption takes the place of any milder advice
      // from an earlier check.
      r.next_action =
          "stop the daemon (if it is up), then run `tavrel-zizaru doctor --repair-indexes` to rebuild secondary "
          "indexes";
      break;
    case IntegrityProbe::Kind::kSkipped:
      w.line("integrity", fmt::format("skipped ({})", probe.detail));
      break;
  }
  return probe;
}

void refuse_repair_while_running(DoctorReport& r, ReportWriter& w) {
  w.line("repair_indexes",
         "REFUSED (daemon is running \xE2\x80\x94 stop daemon first; `tavrel-zizaru doctor --repair-indexes` needs "
         "an exclusive SQLite write lock)");
  r.degraded = true;
  r.next_action = "stop daemon (systemctl/launchctl), then re-run `tavrel-zizaru doctor --repair-indexes`";
}

// Expects the caller to hold the instance lock and to have found corruption, so r.degraded is
// already true on entry. Only a clean recheck takes that back.
void repair_and_recheck(const DoctorContext& ctx, const Baseline& baseline, DoctorReport& r, ReportWriter& w) {
  auto repaired = repair_db_indexes(ctx.data_dir, ctx.seams.deriver, ctx.clock);
  if (!repaired) {
    w.line("repair_indexes", fmt::format("FAILED ({})", repaired.error()));
    r.degraded = true;
    // Replaces the advice from check_integrity, which would otherwise tell the user to run the
    // same repair again.
    r.next_action = "REINDEX failed; do not run again with --repair-indexes; surface the error to support";
    return;
  }
  const std::string backup = base::path_text(*repaired);
  w.line("repair_indexes", fmt::format("OK (REINDEX completed; pre-repair backup at {})", backup));
  // Goes through the whole probe again with a new read-only connection, so it judges the file as
  // it now stands on disk.
  const IntegrityProbe recheck = probe_db_integrity(ctx.data_dir, ctx.seams.deriver);
  switch (recheck.kind) {
    case IntegrityProbe::Kind::kOk:
      w.line("integrity_recheck", "OK (PRAGMA quick_check reports ok after REINDEX)");
      // Takes back only what the corruption added. If the identity check had already degraded the
      // report, the verdict stays degraded and that check's suggestion returns.
      r.degraded = baseline.degraded;
      r.next_action = baseline.next_action;
      break;
    case IntegrityProbe::Kind::kCorrupt:
      w.line("integrity_recheck",
             fmt::format("DEGRADED ({}) \xE2\x80\x94 REINDEX did not resolve corruption; restore from {} or escalate",
                         recheck.detail, backup));
      r.next_action = "REINDEX did not resolve corruption; restore from pre-repair backup or escalate to support";
      break;
    // The state after the repair is unknown, so the verdict and advice given for the corruption
    // stay in force.
    case IntegrityProbe::Kind::kSkipped:
      w.line("integrity_recheck", fmt::format("skipped ({})", recheck.detail));
      break;
  }
}

// Runs the repair only while no daemon answers at all and none holds the instance lock: a daemon
// that answers 503 still writes the database.
void decide_repair(const DoctorContext& ctx, const IntegrityProbe& integrity, bool daemon_unreachable,
                   const Baseline& baseline, DoctorReport& r, ReportWriter& w) {
  // Declared at function level so that the lock is held through the repair and the recheck, until
  // this function returns.
  std::optional<base::UniqueFd> lock;
  // A daemon that answered in any way leaves `lock` empty, and so does a lock held elsewhere; both
  // end in the refusal below.
  if (daemon_unreachable) lock = try_lock_data_dir(ctx.data_dir);
  if (!lock) {
    refuse_repair_while_running(r, w);
    return;
  }
  // The database is there but could not be checked, for example because its key could not be
  // loaded. Rebuilding indexes without knowing their state is refused.
  if (integrity.kind == IntegrityProbe::Kind::kSkipped && exists_on_disk(ctx.data_dir / "agent.db")) {
    w.line("repair_indexes",
           "REFUSED (PRAGMA quick_check was skipped \xE2\x80\x94 cannot determine whether repair is needed; resolve "
           "the probe failure first)");
    r.degraded = true;
    r.next_action = "resolve the cause of the integrity probe Skipped result before attempting --repair-indexes";
    return;
  }
  if (integrity.kind == IntegrityProbe::Kind::kCorrupt) {
    repair_and_recheck(ctx, baseline, r, w);
    return;
  }
  w.line("repair_indexes", "skipped (PRAGMA quick_check reported ok \xE2\x80\x94 nothing to repair)");
}

void print_summary(const DoctorReport& r, ReportWriter& w) {
  w.line("local_mesh",
         "OFF (feature not compiled) (peers=0; feature=phase2-local-mesh OFF; runtime_flag=local_mesh_enabled; W79 "
         "Path A \xE2\x80\x94 per-process socket)");
  w.plain("");
  w.line("summary", r.degraded ? "DEGRADED" : "HEALTHY");
  if (r.next_action) {
    w.line("next_action", *r.next_action);
  } else {
    // A report can be degraded without any suggestion, for instance when the running executable
    // cannot be read.
    w.line("next_action", r.degraded ? "(none \xE2\x80\x94 surface above warnings to user)" : "none");
  }
}

}  // namespace

// A failure on the way to the check, from a missing file to a key that cannot be applied, becomes
// kSkipped with its reason. kCorrupt therefore means that quick_check itself ran and found a
// problem.
IntegrityProbe probe_db_integrity(const fs::path& data_dir, const agent::PassphraseDeriver& deriver) {
  const fs::path db_path = data_dir / "agent.db";
  // Tested before the key store is opened, so without a database no key is loaded or derived.
  if (!exists_on_disk(db_path)) return skipped(fmt::format("DB not found at {}", base::path_text(db_path)));
  const auto db_key = load_db_key(data_dir, deriver, "keystore unavailable: ", "master key unavailable: ");
  if (!db_key) return skipped(db_key.error());
  auto db = agent::Database::open_read_only(db_path, std::nullopt);
  if (!db) return skipped("cannot open DB read-only: " + db.error().detail());
  return (*db)->with_connection([&](agent::Connection& c) {
    if (auto failure = agent::apply_key(c.raw(), db_key->span())) return skipped("cannot apply PRAGMA key: " + *failure);
    return run_quick_check(c);
  });
}

IntegrityProbe probe_db_integrity() { return probe_db_integrity(resolve_data_dir()); }

// Names the backup after the time, process and counter, in the directory of the database. At
// 1700000000 seconds and 42 nanoseconds, process 123 with counter 0 gives
// tavrel-reindex-backup-1700000000-000000042-123-0.db.
fs::path reindex_backup_path(const fs::path& db_path, base::SystemTime now, pid_t pid, std::uint64_t counter) {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  const auto since_epoch = now.time_since_epoch();
  // A clock at or before the epoch leaves both parts at zero, which keeps minus signs out of the
  // name.
  if (since_epoch.count() > 0) {
    secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // The nanoseconds within the current second: the whole time in nanoseconds less its full
    // seconds.
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() - secs * 1'000'000'000;
  }
  fs::path dir = db_path.parent_path();
  // A bare file name has no parent path; "." stands for the current directory.
  if (dir.empty()) dir = ".";
  return dir / fmt::format("tavrel-reindex-backup-{}-{:09}-{}-{}.db", secs, nanos, pid, counter);
}

// Reads the counter without advancing it, so it gives the number that the next backup name will
// use.
std::uint64_t peek_reindex_backup_counter() { return g_reindex_backup_counter.load(); }

// Returns the path of the backup on success. It takes no instance lock and does not look for a
// daemon, so the caller must settle both first, as decide_repair does.
base::Expected<fs::path, std::string> repair_db_indexes(const fs::path& data_dir,
                                                       const agent::PassphraseDeriver& deriver,
                                                       const base::Clock& clock) {
  const fs::path db_path = data_dir / "agent.db";
  if (!exists_on_disk(db_path)) return base::unexpected(fmt::format("DB not found at {}", base::path_text(db_path)));
  const auto db_key = load_db_key(data_dir, deriver, "keystore: ", "master key: ");
  if (!db_key) return base::unexpected(db_key.error());
  auto connection = open_read_write(db_path);
  if (!connection) return base::unexpected("open DB: " + connection.error());
  if (auto failure = agent::apply_key((*connection)->raw(), db_key->span())) {
    return base::unexpected("PRAGMA key: " + *failure);
  }
  // The counter moves on only once the database is open and keyed; earlier failures use up no
  // number.
  const fs::path backup =
      reindex_backup_path(db_path, clock.system_now(), ::getpid(), g_reindex_backup_counter.fetch_add(1));
  if (auto done = backup_then_reindex(**connection, backup); !done) return base::unexpected(done.error());
  return backup;
}

// The seams are taken by value, so they live in the coroutine's frame across the wait below, and
// the references made from them stay valid.
boost::asio::awaitable<int> run_doctor(bool repair_indexes, DoctorSeams seams) {
  std::ostream& out = seams.out != nullptr ? *seams.out : std::cout;
  base::Clock& clock = seams.clock != nullptr ? *seams.clock : base::system_clock();
  ReportWriter w(out);
  DoctorReport r;
  r.repair_indexes = repair_indexes;
  w.plain("tavrel-zizaru doctor \xE2\x80\x94 v0.1.12 local diagnostic");
  w.plain("");
  const fs::path home = home_dir(seams);
  const fs::path data_dir = resolve_data_dir(seams.data_dir_sources, seams.env);

  check_identity(home, r, w);
  // Shows the lines so far before the health probe, which may take until its timeout.
  w.flush();
  auto probe = probe_daemon_health(data_dir, seams.probe_timeout, seams.env);
  const DaemonHealth health = co_await std::move(probe);
  report_ipc(health, r, w);
  check_clock(clock, r, w);
  check_proxy(seams.env, w);
  check_executable(home, seams, r, w);
  check_plugin(home, w);
  const DoctorContext ctx{data_dir, seams, clock};
  // Copied before check_integrity, which may degrade the report and replace the suggestion; taken
  // later, it could not undo that after a repair.
  const Baseline baseline{r.degraded, r.next_action};
  const IntegrityProbe integrity = check_integrity(ctx, r, w);
  if (r.repair_indexes) {
    decide_repair(ctx, integrity, health.kind == DaemonHealth::Kind::kUnreachable, baseline, r, w);
  }
  print_summary(r, w);
  w.flush();
  // A daemon that isn't healthy outranks the verdict: with no daemon running and all else in
  // order, the summary says HEALTHY and the exit code is 2. Codes 1 and 0 are given only with a
  // healthy daemon.
  if (!r.daemon_healthy) co_return 2;
  co_return r.degraded ? 1 : 0;
}

}  // namespace tavrel::zizaru
