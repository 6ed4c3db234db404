/*
 * Creates, stores and reads back the secret token that guards the IPC interface. Generation hashes
 * fresh random bytes with the pid and boot identity, writes the hex text to a temporary file and
 * renames it into place, so a reader opening the final name finds either the old token or the
 * whole new one. Because the temporary file is created exclusively, a leftover has to be removed
 * before the next generation.
 */
#include "zizaru/ipc/auth.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <system_error>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/os_error.hpp"

namespace tavrel::zizaru {
namespace {


}  // namespace

// If the file cannot be opened, getline stores nothing and the empty string is the answer; no
// error is raised.
std::string read_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r')) id.pop_back();
  return id;
}

base::Expected<base::LockedSecret, int> read_ipc_token(const std::filesystem::path& data_dir) {
  const int fd = ::open((data_dir / "ipc-token").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::unexpected(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first, because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return base::unexpected(err);
  }
  // Sized from the file, so the bytes never pass through a buffer that grows (and leaves copies).
  base::LockedSecret token(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full. An
  // interrupted call is retried, and an early end of file stops the loop with `got` below the
  // size.
  while (got < token.size()) {
    const ssize_t n = ::read(fd, token.data() + got, token.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::unexpected(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == token.size()) return token;
  // Only the bytes really read are kept, so no unfilled tail becomes part of the token.
  return base::LockedSecret(token.span().first(got));  // the file shrank meanwhile
}

// The result of unlink is ignored, since usually there is nothing to remove.
void remove_stale_token_tmp(const std::filesystem::path& data_dir) {
  ::unlink((data_dir / "ipc-token.tmp").c_str());
}

base::Expected<std::string, std::string> generate_ipc_token(const std::filesystem::path& data_dir,
                                                            std::string_view boot_id) {
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  // Shifting fixes the byte order whatever the machine's own: pid 4660 (0x1234) gives 0x34, 0x12,
  // 0, 0.
  const std::array<unsigned char, 4> pid_le = {static_cast<unsigned char>(pid), static_cast<unsigned char>(pid >> 8),
                                               static_cast<unsigned char>(pid >> 16),
                                               static_cast<unsigned char>(pid >> 24)};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, random.data(), random.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>("|pid="), 5);
  crypto_hash_sha256_update(&state, pid_le.data(), pid_le.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>("|boot="), 6);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(boot_id.data()), boot_id.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  std::string token = base::hex_encode(digest);
  // The inputs and the hash state are wiped once the hex text exists, since the token could be
  // derived from them.
  sodium_memzero(digest.data(), digest.size());
  sodium_memzero(random.data(), random.size());
  sodium_memzero(&state, sizeof state);

  const std::filesystem::path path = data_dir / "ipc-token";
  const std::filesystem::path tmp = data_dir / "ipc-token.tmp";
  // Shared exit for the file steps below: it drops the temporary file and wipes the token before
  // logging, and the logged text holds only the step's error. Callers close the descriptor first.
  auto failed = [&](std::string error) -> base::Expected<std::string, std::string> {
    ::unlink(tmp.c_str());
    sodium_memzero(token.data(), token.size());
    base::log::warn("tavrel_zizaru::auth", "failed to generate IPC token", {{"error", error}});
    return base::unexpected(std::move(error));
  };
  // O_EXCL refuses an existing file and O_NOFOLLOW a symbolic link, so the token goes into a file
  // newly made with mode 0600.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(fmt::format("create {}: {}", tmp.string(), base::os_error_text(errno)));
  std::size_t written = 0;
  while (written < token.size()) {
    const ssize_t n = ::write(fd, token.data() + written, token.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return failed(fmt::format("write {}: {}", tmp.string(), base::os_error_text(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that a crash does not leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(fmt::format("fsync {}: {}", tmp.string(), base::os_error_text(err)));
  }
  ::close(fd);
  // Both names are in one directory, so the rename replaces the old token in a single step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failed(fmt::format("rename {} -> {}: {}", tmp.string(), path.string(), base::os_error_text(errno)));
  }
  base::log::info("tavrel_zizaru::auth", "IPC auth token generated", {{"path", path.string()}});
  return token;
}

}  // namespace tavrel::zizaru
