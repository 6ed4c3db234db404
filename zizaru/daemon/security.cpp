/*
 * Start-up protections of the daemon: a single-instance lock on the data directory, a zero
 * core-dump limit, 0600 on the keystore files and a banner when the bypass marker exists. Only the
 * lock reports failure to its caller; the other steps log at most and return. The lock is an flock
 * on an open descriptor whose ownership passes by move, and the old socket file is removed only
 * once it is held.
 */
#include "zizaru/daemon/security.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <string_view>
#include <system_error>

#include "base/log/log.hpp"
#include "zizaru/config/data_dir.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kSecurityTarget = "tavrel_zizaru::security";
constexpr std::string_view kDaemonTarget = "tavrel_zizaru::daemon";

// Takes the code as an argument so that callers can save errno before another call changes it; on
// Linux, 2 gives "No such file or directory (os error 2)".
std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// The lock failures are also shown at once, before the log may reach anyone.
base::Expected<InstanceLock, std::string> lock_failure(std::string message) {
  std::fprintf(stderr, "tavrel-zizaru: %s\n", message.c_str());
  std::fflush(stderr);
  return base::unexpected(std::move(message));
}

// A pause that a signal interrupts resumes for the rest of its time.
void pause_50ms() {
  timespec rest{0, 50'000'000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Closes its own descriptor before taking the other's, or the old lock would stay held with no
// owner. The source is set to -1 so that one object alone closes the descriptor.
InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InstanceLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Expected<InstanceLock, std::string> acquire_instance_lock(const std::filesystem::path& data_dir) {
  const std::filesystem::path lock_path = data_dir / "zizaru.lock";
  // The flock is what counts, not the file's existence, so a file left by an earlier run does not
  // block a start. O_CLOEXEC keeps the descriptor out of executed programs, which could otherwise
  // hold the lock after the daemon ends.
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return lock_failure(fmt::format("failed to open lock file {}: {}", lock_path.string(), errno_text(err)));
  }
  InstanceLock lock(fd);
  bool held = false;
  // Tries at about 0, 50 and 100 ms, so a lock that a departing process drops within that time is
  // still won.
  for (int attempt = 0; attempt < 3 && !held; ++attempt) {
    held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!held) pause_50ms();
  }
  if (!held) {
    lock.release();
    return lock_failure(fmt::format(
        "another tavrel-zizaru daemon is already running (lock: {}). Stop it first: `pkill tavrel-zizaru` (or "
        "`killall tavrel-zizaru`) then retry.",
        lock_path.string()));
  }
  // A socket file left on disk would make a later bind to that path fail with "address in use".
  // Removing it before the lock is held could cut off a running daemon.
  const std::filesystem::path socket_path = data_dir / "ipc.sock";
  struct stat st {};
  if (::stat(socket_path.c_str(), &st) == 0) {
    ::unlink(socket_path.c_str());  // a failure leaves the bind to report it
  }
  return lock;
}

void disable_core_dumps() {
  // Soft and hard limits both go to zero, so an unprivileged process cannot raise them again.
  const rlimit zero{0, 0};
  if (::setrlimit(RLIMIT_CORE, &zero) == 0) {
    base::log::info(kSecurityTarget, "core dumps disabled");
  } else {
    const int err = errno;
    base::log::warn(kSecurityTarget, fmt::format("failed to disable core dumps (errno {})", errno_text(err)));
  }
}

void enforce_keystore_file_mode(const std::filesystem::path& data_dir) {
  for (const char* name : {"auto-passphrase", "master_key.enc"}) {
    const std::string path = (data_dir / name).string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      base::log::debug(kDaemonTarget, "SEC-P1-M10: stat failed (non-fatal)",
                       {{"path", path}, {"error", errno_text(err)}});
      continue;
    }
    // Keeps the nine permission bits: a mode of 0100644 becomes 0644 and is logged as "644". Any
    // difference counts, so a stricter 0400 is also set to 0600.
    const unsigned bits = st.st_mode & 0777;
    if (bits == 0600) continue;
    base::log::warn(kDaemonTarget, "SEC-P1-M10: keystore file has mode != 0600 at startup — re-applying 0600",
                    {{"path", path}, {"current_mode", fmt::format("{:o}", bits)}});
    if (::chmod(path.c_str(), 0600) != 0) {
      const int err = errno;
      base::log::error(kDaemonTarget,
                       "SEC-P1-M10: failed to re-apply 0600; daemon will continue but keystore is still world-readable",
                       {{"path", path}, {"error", errno_text(err)}});
    }
  }
}

void enforce_keystore_file_mode() { enforce_keystore_file_mode(resolve_data_dir()); }

void warn_if_security_bypassed() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  const std::string marker = (std::filesystem::path(home) / ".tavrel" / "SECURITY-BYPASSED.md").string();
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return;
  std::string rule;
  for (int i = 0; i < 64; ++i) rule += "\u2500";
  const std::string lines[] = {
      rule,
      "  SECURITY WARNING: install-time Ed25519 signature verification",
      "  was bypassed (--skip-verify or TAVREL_ACCEPT_INSECURE_INSTALL).",
      "  See: " + marker,
      "  Recommend: reinstall WITHOUT --skip-verify to restore",
      "  supply-chain integrity, then delete the marker file.",
      rule,
  };
  std::string banner;
  // Each line resets its own colour, and the banner goes out in a single fwrite so that other
  // threads' stdio output cannot land between its lines.
  for (const auto& line : lines) banner += "\x1b[31m" + line + "\x1b[0m\n";
  std::fwrite(banner.data(), 1, banner.size(), stderr);
  std::fflush(stderr);
  base::log::warn(kDaemonTarget, "install-time signature verification was bypassed (SECURITY-BYPASSED.md present)",
                  {{"marker_path", marker}});
}

}  // namespace tavrel::zizaru
