/*
 * Announces this daemon in a shared directory and finds the others there, with record locks as the
 * sign of life. create() prepares and vets the directory; publish_self() locks the own file,
 * writes the JSON record and keeps the descriptor in own_, because closing it would release the
 * lock. Lookups go through scan(), which serves a cached map or has walk() probe the files of
 * other processes: an unlocked file is deleted, a locked one is read and checked. own_mutex_ and
 * cache_mutex_ are never held together.
 */
#include "agent/local_mesh/registry.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/local_mesh/fs_type.hpp"
#include "agent/local_mesh/presence_record.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kRegistryLogTarget = "tavrel_agent::local_mesh::registry";
constexpr std::string_view kPresenceExtension = "presence";
constexpr auto kScanCacheLife = std::chrono::seconds(60);

AgentError messaging_error(std::string text) { return AgentError(AgentErrorKind::kMessaging, std::move(text)); }

std::string errno_text(int error) { return std::strerror(error); }

std::string read_text_file(const std::filesystem::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream out;
  if (ok) out << in.rdbuf();
  return out.str();
}

// The pid text of a presence file name: what follows the first '-' of the stem.
std::optional<std::string_view> pid_text_of(std::string_view stem) {
  const auto dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return stem.substr(dash + 1);
}

// Takes decimal digits with one optional '+' before them and nothing after: "+77" is 77, while
// "77x", "-7" and "4294967296" fail.
bool parse_u32(std::string_view text, std::uint32_t& value) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The stem of a presence file name, or none when `name` is no presence file.
std::optional<std::string_view> presence_stem(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (name.substr(dot + 1) != kPresenceExtension) return std::nullopt;
  if (!base::is_valid_utf8(name)) return std::nullopt;
  return name.substr(0, dot);
}

// Asks without waiting, so a conflict returns false at once with the reason left in errno, which
// walk() reads. Start and length 0 cover the file to its end however it grows, so the lock can be
// taken before the record is written. The lock belongs to the process, not to `fd`.
bool set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return ::fcntl(fd, F_SETLK, &lock) == 0;
}

// Whether the file behind `fd` is still the one at `path`.
bool same_file(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  // A name that is gone counts as a different file. Inode numbers are unique only within one file
  // system, hence the device as well.
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// Refuses a known network file system and passes a known local one. When the path cannot be
// resolved, or the mount table cannot be read or has no match, the type stays unknown: that is
// logged and creation goes on.
Result<void> check_local_file_system(const std::filesystem::path& dir, const FsRegistrySetup& setup) {
  const std::string text = dir.string();
  if (text.find('\0') != std::string::npos) {
    return fail(messaging_error(
        fmt::format("FsRegistry statfs path contains NUL byte: {} ({})", text, "nul byte found in provided data")));
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(dir, ec);
  bool read = false;
  const std::string mountinfo = ec ? std::string() : read_text_file(setup.mountinfo, read);
  const std::optional<std::string> type = read ? mount_fs_type(mountinfo, canonical) : std::nullopt;
  if (!type) {
    const std::string error = ec ? ec.message() : fmt::format("no mount for the directory in {}", setup.mountinfo.string());
    base::log::debug(kRegistryLogTarget, "FsRegistry: statfs probe for NFS reject failed; proceeding without network-fs guard",
                     {{"dir", text}, {"error", error}});
    return {};
  }
  if (!is_network_fs_type(*type)) return {};
  return fail(messaging_error(fmt::format(
      "FsRegistry refuses to root on network filesystem ({}) at {} — same-host mesh requires a local filesystem so "
      "peers cannot be forged across hosts (ADR-054 §Threat Model). Pick a local path (default: "
      "$XDG_RUNTIME_DIR/tavrel-mesh-$UID or /tmp/tavrel-mesh-$UID).",
      base::to_utf8_lossy(*type), text)));
}

}  // namespace

FsRegistrySetup default_fs_registry_setup() {
  FsRegistrySetup setup;
  setup.uid = static_cast<std::uint32_t>(::getuid());
  return setup;
}

std::filesystem::path mesh_registry_dir(const base::EnvReader& env, std::uint32_t uid) {
  if (auto runtime_dir = env("XDG_RUNTIME_DIR")) {
    return std::filesystem::path(*runtime_dir) / fmt::format("tavrel-mesh-{}", uid);
  }
  return fmt::format("/tmp/tavrel-mesh-{}", uid);
}

std::string presence_file_name(std::span<const std::uint8_t> pubkey, std::uint32_t pid) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, pubkey.data(), pubkey.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kPresenceVersion.data()),
                            kPresenceVersion.size());
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  // Eight digest bytes make 16 hex digits without a '-', so the first dash of the name is the one
  // before the pid, as pid_text_of() expects.
  return fmt::format("{}-{}.presence", base::hex_encode(std::span(digest).first(8)), pid);
}

Result<std::shared_ptr<FsRegistry>> FsRegistry::create(FsRegistrySetup setup) {
  std::filesystem::path dir = mesh_registry_dir(setup.env, setup.uid);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(messaging_error(fmt::format("FsRegistry mkdir {} failed: {}", dir.string(), ec.message())));
  // Not followed: a link, or a directory another user made first, would put our presence (and
  // our peers' trust) in someone else's hands.
  struct stat status {};
  if (::lstat(dir.c_str(), &status) != 0) {
    return fail(messaging_error(fmt::format("FsRegistry stat {} failed: {}", dir.string(), errno_text(errno))));
  }
  if (!S_ISDIR(status.st_mode) || status.st_uid != setup.uid) {
    return fail(messaging_error(
        fmt::format("FsRegistry {} is not a directory owned by uid {}", dir.string(), setup.uid)));
  }
  // A directory just made under umask 022 has mode 0755 and is narrowed here; the owner check came
  // first, so only a directory of our own is changed.
  if ((status.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(messaging_error(fmt::format("FsRegistry chmod {} 0700 failed: {}", dir.string(), errno_text(errno))));
  }
  if (auto local = check_local_file_system(dir, setup); !local) return fail(std::move(local).error());
  return std::shared_ptr<FsRegistry>(new FsRegistry(std::move(dir), std::move(setup)));
}

FsRegistry::~FsRegistry() {
  std::lock_guard lock(own_mutex_);
  if (!own_) return;
  std::error_code ec;
  // Removed while still locked, so that the name is gone before the lock is. remove() returns
  // false without an error when there was no file, hence the second text.
  if (!std::filesystem::remove(own_->path, ec) || ec) {
    const std::string error = ec ? ec.message() : "file already gone";
    base::log::debug(kRegistryLogTarget, "FsRegistry: best-effort unlink of own presence file on drop failed; peer GC will clean it up",
                     {{"path", own_->path.string()}, {"error", error}});
  }
  own_->file.reset();
}

std::optional<std::filesystem::path> FsRegistry::own_path() const {
  std::lock_guard lock(own_mutex_);
  if (!own_) return std::nullopt;
  return own_->path;
}

Result<base::UniqueFd> FsRegistry::open_and_lock(const std::filesystem::path& path) const {
  // A scan of another daemon may take the file for stale and delete it between our open and our
  // lock; a lock on an unlinked file would leave us invisible, so that case is opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // No O_TRUNC, since nothing may be altered before the lock is held. A write lock needs a
    // descriptor open for writing.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
      return fail(messaging_error(fmt::format("FsRegistry presence open {} failed: {}", path.string(), errno_text(errno))));
    }
    if (setup_.after_presence_open) setup_.after_presence_open(path);
    if (!set_lock(fd.get(), F_WRLCK)) {
      return fail(messaging_error(fmt::format("FsRegistry write-lock {} failed: {}", path.string(), errno_text(errno))));
    }
    if (same_file(fd.get(), path)) return fd;
  }
  return fail(messaging_error(
      fmt::format("FsRegistry write-lock {} failed: {}", path.string(), "presence file replaced during publish")));
}

Result<void> FsRegistry::publish_self(std::span<const std::uint8_t> pubkey, const MeshMailboxId& mailbox_id,
                                      const std::string& socket_path) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string file_name = presence_file_name(pubkey, pid);
  const std::filesystem::path path = dir_ / file_name;
  PresenceRecord record;
  record.mailbox_id_hex = base::hex_encode(mailbox_id);
  record.uds_path = base::to_utf8_lossy(socket_path);
  record.pid = pid;
  record.ts = setup_.clock->unix_seconds_now();
  record.version = std::string(kPresenceVersion);
  const std::string json = write_presence_record(record);

  {
    // A second publish replaces the first. Its descriptor must be gone before the new open: closing
    // any descriptor of a file drops every lock this process holds on it.
    std::lock_guard lock(own_mutex_);
    if (own_) {
      std::error_code ec;
      std::filesystem::remove(own_->path, ec);
      own_.reset();
    }
  }
  auto fd = open_and_lock(path);
  if (!fd) return fail(std::move(fd).error());
  int truncated = 0;
  do {
    // A longer record left from before would otherwise leave its tail after the new JSON, and the
    // strict reader refuses trailing text.
    truncated = ::ftruncate(fd->get(), 0);
  } while (truncated != 0 && errno == EINTR);
  if (truncated != 0) {
    return fail(messaging_error(fmt::format("FsRegistry presence truncate {} failed: {}", path.string(), errno_text(errno))));
  }
  std::size_t written = 0;
  while (written < json.size()) {
    const ssize_t n = ::pwrite(fd->get(), json.data() + written, json.size() - written, static_cast<off_t>(written));
    if (n < 0 && errno == EINTR) continue;
    // A short write goes on from the offset reached; a write of zero bytes is an error, as
    // repeating it might never end.
    if (n <= 0) {
      const std::string error = n < 0 ? errno_text(errno) : std::string("write zero");
      return fail(messaging_error(fmt::format("FsRegistry presence write failed: {}", error)));
    }
    written += static_cast<std::size_t>(n);
  }
  {
    std::lock_guard lock(own_mutex_);
    // own_ now keeps the descriptor, and with it the lock. The error returns above close it
    // instead, so another daemon's walk can find the file unlocked and delete it.
    own_.emplace(OwnRecord{path, std::move(*fd)});
  }
  base::log::info(kRegistryLogTarget, "FsRegistry: published self presence (W79 Path A)",
                  {{"dir", dir_.string()}, {"file", file_name}, {"uds", socket_path}});
  return {};
}

FsRegistry::PeerMap FsRegistry::scan() const {
  std::lock_guard lock(cache_mutex_);
  const base::SteadyTime now = setup_.clock->steady_now();
  // The mutex is held through the walk, so callers arriving meanwhile wait and share its result.
  // An empty map is cached too: a peer that publishes 5 s after a walk stays unseen until 60 s
  // after it.
  if (cache_ && now - cache_->built < kScanCacheLife) return cache_->peers;
  PeerMap peers = walk();
  // Stamped after the walk, so a slow walk does not shorten the life of its result.
  cache_.emplace(ScanCache{peers, setup_.clock->steady_now()});
  return peers;
}

FsRegistry::PeerMap FsRegistry::walk() const {
  PeerMap peers;
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir_, ec);
  if (ec) return peers;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto stem = presence_stem(name);
    if (!stem) continue;
    const auto pid_text = pid_text_of(*stem);
    std::uint32_t name_pid = 0;
    // A name without a readable pid, such as "ab12.presence", is still probed; it just skips the
    // two pid comparisons.
    const bool named_pid = pid_text && parse_u32(*pid_text, name_pid);
    // Our own file is never opened: closing a descriptor of it would drop our own lock.
    if (named_pid && name_pid == own_pid) continue;
    base::UniqueFd fd(::open(entry.path().c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) continue;
    // The owner's write lock conflicts with this read lock, so getting it means that no other
    // process holds the file for writing. Two scans probing at once do not conflict, and so do not
    // take each other for an owner.
    if (set_lock(fd.get(), F_RDLCK)) {
      set_lock(fd.get(), F_UNLCK);
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
      continue;
    }
    // EACCES and EAGAIN are the two errors that mean another process holds a conflicting lock;
    // after any other the file is neither deleted nor read.
    if (errno != EACCES && errno != EAGAIN) continue;
    bool read = false;
    // Record locks are advisory, so the locked file can still be read. A record caught half
    // written fails the strict reader, and its peer is left out until the next walk.
    const std::string text = read_text_file(entry.path(), read);
    if (!read) continue;
    auto record = read_presence_record(text);
    if (!record || record->version != kPresenceVersion) continue;
    if (named_pid && name_pid != record->pid) continue;
    auto mailbox = base::hex_decode_array<32>(record->mailbox_id_hex);
    if (!mailbox) continue;
    // If two files name one mailbox, the later in directory order wins, and that order is
    // unspecified.
    peers.insert_or_assign(*mailbox, std::move(record->uds_path));
  }
  return peers;
}

bool FsRegistry::contains(const MeshMailboxId& mailbox_id) const { return scan().contains(mailbox_id); }

std::optional<std::string> FsRegistry::lookup(const MeshMailboxId& mailbox_id) const {
  PeerMap peers = scan();
  const auto found = peers.find(mailbox_id);
  if (found == peers.end()) return std::nullopt;
  // `peers` is this call's own copy, so moving out of it leaves the cache whole.
  return std::move(found->second);
}

std::size_t FsRegistry::peer_count() const { return scan().size(); }

}  // namespace tavrel::agent
