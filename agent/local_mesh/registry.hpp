#pragma once
// FsRegistry: the file-system peer registry of the local mesh. Every daemon of one user that
// serves the mesh announces itself with a presence file in a directory shared by all of that
// user's daemons, and keeps an exclusive POSIX record lock on it for as long as it lives. Readers
// walk the directory (at most once a minute: the walk is cached for 60 s), keep the live records
// and delete the files nobody holds locked.
//
// Thread-safe: the own record and the scan cache each sit behind a blocking mutex held only
// inside one operation; the scan holds its mutex for the whole walk. The walk is blocking
// file-system work on the calling task.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "agent/core/error.hpp"
#include "agent/transport/envelope_transport.hpp"
#include "base/env.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent {

using MeshMailboxId = std::array<std::uint8_t, 32>;

// Where the registry looks for its inputs. The defaults read the process; tests give their own.
struct FsRegistrySetup {
  base::EnvReader env = base::process_env_reader();
  std::uint32_t uid = 0;  // the real user id; see default_fs_registry_setup()
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  const base::Clock* clock = &base::system_clock();
  // Called between opening our presence file and locking it (tests provoke a scan's deletion there).
  std::function<void(const std::filesystem::path& presence_path)> after_presence_open;
};

// The process's environment, real user id and mount table, on the system clock.
FsRegistrySetup default_fs_registry_setup();

// $XDG_RUNTIME_DIR/tavrel-mesh-<uid> when XDG_RUNTIME_DIR is set (even empty), else /tmp/tavrel-mesh-<uid>.
std::filesystem::path mesh_registry_dir(const base::EnvReader& env, std::uint32_t uid);

// "<tag>-<pid>.presence", the tag being the first 8 bytes of SHA-256(pubkey ‖ "mesh_v1") in hex.
std::string presence_file_name(std::span<const std::uint8_t> pubkey, std::uint32_t pid);

class FsRegistry final : public PeerRegistry {
 public:
  // Creates the directory (0700, owned by the real user, on a local file system). Errors,
  // Messaging: "FsRegistry mkdir {} failed: {}", "FsRegistry stat {} failed: {}", "FsRegistry {}
  // is not a directory owned by uid {}", "FsRegistry chmod {} 0700 failed: {}", "FsRegistry statfs
  // path contains NUL byte: {} ({})", and the refusal of a network file system.
  static Result<std::shared_ptr<FsRegistry>> create(FsRegistrySetup setup = default_fs_registry_setup());

  // Deletes our presence file (best effort), then closes it, which releases the lock.
  ~FsRegistry() override;
  FsRegistry(const FsRegistry&) = delete;
  FsRegistry& operator=(const FsRegistry&) = delete;

  bool contains(const MeshMailboxId& mailbox_id) const override;
  std::optional<std::string> lookup(const MeshMailboxId& mailbox_id) const override;
  std::size_t peer_count() const override;
  // Writes our presence file and keeps it locked. Errors, Messaging: "FsRegistry presence open {}
  // failed: {}", "FsRegistry write-lock {} failed: {}" (also when the file was replaced under us
  // twice: "presence file replaced during publish"), "FsRegistry presence truncate {} failed: {}",
  // "FsRegistry presence write failed: {}". A failure leaves the own record as it was.
  Result<void> publish_self(std::span<const std::uint8_t> pubkey, const MeshMailboxId& mailbox_id,
                            const std::string& socket_path) override;

  const std::filesystem::path& dir() const { return dir_; }
  // Our presence file, once published.
  std::optional<std::filesystem::path> own_path() const;

 private:
  using PeerMap = std::map<MeshMailboxId, std::string>;
  struct OwnRecord {
    std::filesystem::path path;
    base::UniqueFd file;
  };
  struct ScanCache {
    PeerMap peers;
    base::SteadyTime built;
  };

  FsRegistry(std::filesystem::path dir, FsRegistrySetup setup) : dir_(std::move(dir)), setup_(std::move(setup)) {}

  PeerMap scan() const;
  PeerMap walk() const;
  Result<base::UniqueFd> open_and_lock(const std::filesystem::path& path) const;

  const std::filesystem::path dir_;
  const FsRegistrySetup setup_;
  mutable std::mutex own_mutex_;
  std::optional<OwnRecord> own_;  // guarded by own_mutex_
  mutable std::mutex cache_mutex_;
  mutable std::optional<ScanCache> cache_;  // guarded by cache_mutex_
};

}  // namespace tavrel::agent
