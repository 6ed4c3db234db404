/*
 * Replaces the program's executable on disk, restores it from a backup, and compares its digest
 * with a manifest. Install and rollback share one pattern: copy to a staging file beside the
 * target, flush it, set its mode, then rename it into place, so the target name refers to either
 * the old file or the complete new one. Install makes the backup that rollback later consumes. The
 * functions ending in _over and _of do the work on a given path, and their shorter namesakes first
 * find the running executable.
 */
#include "agent/services/upgrade/binary_swap.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "agent/services/upgrade/manifest.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSwapLogTarget = "tavrel_agent::services::upgrade";
constexpr std::string_view kBackupName = "tavrel-zizaru.bak";

// Error 2, for example, reads "No such file or directory (os error 2)".
std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}
AgentError swap_error(std::string_view prefix, int error) {
  return AgentError(AgentErrorKind::kUpgrade, std::string(prefix) + os_error_text(error));
}
AgentError swap_error(std::string_view prefix, const std::error_code& ec) { return swap_error(prefix, ec.value()); }

// The name with its extension replaced (or a full stop and `extension` appended when it has none).
fs::path with_extension(const fs::path& path, std::string_view extension) {
  // Only the last path component changes, so the staging file stays in the executable's own
  // directory, as the rename needs: "/opt/tool" gives "/opt/tool.tmp".
  fs::path out = path;
  out.replace_extension(extension);
  return out;
}

Result<fs::path> reported_executable() {
  std::error_code ec;
  // Linux exposes the running program's path as this symbolic link.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(swap_error("cannot determine current exe: ", ec));
  return exe;
}

// Copies `from` to `to` with `from`'s permission bits, flushed to disk. An errno on failure.
int copy_synced(const fs::path& from, const fs::path& to) {
  base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  // The errno value is read into the result before the descriptors are closed on return, so
  // closing cannot overwrite it; the same holds for the returns below.
  if (!in) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  // O_TRUNC lets a staging file left by an earlier failed attempt be reused.
  base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return errno;
  std::array<char, 8192> block{};
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    // write() may accept less than it was given: if 5000 of 8192 bytes go out, the next round
    // sends the remaining 3192.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), block.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
  // The mode given to open() is reduced by the umask and ignored for a file that already exists,
  // so the bits are set again here. Under umask 077, 0755 would otherwise become 0700.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return errno;
  // The data must reach the disk before the caller renames the file; otherwise a crash could leave
  // the final name on incomplete contents.
  if (::fsync(out.get()) != 0) return errno;
  return 0;
}

// rename() swaps the name in one step but works only within one filesystem. A process running the
// old file keeps it, whereas opening a running executable for writing would fail on Linux.
int rename_over(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

// The backup written aside and renamed, so that a failed copy leaves the earlier one whole.
int write_backup(const fs::path& executable, const fs::path& folder) {
  const fs::path staging = folder / "tavrel-zizaru.bak.tmp";
  if (const int error = copy_synced(executable, staging)) return error;
  return rename_over(staging, folder / kBackupName);
}

}  // namespace

Result<fs::path> current_executable_resolved() {
  auto reported = reported_executable();
  if (!reported) return reported;
  std::error_code ec;
  fs::path real = fs::canonical(*reported, ec);
  // When the path cannot be resolved, the reported one is still returned, so this step adds no
  // error of its own.
  return ec ? *reported : real;
}

Result<void> install_upgrade(const fs::path& new_binary, const fs::path& data_dir) {
  auto executable = current_executable_resolved();
  if (!executable) return fail(std::move(executable.error()));
  return install_upgrade_over(*executable, new_binary, data_dir);
}

Result<void> install_upgrade_over(const fs::path& executable, const fs::path& new_binary, const fs::path& data_dir) {
  const fs::path folder = data_dir / "rollback";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(swap_error("create rollback dir: ", ec));
  // The backup comes before any change near the executable, so a failure here stops the upgrade
  // with the current binary untouched.
  if (const int error = write_backup(executable, folder)) return fail(swap_error("backup current binary: ", error));
  const fs::path staging = with_extension(executable, "tmp");
  if (const int error = copy_synced(new_binary, staging)) return fail(swap_error("stage new binary: ", error));
  // copy_synced() carried over the mode of `new_binary`, which as a plain download may lack the
  // execute bits.
  if (::chmod(staging.c_str(), 0755) != 0) return fail(swap_error("chmod staged binary: ", errno));
  // The only step that changes the executable; an error before it leaves the installed binary as
  // it was.
  if (const int error = rename_over(staging, executable)) return fail(swap_error("install new binary: ", error));
  base::log::info(kSwapLogTarget, "upgrade installed, restart required");
  return {};
}

Result<void> rollback_upgrade(const fs::path& data_dir) {
  std::error_code ec;
  // Checked before the executable is looked up, so a missing backup is the error reported first.
  // rollback_upgrade_over() checks again for callers that reach it directly. An error from
  // exists() itself also gives this message.
  if (!fs::exists(data_dir / "rollback" / kBackupName, ec)) {
    return fail(AgentError(AgentErrorKind::kUpgrade, "no rollback backup found at ~/.tavrel/rollback/tavrel-zizaru.bak"));
  }
  auto executable = current_executable_resolved();
  if (!executable) return fail(std::move(executable.error()));
  return rollback_upgrade_over(*executable, data_dir);
}

Result<void> rollback_upgrade_over(const fs::path& executable, const fs::path& data_dir) {
  const fs::path backup = data_dir / "rollback" / kBackupName;
  std::error_code ec;
  if (!fs::exists(backup, ec)) {
    return fail(AgentError(AgentErrorKind::kUpgrade, "no rollback backup found at ~/.tavrel/rollback/tavrel-zizaru.bak"));
  }
  const fs::path staging = with_extension(executable, "rollback-tmp");
  if (const int error = copy_synced(backup, staging)) return fail(swap_error("stage rollback binary: ", error));
  if (::chmod(staging.c_str(), 0755) != 0) return fail(swap_error("chmod staged rollback: ", errno));
  if (const int error = rename_over(staging, executable)) return fail(swap_error("rollback rename: ", error));
  // Removed only after the rename has succeeded, so a failed rollback can be tried again. An error
  // from this line comes when the old binary is already back in place. Once the backup is gone,
  // another rollback finds nothing until the next install.
  if (::unlink(backup.c_str()) != 0) return fail(swap_error("remove backup after rollback: ", errno));
  base::log::info(kSwapLogTarget, "rollback complete");
  return {};
}

Result<std::string> file_sha256_hex(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(swap_error("read current binary: ", errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::array<unsigned char, 8192> block{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) return fail(swap_error("read: ", errno));  // an interrupted read ends it too
    if (n == 0) break;
    // Hashing block by block keeps memory use constant whatever the file size; a short read is
    // fine because only `n` bytes are added.
    crypto_hash_sha256_update(&state, block.data(), static_cast<unsigned long long>(n));
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return base::hex_encode(digest);
}

Result<bool> check_binary_checksum(std::string_view manifest, const std::optional<std::string>& preferred,
                                   std::span<const std::string_view> targets) {
  // The link need not be resolved further here, since opening the path for reading follows
  // symbolic links anyway.
  auto executable = reported_executable();
  if (!executable) return fail(std::move(executable.error()));
  return check_binary_checksum_of(*executable, manifest, preferred, targets);
}

Result<bool> check_binary_checksum_of(const fs::path& executable, std::string_view manifest,
                                      const std::optional<std::string>& preferred,
                                      std::span<const std::string_view> targets) {
  // Hashed before the manifest is parsed, so an unreadable executable is reported ahead of a
  // malformed manifest.
  auto digest = file_sha256_hex(executable);
  if (!digest) return fail(std::move(digest.error()));
  const auto read = read_manifest_document(manifest);
  if (!read) return fail(AgentError(AgentErrorKind::kUpgrade, "parse manifest for checksum: " + read.error()));
  const nlohmann::ordered_json& document = read->json();
  // Walks download_urls, target, zizaru, sha256. A level that is missing or has the wrong type
  // means "not listed", not an error. The digest is lower-case hex and the comparison exact, so an
  // upper-case entry does not match.
  const auto listed = [&](std::string_view target) {
    const auto urls = document.find("download_urls");
    if (urls == document.end() || !urls->is_object()) return false;
    const auto entry = urls->find(std::string(target));
    if (entry == urls->end() || !entry->is_object()) return false;
    const auto zizaru = entry->find("zizaru");
    if (zizaru == entry->end() || !zizaru->is_object()) return false;
    const auto sha = zizaru->find("sha256");
    return sha != zizaru->end() && sha->is_string() && sha->get_ref<const std::string&>() == *digest;
  };
  // A preferred target decides alone: if its digest differs, `targets` is not consulted.
  if (preferred) return listed(*preferred);
  for (const std::string_view target : targets) {
    // An entry with another digest does not end the search; one match among the targets is enough,
    // and an empty list gives false.
    if (listed(target)) return true;
  }
  return false;
}

}  // namespace tavrel::agent
