#pragma once
// BackupService: exports a password-sealed archive of the agent (a private VACUUM INTO snapshot of
// the live database, read, sealed and zipped), lists the exports made, and restores an archive into
// the live database and key store.
//
// An archive that would replace the agent's identity (it brings another master key than the
// agent's own, or another identity) restores only into an agent that holds no contact and no
// message yet. An archive lacking an entry every export writes is refused before any key is
// derived. An archive with another master key re-keys the live database to the archive's key in a
// crash-safe order (the new key staged beside the key file, the database re-keyed, the
// staged key committed), so the agent always reopens its database.
//
// Holds shared handles only; every operation is one synchronous unit meant for the blocking pool
// (key derivation, copying and hashing take long). Thread-safe as far as its handles are.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/backup/archive.hpp"
#include "agent/core/error.hpp"

namespace tavrel::base {
class Clock;
}

namespace tavrel::agent {

class Database;
class KeyStore;

struct BackupExportResult {
  std::string backup_id;
  std::string file_path;
  std::string sha256;
};

struct BackupRecord {
  std::string backup_id;
  std::string file_path;
  std::int64_t file_size = 0;
  std::string sha256;
  std::string backup_type;
  std::int64_t created_at = 0;
  bool operator==(const BackupRecord&) const = default;
};

struct RestoreSummary {
  bool identity_restored = false;
  std::uint64_t contacts_count = 0;
  std::uint64_t messages_count = 0;
  std::uint64_t memories_count = 0;
  std::uint64_t tasks_count = 0;
  bool operator==(const RestoreSummary&) const = default;
};

// Bytes open to unprivileged users on the file system of `folder`, or none when it cannot be read.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
std::optional<std::uint64_t> statvfs_free_space(const std::filesystem::path& folder);

// The snapshot opened read-only under the database key (keying reads nothing).
Result<std::shared_ptr<Database>> verify_backup_copy(const std::filesystem::path& snapshot,
                                                    std::span<const std::uint8_t, 32> db_key);

class BackupService {
 public:
  BackupService(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore,
                BackupKeyDeriver deriver = derive_backup_key, FreeSpaceProbe free_space = statvfs_free_space,
                const base::Clock* clock = nullptr);

  // Backup "password too short: minimum 8 characters", "password too weak: use a longer, more
  // complex passphrase", "insufficient disk space: need {}MB more", "VACUUM INTO: {}", the archive
  // writer's texts; Io for the destination and the finished file; Database for the history row.
  Result<BackupExportResult> export_backup(std::string_view password, const std::filesystem::path& dest_dir);
  // Every history row, newest first.
  Result<std::vector<BackupRecord>> list_backups();
  // Backup "open archive: {}" ("open archive: not a regular file" for anything else, checked before
  // a byte is read), "read zip: archive of {} bytes; ..." for 4 GiB or more, the gathering texts,
  // "checksum mismatch: archive may be corrupted", "incomplete archive: missing {name}",
  // "invalid salt hex: {}", "salt must be 32 bytes", the key swap's refusals, the entry texts;
  // Database from the writers.
  Result<RestoreSummary> restore_backup(const std::filesystem::path& archive, std::string_view password);

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<KeyStore> keystore_;
  BackupKeyDeriver deriver_;
  FreeSpaceProbe free_space_;
  const base::Clock* clock_;
};

}  // namespace tavrel::agent
