#pragma once
// The daemon's guards before it opens its store: one daemon per data directory (an exclusive flock
// on `zizaru.lock`, held for the daemon's whole run), no core dumps, owner-only key files, and the
// banner shown while an installation that skipped signature verification is in place.

#include <filesystem>
#include <string>

#include "base/expected.hpp"

namespace tavrel::zizaru {

// The open descriptor of `zizaru.lock`; closing it frees the lock. Move-only.
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Opens (creating, never truncating) `<data_dir>/zizaru.lock` and makes three non-blocking attempts
// 50 ms apart to lock it exclusively. Once held, removes a stale `<data_dir>/ipc.sock`. Failures:
// "failed to open lock file {path}: {error}" and "another tavrel-zizaru daemon is already running
// (lock: {path}). Stop it first: ...". Both are also written to standard error as
// "tavrel-zizaru: {}".
base::Expected<InstanceLock, std::string> acquire_instance_lock(const std::filesystem::path& data_dir);

// Sets RLIMIT_CORE to 0 (soft and hard); logs the outcome.
void disable_core_dumps();

// Re-applies 0600 to `auto-passphrase` and `master_key.enc` of `data_dir` when their mode differs,
// with a warning per file changed. Missing files are skipped silently.
void enforce_keystore_file_mode(const std::filesystem::path& data_dir);
// The same on resolve_data_dir().
void enforce_keystore_file_mode();

// Writes the red seven-line banner to standard error and logs a warning when
// `$HOME/.tavrel/SECURITY-BYPASSED.md` exists (of any kind). Nothing when HOME is unset.
void warn_if_security_bypassed();

}  // namespace tavrel::zizaru
