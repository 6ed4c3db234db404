#include "zizaru/config/profiles_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "agent/storage/secret_file.hpp"
#include "base/home_dir.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::zizaru {
namespace {

using base::os_error_text;
namespace fs = std::filesystem;

fs::path home_dir(const base::EnvReader& env) { return base::home_directory(env).value_or("."); }

// write() until every byte is out; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int flush_to_disk(int fd) {
#ifdef __APPLE__
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fsync(fd);
#endif
}

base::Expected<void, std::string> ensure_registry_dir(const fs::path& registry_path) {
  const fs::path parent = registry_path.parent_path();
  if (parent.empty()) return {};
  if (const std::error_code ec = agent::create_private_dir(parent); ec) {
    return base::unexpected(fmt::format("mkdir {}: {}", parent.string(), os_error_text(ec)));
  }
  return {};
}

fs::path sibling(const fs::path& registry_path, std::string_view suffix) {
  fs::path out = registry_path;
  out += std::string(suffix);
  return out;
}

// The exclusive flock on `profiles.json.lock` for one change; released and closed when it goes.
class RegistryLock {
 public:
  static base::Expected<RegistryLock, std::string> take(const fs::path& registry_path) {
    RegistryLock lock(sibling(registry_path, ".lock"));
    int err = lock.open();
    // The folder is made when the lock file has none to go in, and only then: a change in a folder
    // that exists, every change but the first, costs no extra call.
    if (err == ENOENT || err == ENOTDIR) {
      if (auto made = ensure_registry_dir(registry_path); !made) return base::unexpected(made.error());
      err = lock.open();
    }
    if (err != 0) {
      return base::unexpected(fmt::format("open registry lock {}: {}", lock.path_.string(), os_error_text(err)));
    }
    for (int attempt = 1; attempt <= 4; ++attempt) {
      if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
      err = errno;
      if (err != EWOULDBLOCK) {
        return base::unexpected(fmt::format("lock registry {} after {} attempt(s): {}", lock.path_.string(), attempt,
                                            os_error_text(err)));
      }
      if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // resumes after signals
    }
    // Another writer keeps it: wait as long as that takes, as every writer agreed to.
    while (::flock(lock.fd_.get(), LOCK_EX) != 0) {
      err = errno;
      if (err == EINTR) continue;
      return base::unexpected(fmt::format("lock registry {} after backoff: {}", lock.path_.string(), os_error_text(err)));
    }
    return lock;
  }

  RegistryLock(RegistryLock&&) = default;
  RegistryLock& operator=(RegistryLock&&) = default;
  ~RegistryLock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }

  // Releases and closes; "unlock registry {}: {}" when the release fails.
  base::Expected<void, std::string> release() {
    const int unlocked = ::flock(fd_.get(), LOCK_UN);
    const int err = errno;
    fd_.reset();
    if (unlocked != 0) {
      return base::unexpected(fmt::format("unlock registry {}: {}", path_.string(), os_error_text(err)));
    }
    return {};
  }

 private:
  explicit RegistryLock(fs::path path) : path_(std::move(path)) {}
  // Opens (or creates, 0600) the lock file; 0 or the failure's errno.
  int open() {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int err = errno;
    fd_ = base::UniqueFd(fd);
    return fd >= 0 ? 0 : err;
  }
  fs::path path_;
  base::UniqueFd fd_;
};

// write_registry once its folder is known to exist.
base::Expected<void, std::string> write_registry_in_place(const fs::path& path, const ProfileRegistry& registry);

// Runs `change` on the registry read under the lock and writes what it leaves. A release failure
// counts only when everything before it succeeded: the file is written by then, but the caller
// must hear that the lock may still be held.
template <class Change>
base::Expected<ProfileRegistry, std::string> change_registry(const fs::path& path, Change&& change) {
  auto lock = RegistryLock::take(path);
  if (!lock) return base::unexpected(lock.error());
  auto registry = read_registry_file(path);
  if (!registry) return registry;
  if (auto changed = change(*registry); !changed) return base::unexpected(changed.error());
  // The lock made the folder; the registry read back carries the one schema version written.
  if (auto written = write_registry_in_place(path, *registry); !written) return base::unexpected(written.error());
  if (auto released = lock->release(); !released) return base::unexpected(released.error());
  return registry;
}

}  // namespace

std::filesystem::path canonical_data_dir(const base::EnvReader& env) { return home_dir(env) / ".tavrel"; }

std::filesystem::path independent_data_dir(std::string_view profile_id, const base::EnvReader& env) {
  return canonical_data_dir(env) / "profiles" / std::string(profile_id);
}

base::Expected<ProfileRegistry, std::string> read_registry_file(const std::filesystem::path& path) {
  const auto failed = [&](int err) {
    return base::unexpected(fmt::format("read {}: {}", path.string(), os_error_text(err)));
  };
  // Not blocking, so that a FIFO in the registry's place is refused below instead of waiting for a
  // writer that never comes.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    // Nothing to stat (no file, or a path that cannot lead to one) is an empty registry; an
    // existing file that cannot be opened is an error. Asked only after a failed open, so a
    // change of the registry costs no extra call.
    const int err = errno;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return ProfileRegistry{};
    return failed(err);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return failed(errno);
  if (!S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) {
    return base::unexpected(fmt::format("read {}: not a regular file", path.string()));
  }
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);  // a directory in the registry's place says so here
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return parse_registry_text(content, path);
}

base::Expected<ProfileRegistry, std::string> load_registry() { return load_registry(base::process_env_reader()); }

base::Expected<ProfileRegistry, std::string> load_registry(const base::EnvReader& env) {
  return read_registry_file(canonical_data_dir(env) / "profiles.json");
}

base::Expected<void, std::string> write_registry(const std::filesystem::path& path, const ProfileRegistry& registry) {
  if (registry.schema_version != 1) {
    return base::unexpected(
        fmt::format("refusing to write unsupported registry schema_version {}", registry.schema_version));
  }
  if (auto made = ensure_registry_dir(path); !made) return made;
  return write_registry_in_place(path, registry);
}

namespace {

base::Expected<void, std::string> write_registry_in_place(const fs::path& path, const ProfileRegistry& registry) {
  auto text = render_registry(registry);
  if (!text) return base::unexpected(text.error());
  text->push_back('\n');

  const fs::path tmp = sibling(path, ".tmp");
  const auto fail = [&](std::string_view what, const fs::path& p, int err) {
    return base::unexpected(fmt::format("{} {}: {}", what, p.string(), os_error_text(err)));
  };
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail("write", tmp, errno);
  if (!write_all(fd.get(), *text)) return fail("write", tmp, errno);
  if (flush_to_disk(fd.get()) != 0) return fail("fsync", tmp, errno);
  if (fd.close() != 0) return fail("write", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::unexpected(fmt::format("rename {} -> {}: {}", tmp.string(), path.string(), os_error_text(errno)));
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
    (void)flush_to_disk(dir_fd.get());  // the new file is in place already; this only hastens it
  }
  return {};
}

}  // namespace

base::Expected<ProfileRegistry, std::string> register_profile(const std::filesystem::path& path, ProfileRecord record) {
  return change_registry(path, [&](ProfileRegistry& registry) -> base::Expected<void, std::string> {
    auto& list = registry.profiles;
    const auto same = std::find_if(list.begin(), list.end(),
                                   [&](const ProfileRecord& r) { return r.profile_id == record.profile_id; });
    const std::optional<HostKind> owner =
        same == list.end() ? std::nullopt : std::optional<HostKind>(same->host_kind);
    if (auto claim = check_host_kind_claim(record.profile_id, record.host_kind, owner); !claim) return claim;
    if (same == list.end()) {
      list.push_back(std::move(record));
    } else {
      record.created_at = same->created_at;
      *same = std::move(record);
    }
    return {};
  });
}

base::Expected<ProfileRegistry, std::string> register_profile(ProfileRecord record, const base::EnvReader& env) {
  return register_profile(canonical_data_dir(env) / "profiles.json", std::move(record));
}

base::Expected<ProfileRegistry, std::string> remove_profile(const std::filesystem::path& path,
                                                            std::string_view profile_id) {
  return change_registry(path, [&](ProfileRegistry& registry) -> base::Expected<void, std::string> {
    std::erase_if(registry.profiles, [&](const ProfileRecord& r) { return r.profile_id == profile_id; });
    return {};
  });
}

base::Expected<ProfileRegistry, std::string> remove_profile(std::string_view profile_id, const base::EnvReader& env) {
  return remove_profile(canonical_data_dir(env) / "profiles.json", profile_id);
}

}  // namespace tavrel::zizaru
