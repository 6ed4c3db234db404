/*
 * Checks the Ed25519 signature of a skill package and copies a skill directory tree; the two jobs
 * do not call each other. Verification decodes and checks the key, then the signature, and only
 * then tests it against the payload, refusing with a text at the first failure. The copy recurses
 * through open directory descriptors, while the paths it carries along build the targets and name
 * the place in errors. It skips symbolic links with a warning and stops at the first error,
 * leaving what it has already written.
 */
#include "agent/mcp/dispatcher/skill_package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent::mcp {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "tavrel_agent::mcp::dispatcher";

base::Unexpected<std::string> refuse(std::string text) { return base::unexpected(std::move(text)); }

// closedir also closes the descriptor that the stream took over, so copy_tree must not close it
// again.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

base::Unexpected<SkillCopyError> copy_error(fs::path path, int error_number) {
  std::error_code code(error_number, std::generic_category());
  return base::unexpected(SkillCopyError{std::move(path), code, code.message()});
}

base::Expected<void, SkillCopyError> copy_contents(int from, int to, const fs::path& source) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return copy_error(source, errno);
    }
    // write may take less than asked: if 40000 of 65536 bytes go out, the next round starts at
    // offset 40000 with 25536 left.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return copy_error(source, errno);
      }
      done += put;
    }
  }
}

// Copies the regular file `name` of the directory `dir_fd` to `target`, with its permission bits.
base::Expected<void, SkillCopyError> copy_file_at(int dir_fd, const char* name, const fs::path& source,
                                                  const fs::path& target) {
  // Opened without following a link and without waiting for a writer, then checked again through
  // the descriptor: the entry may have been swapped since it was listed.
  base::UniqueFd in(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A link swapped in after the listing makes the open fail, so it ends the copy with an error
  // instead of being skipped.
  if (in.get() < 0) return copy_error(source, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return copy_error(source, errno);
  // copy_tree sends everything that is neither link nor directory here, so a FIFO gets this far
  // and ends the whole copy.
  if (!S_ISREG(st.st_mode)) {
    return base::unexpected(SkillCopyError{source, std::make_error_code(std::errc::invalid_argument),
                                           "not a regular file, directory or symbolic link"});
  }
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755 becomes
  // 0755.
  const mode_t mode = st.st_mode & 07777;
  base::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) return copy_error(target, errno);
  if (auto copied = copy_contents(in.get(), out.get(), source); !copied) return copied;
  // The creation mode passed the umask, and a file already there kept its own.
  if (::fchmod(out.get(), mode) != 0) return copy_error(target, errno);
  // Closed by hand because a write error may surface only here, where a destructor could not
  // report it; release() first prevents a second close.
  if (::close(out.release()) != 0) return copy_error(target, errno);
  return {};
}

// Lacks O_NOFOLLOW because the top directory may be a link; the recursion adds the flag for every
// directory below.
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Creates `target`, then copies the entries of the directory `dir_name` opened at `parent_fd`.
base::Expected<void, SkillCopyError> copy_tree(int parent_fd, const char* dir_name, int open_flags, const fs::path& source,
                                               const fs::path& target) {
  std::error_code ec;
  // An existing directory is no error, so the copy merges into it and overwrites files of the same
  // name.
  fs::create_directories(target, ec);
  if (ec) return base::unexpected(SkillCopyError{target, ec, ec.message()});
  base::UniqueFd dir_fd(::openat(parent_fd, dir_name, open_flags));
  if (dir_fd.get() < 0) return copy_error(source, errno);
  // If this fails the descriptor is still ours, so dir_fd must keep it until the check has passed.
  Dir dir(::fdopendir(dir_fd.get()));
  if (!dir) return copy_error(source, errno);
  dir_fd.release();  // the stream owns it now
  // Borrowed from the stream and valid while `dir` lives. Each level of recursion holds its own
  // directory open.
  const int listed_fd = ::dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart; the
    // work on the previous entry may have left it set.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return copy_error(source, errno);
      return {};
    }
    const std::string_view name(entry->d_name);
    // Following these would recurse into the same directory without end or climb out of the
    // source.
    if (name == "." || name == "..") continue;
    const fs::path entry_source = source / name;
    const fs::path entry_target = target / name;
    struct stat st {};
    // Looks at the entry itself; if links were followed, the test below could not see one.
    if (::fstatat(listed_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return copy_error(entry_source, errno);
    if (S_ISLNK(st.st_mode)) {
      base::log::warn(kLogTarget, "V019-SKILL-01: skipping symlink during skill copy",
                      {{"path", entry_source.string()}});
      continue;
    }
    base::Expected<void, SkillCopyError> copied =
        S_ISDIR(st.st_mode)
            ? copy_tree(listed_fd, entry->d_name, kListFlags | O_NOFOLLOW, entry_source, entry_target)
            : copy_file_at(listed_fd, entry->d_name, entry_source, entry_target);
    if (!copied) return copied;
  }
}

}  // namespace

std::string SignatureError::message() const {
  return detail.empty() ? std::string("signature error") : "signature error: " + detail;
}

// Gives, for example, "Ed25519 verify failed: signature error: Verification equation was not
// satisfied".
std::string ed25519_verify_error_text(SignatureError error) { return "Ed25519 verify failed: " + error.message(); }

base::Expected<void, std::string> verify_skill_signature(std::string_view skill_name, std::string_view skill_sha256,
                                                         std::string_view tgz_b64, std::string_view skill_signature_hex,
                                                         std::string_view sender_pubkey_hex) {
  auto key = base::hex_decode(sender_pubkey_hex);
  if (!key) return refuse("sender_ed25519_pubkey_hex decode: " + key.error().message());
  // libsodium gets a bare pointer and reads a fixed 32 bytes, so a shorter key must stop here; the
  // 64-byte signature check below exists for the same reason.
  if (key->size() != crypto_sign_PUBLICKEYBYTES) return refuse("sender_ed25519_pubkey_hex must be 32 bytes (64 hex chars)");
  // Refuses points off the curve, non-canonical encodings and keys of small order alike.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return refuse("invalid Ed25519 pubkey: " + SignatureError{"Cannot decompress Edwards point"}.message());
  }
  auto signature = base::hex_decode(skill_signature_hex);
  if (!signature) return refuse("skill_signature decode: " + signature.error().message());
  if (signature->size() != crypto_sign_BYTES) return refuse("skill_signature must be 64 bytes (128 hex chars)");
  const std::vector<std::uint8_t> payload = skill_signature_payload(skill_name, skill_sha256, tgz_b64);
  // Zero means success here, whereas the point check above answers 1 for a valid key.
  if (crypto_sign_verify_detached(signature->data(), payload.data(), payload.size(), key->data()) != 0) {
    return refuse(ed25519_verify_error_text(SignatureError{"Verification equation was not satisfied"}));
  }
  return {};
}

std::string SkillCopyError::message() const { return path.string() + ": " + reason; }

base::Expected<void, SkillCopyError> copy_skill_dir(const fs::path& source, const fs::path& target) {
  // The source itself is listed as named; only what is inside it is never followed.
  return copy_tree(AT_FDCWD, source.c_str(), kListFlags, source, target);
}

}  // namespace tavrel::agent::mcp
