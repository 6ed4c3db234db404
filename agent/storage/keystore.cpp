/*
 * Seals a 32-byte master key into a small file under a key derived from a passphrase, and opens it
 * again. Storing and staging go through seal(), loading goes through unseal(), and both run the
 * injected deriver, by far the costliest step. The plain key is then cached beside the identity of
 * the file it came from, and a later load trusts the cache only while a fresh stat gives the same
 * identity. Replacing a key in steps runs stage, then commit or discard, on a pending file beside
 * the key file. The cache and the staged key are touched only under mutex_, whereas exclusion
 * between processes rests on a separate lock file that callers take themselves.
 */
#include "agent/storage/keystore.hpp"

#include <argon2.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/random.hpp"
#include "crypto/aead.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;
namespace {

// These costs are not written into the key file, so changing one of them, or the lane count,
// derives a different key and existing files no longer open.
constexpr std::uint32_t kArgonTime = 3;
constexpr std::uint32_t kArgonMemoryKib = 262144;
constexpr std::uint32_t kArgonLanes = 4;
constexpr std::size_t kSaltSize = 32;
// The salt fills bytes 0 to 31, the nonce 32 to 55 and the sealed key 56 to 103. The minimum of 72
// is the 56-byte prefix plus a 16-byte tag, which is a file sealing an empty plaintext; such a
// file passes the length check and is refused only once it has been opened.
constexpr std::size_t kNonceOffset = 32;
constexpr std::size_t kSealedOffset = 56;
constexpr std::size_t kMinimumFile = 72;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

struct ReadFile {
  std::vector<std::uint8_t> bytes;
  FileIdentity identity;
};

// Reads the whole file and the identity of exactly the inode that was read.
base::Expected<ReadFile, int> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::unexpected(errno);
  ReadFile out;
  struct stat st {};
  // Asks the open descriptor rather than the path, because a rename between the two calls could
  // put another file under the same name.
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::unexpected(e);
  }
  // Taken before the first read: if the file is changed in place afterwards, its new size or
  // modification time no longer matches this identity, and the next load reads it again.
  out.identity = FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                              static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  std::uint8_t buffer[512];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::unexpected(e);
    }
    if (n == 0) break;
    out.bytes.insert(out.bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// The derivation's working memory (256 MiB) is mapped for it alone and unmapped as it ends, after
// the library has wiped it. Taken from the allocator it could land in the allocator's arena, whose
// pages stay resident for the life of the process once touched. The mapping starts on a 2 MiB
// boundary and asks for transparent huge pages: where the system grants them, the derivation
// faults in 128 pages instead of 65,536, which on a virtual machine is half its time.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

int map_derivation_memory(std::uint8_t** memory, std::size_t bytes) {
  // One huge page more than asked, so that an aligned start with the full length behind it exists
  // wherever the mapping lands.
  const std::size_t length = bytes + kHugePage;
  void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  const auto first = reinterpret_cast<std::uintptr_t>(mapped);
  // Rounds up to the next 2 MiB boundary. A mapping at 0x7f0000301000 starts at 0x7f0000400000:
  // 0xff000 bytes are cut off in front and the remaining 0x101000 of the extra 2 MiB behind.
  const std::uintptr_t start = (first + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  // Keeps exactly [start, start + bytes): what the library hands back to unmap_derivation_memory.
  if (start > first) ::munmap(mapped, start - first);
  if (const std::size_t tail = first + length - (start + bytes); tail > 0) {
    ::munmap(reinterpret_cast<void*>(start + bytes), tail);
  }
  *memory = reinterpret_cast<std::uint8_t*>(start);
#ifdef MADV_HUGEPAGE
  (void)::madvise(*memory, bytes, MADV_HUGEPAGE);  // a refusal only costs speed
#endif
  return ARGON2_OK;
}

// A single munmap is enough because the mapping was already trimmed to exactly this range.
void unmap_derivation_memory(std::uint8_t* memory, std::size_t bytes) { ::munmap(memory, bytes); }

// Copies 32 bytes without looking at the length of the span, so callers must pass at least that
// many.
MasterKey copy_key(std::span<const std::uint8_t> bytes) {
  MasterKey key;
  std::memcpy(key.data(), bytes.data(), key.size());
  return key;
}

}  // namespace

Result<MasterKey> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                        std::span<const std::uint8_t, 32> salt) {
  MasterKey out;
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(out.size());
  // Only read: the library writes to the passphrase only when asked to clear it, which is not asked.
  context.pwd = const_cast<std::uint8_t*>(passphrase.data());
  context.pwdlen = static_cast<std::uint32_t>(passphrase.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.t_cost = kArgonTime;
  context.m_cost = kArgonMemoryKib;
  // Lanes are part of the hash and change its result; threads only set how many of them are
  // computed in parallel.
  context.lanes = kArgonLanes;
  context.threads = kArgonLanes;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = map_derivation_memory;
  context.free_cbk = unmap_derivation_memory;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) return fail(AgentError::keystore(std::string("argon2 hash: ") + argon2_error_message(rc)));
  return out;
}

PassphraseKeyStore::PassphraseKeyStore(fs::path key_file, std::span<const std::uint8_t> passphrase,
                                       PassphraseDeriver deriver)
    : key_file_(std::move(key_file)), passphrase_(passphrase), deriver_(std::move(deriver)) {}

// Callers hold mutex_. Any earlier entry is replaced as a whole, so a key is never paired with the
// identity of another file.
void PassphraseKeyStore::remember(std::span<const std::uint8_t, 32> key, const FileIdentity& identity) {
  cache_.emplace(Cached{base::LockedSecret(key), identity});
}

Result<MasterKey> PassphraseKeyStore::load_master_key() {
  // Held through the derivation as well, which is what makes concurrent first loads wait for one
  // result instead of each taking 256 MiB.
  std::lock_guard lock(mutex_);
  if (cache_) {
    // A failed stat counts as a change: the entry is dropped, and the read below reports the
    // actual error.
    auto current = stat_identity(key_file_);
    if (current && *current == cache_->identity) return copy_key(cache_->key.span());
    cache_.reset();
  }
  auto file = read_whole(key_file_);
  if (!file) return fail(AgentError::keystore("read: " + errno_text(file.error())));
  auto key = unseal(file->bytes);
  // Failures are not cached, so each load with a wrong passphrase pays for a full derivation.
  if (!key) return fail(std::move(key).error());
  remember(key->span(), file->identity);
  return key;
}

Result<MasterKey> PassphraseKeyStore::unseal(const std::vector<std::uint8_t>& bytes) const {
  // Comes before the derivation, so a truncated file costs nothing, and it keeps the fixed-size
  // salt and nonce spans below within the buffer.
  if (bytes.size() < kMinimumFile) return fail(AgentError::keystore("corrupt key file"));
  auto file_key = deriver_(passphrase_.span(), std::span<const std::uint8_t, 32>(bytes.data(), kSaltSize));
  if (!file_key) return fail(std::move(file_key).error());
  auto opened = crypto::aead_open(file_key->span(), std::span<const std::uint8_t, 24>(bytes.data() + kNonceOffset, 24),
                                  std::span(bytes).subspan(kSealedOffset), {});
  // A failed tag check looks the same for a wrong passphrase and for altered bytes, hence the
  // question mark.
  if (!opened) return fail(AgentError::keystore("decryption failed (wrong passphrase?)"));
  base::LockedSecret plain(*opened);
  // Wiped before the size check so that no return path leaves the key in the ordinary buffer.
  base::wipe(*opened);
  // Reached only by authenticated content of another length: a 105-byte file, for example, would
  // open to 33 bytes.
  if (plain.size() != 32) return fail(AgentError::keystore("corrupt master key"));
  return copy_key(plain.span());
}

Result<std::array<std::uint8_t, kKeyFileSize>> PassphraseKeyStore::seal(std::span<const std::uint8_t, 32> key) const {
  std::array<std::uint8_t, kKeyFileSize> file{};
  // Every seal draws a new salt, so the file key of an earlier seal cannot be reused and each
  // store or stage runs the deriver once.
  base::random_bytes(std::span(file).first(kSaltSize));
  auto file_key = deriver_(passphrase_.span(), std::span<const std::uint8_t, 32>(file.data(), kSaltSize));
  if (!file_key) return fail(std::move(file_key).error());
  auto sealed = crypto::aead_seal(file_key->span(), key, {});
  // 32 key bytes plus a 16-byte tag make 48, which is 104 - 56. The check must precede the copies,
  // which write into a fixed array.
  if (!sealed || sealed->ciphertext.size() != kKeyFileSize - kSealedOffset) {
    return fail(AgentError::keystore("encryption failed"));
  }
  std::memcpy(file.data() + kNonceOffset, sealed->nonce.data(), sealed->nonce.size());
  std::memcpy(file.data() + kSealedOffset, sealed->ciphertext.data(), sealed->ciphertext.size());
  return file;
}

Result<void> PassphraseKeyStore::store_master_key(std::span<const std::uint8_t, 32> key) {
  std::lock_guard lock(mutex_);
  if (const std::error_code ec = create_private_dir(key_file_.parent_path())) return fail(AgentError::io(ec));
  auto file = seal(key);
  if (!file) return fail(std::move(file).error());
  // Never written in place: the old key file stays whole until the new one is durable.
  auto written = replace_file_atomically(key_file_, *file);
  if (!written) {
    // After a failed replacement the cache is not relied on; the next load takes whatever key is
    // on disk.
    cache_.reset();
    return fail(AgentError::io(written.error()));
  }
  // Uses the identity reported by the write itself, so the next load needs no derivation.
  remember(key, *written);
  return {};
}

Result<bool> PassphraseKeyStore::store_master_key_if_absent(std::span<const std::uint8_t, 32> key) {
  std::lock_guard lock(mutex_);
  if (const std::error_code ec = create_private_dir(key_file_.parent_path())) return fail(AgentError::io(ec));
  // Sealing comes before the existence test, so the derivation is paid for even when a file is
  // already there.
  auto file = seal(key);
  if (!file) return fail(std::move(file).error());
  auto created = create_file_exclusively(key_file_, *file);
  if (!created) return fail(AgentError::io(created.error()));
  if (created->outcome == LinkOutcome::kAlreadyExists) {
    // Another process won: its key is the one on disk; ours must never be served.
    return false;
  }
  remember(key, created->identity);
  return true;
}

Result<void> PassphraseKeyStore::delete_master_key() {
  std::lock_guard lock(mutex_);
  // Dropped first, so the cached key is gone even if a later step fails.
  cache_.reset();
  struct stat st {};
  if (::stat(key_file_.c_str(), &st) != 0) return {};
  const int fd = ::open(key_file_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(AgentError::io_errno(errno));
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(st.st_size), 0);
  std::size_t done = 0;
  while (done < zeros.size()) {
    const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(AgentError::io_errno(e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::unlink(key_file_.c_str()) != 0) return fail(AgentError::io_errno(errno));
  return {};
}

// Neither opens nor unseals the file, so true does not promise that a load will succeed.
Result<bool> PassphraseKeyStore::has_master_key() {
  struct stat st {};
  return ::stat(key_file_.c_str(), &st) == 0;
}

// The defaults of stores that cannot stage a key.
Result<void> KeyStore::stage_master_key(std::span<const std::uint8_t, 32>) {
  return fail(AgentError::keystore("this key store cannot stage a master key"));
}
Result<void> KeyStore::commit_staged_master_key() {
  return fail(AgentError::keystore("this key store cannot stage a master key"));
}
Result<void> KeyStore::discard_staged_master_key() { return {}; }
Result<std::optional<MasterKey>> KeyStore::load_staged_master_key() { return std::optional<MasterKey>{}; }
Result<void> KeyStore::keep_replaced_key_copy(std::uint64_t) { return {}; }
Result<KeySwapLock> KeyStore::lock_key_swap() { return KeySwapLock{}; }
// An engaged optional around an empty lock means "acquired"; a disengaged one would tell the
// caller that another process holds it.
Result<std::optional<KeySwapLock>> KeyStore::try_lock_key_swap() { return std::optional<KeySwapLock>(KeySwapLock{}); }

fs::path PassphraseKeyStore::pending_file() const {
  fs::path path = key_file_;
  // Appends to the file name instead of adding a path component, which keeps the pending file in
  // the same folder, where rename can move it over the key file in one step.
  path += ".pending";
  return path;
}

// The lock needs a file of its own: flock belongs to the inode, and a commit puts a new inode
// under the key file's name.
fs::path PassphraseKeyStore::lock_file() const {
  fs::path path = key_file_;
  path += ".lock";
  return path;
}

Result<void> PassphraseKeyStore::stage_master_key(std::span<const std::uint8_t, 32> key) {
  std::lock_guard lock(mutex_);
  if (const std::error_code ec = create_private_dir(key_file_.parent_path())) return fail(AgentError::io(ec));
  auto file = seal(key);
  if (!file) return fail(std::move(file).error());
  auto written = replace_file_atomically(pending_file(), *file);
  if (!written) return fail(AgentError::io(written.error()));
  // Set only once the pending file is written. cache_ is left alone, so loads keep serving the
  // current key until the commit.
  staged_.emplace(key);
  return {};
}

Result<void> PassphraseKeyStore::commit_staged_master_key() {
  std::optional<MasterKey> recovered;
  {
    // The inner scope releases the mutex before it is locked again below; std::mutex is not
    // recursive, so holding it on would deadlock.
    std::lock_guard lock(mutex_);
    if (staged_) recovered.emplace(copy_key(staged_->span()));
  }
  if (!recovered) {
    // Staged by an earlier process: its key is read from the pending file, for the cache.
    auto loaded = load_staged_master_key();
    if (!loaded) return fail(std::move(loaded).error());
    if (!*loaded) return fail(AgentError::keystore("read: no staged master key"));
    recovered = std::move(*loaded);
  }
  std::lock_guard lock(mutex_);
  // The switch to the new key happens here. If it fails, the pending file and staged_ are still in
  // place and the commit can be tried again.
  if (::rename(pending_file().c_str(), key_file_.c_str()) != 0) return fail(AgentError::io_errno(errno));
  cache_.reset();
  staged_.reset();
  // Syncing the folder is what makes the rename survive a crash; a bare file name has no parent,
  // so the current directory is used. An error from this step comes after the switch, so loads
  // already read the new file.
  const fs::path folder = key_file_.has_parent_path() ? key_file_.parent_path() : fs::path(".");
  base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return fail(AgentError::io_errno(errno));
  // Only an optimisation: if the stat fails, the commit still succeeds and the next load derives
  // the key from the file.
  if (auto identity = stat_identity(key_file_)) remember(recovered->span(), *identity);
  return {};
}

Result<void> PassphraseKeyStore::discard_staged_master_key() {
  std::lock_guard lock(mutex_);
  staged_.reset();
  // A missing pending file is success, so discarding twice, or with nothing staged, does no harm.
  if (::unlink(pending_file().c_str()) != 0 && errno != ENOENT) return fail(AgentError::io_errno(errno));
  return {};
}

// Reads the disk and not staged_, so it also finds a key staged by an earlier process. It takes no
// mutex and runs a full derivation on each call that finds a file.
Result<std::optional<MasterKey>> PassphraseKeyStore::load_staged_master_key() {
  auto file = read_whole(pending_file());
  if (!file && file.error() == ENOENT) return std::optional<MasterKey>{};
  if (!file) return fail(AgentError::keystore("read: " + errno_text(file.error())));
  auto key = unseal(file->bytes);
  if (!key) return fail(std::move(key).error());
  return std::optional<MasterKey>(std::move(key).value());
}

// Copies the sealed bytes as they are, with no derivation, so the copy opens with the same
// passphrase. For 1700000000 the name ends in ".replaced-1700000000".
Result<void> PassphraseKeyStore::keep_replaced_key_copy(std::uint64_t unix_secs) {
  auto file = read_whole(key_file_);
  if (!file) return fail(AgentError::io_errno(file.error()));
  fs::path copy = key_file_;
  copy += ".replaced-" + std::to_string(unix_secs);
  auto created = create_file_exclusively(copy, file->bytes);
  if (!created) return fail(AgentError::io(created.error()));
  return {};
}

Result<KeySwapLock> PassphraseKeyStore::open_lock(int operation) {
  if (const std::error_code ec = create_private_dir(key_file_.parent_path())) return fail(AgentError::io(ec));
  base::UniqueFd fd(::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(AgentError::io_errno(errno));
  // The lock belongs to this open descriptor, so two calls within one process exclude each other
  // too, and a thread that waits for a lock it already holds never returns. Only an interrupted
  // call is retried.
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return fail(AgentError::io_errno(errno));
  }
  return KeySwapLock{std::move(fd)};
}

Result<KeySwapLock> PassphraseKeyStore::lock_key_swap() { return open_lock(LOCK_EX); }

Result<std::optional<KeySwapLock>> PassphraseKeyStore::try_lock_key_swap() {
  auto lock = open_lock(LOCK_EX | LOCK_NB);
  if (lock) return std::optional<KeySwapLock>(std::move(lock).value());
  // With LOCK_NB a held lock shows up as this error code and becomes an empty optional; other
  // failures are passed on as errors.
  if (lock.error().io_code() == std::errc::operation_would_block) return std::optional<KeySwapLock>{};
  return fail(std::move(lock).error());
}

}  // namespace tavrel::agent
