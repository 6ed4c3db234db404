#pragma once
// The quarantine: files judged risky are kept out of harm's way in a private directory, one file per
// item named by its id, each described by a row of quarantine_items.
//
// The directory is made 0700 and each item file 0600, created exclusively without following a
// link, so no other user reads a quarantined file and no planted link redirects the write. The
// store holds no lock of its own: the file work and the insert run on the blocking pool, the insert
// under the database lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/quarantine/file_type.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent::quarantine {

// What the file risk assessment found, as the store records it.
struct ScanResult {
  std::string details;  // the one-line verdict
  DetectedType detected_type;
  bool polyglot_warning = false;
  RiskLevel risk_level = RiskLevel::kSuspicious;
};

// One quarantine_items row.
struct QuarantineItem {
  std::string item_id;
  std::optional<std::string> message_id;
  std::string file_path;
  std::string original_name;
  std::int64_t file_size = 0;
  std::optional<std::string> detected_type;
  std::string risk_level;
  std::optional<std::string> scan_result;
  std::string status;  // "quarantined" or "released"
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::int64_t> released_at;
  bool operator==(const QuarantineItem&) const = default;
};

// Items are kept this long before they count as expired (recorded only; nothing removes them).
inline constexpr std::int64_t kQuarantineRetentionSecs = 2'592'000;

class QuarantineStore {
 public:
  // `dir` is the quarantine directory (the data directory's `quarantine`); `clock` must outlive
  // the store.
  QuarantineStore(std::filesystem::path dir, std::shared_ptr<Database> db,
                  const base::Clock& clock = base::system_clock());

  // Stores `bytes` as a new item and answers its id (a version-7 UUID). The directory is created
  // (0700) when missing; a directory that is a symbolic link, or holds one, is refused with
  // Quarantine "path is a symlink: {}" / "child is a symlink: {}" ("cannot read dir {}: {}", "dir
  // entry error: {}" when it cannot be read). File failures are Io; a failed insert removes the
  // written file and is the Database error.
  boost::asio::awaitable<Result<std::string>> quarantine(std::string original_name, std::vector<std::uint8_t> bytes,
                                                         ScanResult scan,
                                                         std::optional<std::string> message_id = std::nullopt);

  // Every item (or those with exactly `status`), newest created_at first.
  boost::asio::awaitable<Result<std::vector<QuarantineItem>>> list(std::optional<std::string> status = std::nullopt);
  // The item, or none.
  boost::asio::awaitable<Result<std::optional<QuarantineItem>>> get(std::string item_id);

  // Moves the item's file to `destination`/<last component of its original name> and marks it
  // released; answers the new path. The destination must lie inside `home` (both canonical, checked
  // before and after its missing directories are made) and hold no symbolic link, and an existing
  // file of that name is never replaced. Errors: NotFound "quarantine item {}"; Quarantine "item {}
  // has status '{}', cannot release", the ensure_no_symlinks texts, "quarantine file missing: {}",
  // "destination is outside the home directory: {}", "invalid filename", "file already exists: {}";
  // Io for a failed directory creation or move. Every refusal leaves the item quarantined.
  boost::asio::awaitable<Result<std::string>> release(std::string item_id, std::string destination,
                                                      std::filesystem::path home);

  // Removes the item's file when it is still there (a failure is ignored) and its row. NotFound
  // "quarantine item {}" when there is none.
  boost::asio::awaitable<Result<void>> remove(std::string item_id);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Result<std::string> release_now(const std::string& item_id, const std::filesystem::path& destination,
                                  const std::filesystem::path& home);
  Result<std::string> quarantine_now(const std::string& original_name, const std::vector<std::uint8_t>& bytes,
                                     const ScanResult& scan, const std::optional<std::string>& message_id);

  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
  const base::Clock& clock_;
};

// Refuses a directory that is a symbolic link or holds one (one level); a missing path or a
// non-directory passes.
Result<void> ensure_no_symlinks(const std::filesystem::path& path);

}  // namespace tavrel::agent::quarantine
