/*
 * Puts bytes into a file so that the target name never shows part of them. Both ways in share
 * write_synced_temp, which fills and syncs a temporary sibling and takes its identity from the
 * open descriptor; rename or link then gives the same inode its real name, so that identity also
 * describes the target. The parent directory is synced last, because the new name is an entry in
 * it.
 */
#include "agent/storage/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;
namespace {

// The change time is not part of the identity: link and unlink alter it without touching the data.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                      static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

void sync_parent(const fs::path& target) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory that cannot be synced does not undo the rename; the file itself is durable.
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

IoResult stat_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::unexpected(base::last_os_error());
  return identity_of(st);
}

fs::path temp_sibling(const fs::path& target) {
  std::array<std::uint8_t, 8> random{};
  base::random_bytes(random);
  // Staying in the target's directory keeps both names on one filesystem, which rename and link
  // require.
  fs::path temp = target;
  temp += ".tmp." + std::to_string(::getpid()) + "." + base::hex_encode(random);
  return temp;
}

IoResult write_synced_temp(const fs::path& temp, std::span<const std::uint8_t> bytes, bool* failed_at_open) {
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (failed_at_open != nullptr) *failed_at_open = fd.get() < 0;
  if (fd.get() < 0) return base::unexpected(base::last_os_error());
  // The error arrives as a value, read before close and unlink can change errno; release keeps the
  // UniqueFd from closing the descriptor again.
  const auto fail = [&](std::error_code ec) -> IoResult {
    ::close(fd.release());
    ::unlink(temp.c_str());
    return base::unexpected(ec);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(base::last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(base::last_os_error());
  // close can still report a failed write, so the file is not given its real name until it
  // succeeds.
  if (::close(fd.release()) != 0) {
    const std::error_code ec = base::last_os_error();
    ::unlink(temp.c_str());
    return base::unexpected(ec);
  }
  return identity_of(st);
}

IoResult replace_file_atomically(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const fs::path temp = temp_sibling(target);
  IoResult written = write_synced_temp(temp, bytes);
  if (!written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::error_code ec = base::last_os_error();
    ::unlink(temp.c_str());
    return base::unexpected(ec);
  }
  sync_parent(target);
  return written;
}

base::Expected<CreateResult, std::error_code> create_file_exclusively(const fs::path& target,
                                                                      std::span<const std::uint8_t> bytes) {
  const fs::path temp = temp_sibling(target);
  IoResult written = write_synced_temp(temp, bytes);
  if (!written) return base::unexpected(written.error());
  // link fails when the target exists, where rename would replace it. Removing the temporary name
  // afterwards is right in both cases: after a successful link the data lives on under the target
  // name.
  const int rc = ::link(temp.c_str(), target.c_str());
  // Saved because unlink may overwrite errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (link_errno == EEXIST) return CreateResult{LinkOutcome::kAlreadyExists, {}};
    return base::unexpected(std::error_code(link_errno, std::generic_category()));
  }
  sync_parent(target);
  // The link count changed, not the data: the identity fields we compare stay those written.
  return CreateResult{LinkOutcome::kCreated, *written};
}

std::error_code create_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    fs::create_directories(parent, ec);
    if (ec) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int e = errno;
    // Another process may have made the directory since the first test; a plain file of that name
    // still fails with EEXIST.
    if (e == EEXIST && fs::is_directory(dir, ec)) return {};
    return {e, std::generic_category()};
  }
  return {};
}

}  // namespace tavrel::agent
