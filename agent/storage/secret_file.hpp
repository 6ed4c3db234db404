#pragma once
// Writing small secret files so that a failure never leaves a torn or half-written copy: the bytes
// go to a fresh temporary sibling (O_EXCL, O_NOFOLLOW, mode 0600 from creation), are synced, and
// only then take the real name, by rename (replace) or link (first writer wins).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "base/expected.hpp"

namespace tavrel::agent {

// What identifies one version of a file: a replaced or rewritten file differs in at least one field.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

using IoResult = base::Expected<FileIdentity, std::error_code>;

// Identity of the file at `path` (following nothing special: a plain stat).
IoResult stat_identity(const std::filesystem::path& path);

// "<target>.tmp.<pid>.<16 hex digits>", unique per call.
std::filesystem::path temp_sibling(const std::filesystem::path& target);

// Writes `bytes` to `temp` (which must not exist), syncs it, and returns its identity. On failure
// the temporary file is removed; `failed_at_open`, when given, tells whether the open itself failed.
IoResult write_synced_temp(const std::filesystem::path& temp, std::span<const std::uint8_t> bytes,
                           bool* failed_at_open = nullptr);

// Replaces `target` with `bytes` atomically (temp, fsync, rename, directory fsync). The old file
// stays intact on any failure. Returns the identity of the new file.
IoResult replace_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

enum class LinkOutcome { kCreated, kAlreadyExists };
struct CreateResult {
  LinkOutcome outcome;
  FileIdentity identity;  // of the file this call wrote; meaningful for kCreated only
};

// Creates `target` with `bytes` unless it exists: temp, fsync, link, directory fsync. An existing
// `target` (another writer won) is kAlreadyExists and is left untouched.
base::Expected<CreateResult, std::error_code> create_file_exclusively(const std::filesystem::path& target,
                                                                      std::span<const std::uint8_t> bytes);

// Creates `dir` and its missing ancestors; the last component, when missing, gets mode 0700
// because a data directory holds key material. An existing directory is left as it is.
std::error_code create_private_dir(const std::filesystem::path& dir);

}  // namespace tavrel::agent
