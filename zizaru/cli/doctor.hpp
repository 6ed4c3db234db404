#pragma once
// The `doctor` command: a fixed-format diagnosis of the local installation (identity file, daemon
// health, clock, proxy, executable digest, OpenClaw plugin, database integrity), a verdict and one
// suggested next action. With --repair-indexes it may rebuild the database's indexes behind a
// private copy, but only while no daemon answers and none holds the data directory's lock.
//
// The doctor's home-directory checks use HOME (else the account's home, else "."); the daemon and
// database steps use the data directory of resolve_data_dir. Runs on the caller's task; only the
// health probe waits asynchronously.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "agent/storage/keystore.hpp"
#include "base/env.hpp"
#include "base/expected.hpp"
#include "base/time.hpp"
#include "zizaru/config/data_dir.hpp"

namespace tavrel::zizaru {

struct IntegrityProbe {
  enum class Kind { kOk, kCorrupt, kSkipped };
  Kind kind = Kind::kSkipped;
  std::string detail;  // kCorrupt: the first row of PRAGMA quick_check; kSkipped: the reason
};

// Everything the doctor reads besides its files, and where it writes; tests replace each.
struct DoctorSeams {
  base::EnvReader env = base::process_env_reader();
  DataDirSources data_dir_sources;
  base::Clock* clock = nullptr;  // none: the system clock
  // The running executable, hashed for the manifest check; none when it cannot be named.
  std::function<std::optional<std::filesystem::path>()> executable;  // empty: /proc/self/exe
  // The account's home directory, used when HOME is unset or empty.
  std::function<std::optional<std::filesystem::path>()> account_home;  // empty: the user database
  agent::PassphraseDeriver deriver = agent::derive_passphrase_key;
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(3);
  std::ostream* out = nullptr;  // none: standard output
};

// Opens `agent.db` of `data_dir` read-only under the key of the directory's key store and runs
// PRAGMA quick_check. Never fails: a check that cannot run is kSkipped with its reason. Writes
// nothing; keys are wiped on every path.
IntegrityProbe probe_db_integrity(const std::filesystem::path& data_dir,
                                  const agent::PassphraseDeriver& deriver = agent::derive_passphrase_key);
// The same on the data directory of resolve_data_dir.
IntegrityProbe probe_db_integrity();

// "tavrel-reindex-backup-{secs}-{nanos:09}-{pid}-{counter}.db" beside `db_path` ("." when it has
// no folder); a time before the epoch gives 0 for both time fields.
std::filesystem::path reindex_backup_path(const std::filesystem::path& db_path, base::SystemTime now, pid_t pid,
                                          std::uint64_t counter);
// The counter value that the next backup name of this process takes.
std::uint64_t peek_reindex_backup_counter();

// Copies `agent.db` of `data_dir` with VACUUM INTO a new private file named by reindex_backup_path
// (an existing file of that name is never touched), then runs REINDEX, on a read-write connection
// of its own. Returns the backup's path, or the failure's text. The caller must hold the data
// directory's lock, so that no daemon writes meanwhile.
base::Expected<std::filesystem::path, std::string> repair_db_indexes(const std::filesystem::path& data_dir,
                                                                    const agent::PassphraseDeriver& deriver,
                                                                    const base::Clock& clock);

// Prints the report and returns the process's exit status: 2 when the daemon is not healthy, else
// 1 when anything is degraded, else 0.
boost::asio::awaitable<int> run_doctor(bool repair_indexes, DoctorSeams seams = {});

}  // namespace tavrel::zizaru
