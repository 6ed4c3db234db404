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

  const std::filesystem::path& dir() const { return dir_; }

 private:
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
