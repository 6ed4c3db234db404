#pragma once
// The master-key store: 32 random bytes per data directory, kept on disk only sealed under a
// passphrase in `master_key.enc` (104 bytes: salt 32, nonce 24, sealed key 48).
//
// PassphraseKeyStore is thread-safe. It derives the file key (Argon2id, 256 MiB, 3 passes, 4 lanes)
// at most once per version of the key file: the first successful load or store keeps the master key
// in locked, wiped memory and later loads serve a copy while the file's device, inode, size and
// modification time are unchanged. Concurrent first loads wait on one mutex and reuse the result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent {

using MasterKey = base::SecretArray<32>;

inline constexpr std::size_t kKeyFileSize = 104;

// The key-swap lock while it is held (an exclusive flock on `master_key.enc.lock`); released when
// it goes. Empty for stores without files.
struct KeySwapLock {
  base::UniqueFd fd;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The 32-byte master key, or AgentError::KeyStore ("read: ...", "corrupt key file",
  // "argon2 hash: ...", "decryption failed (wrong passphrase?)", "corrupt master key").
  virtual Result<MasterKey> load_master_key() = 0;
  // Seals `key` into the key file, replacing any previous file atomically.
  virtual Result<void> store_master_key(std::span<const std::uint8_t, 32> key) = 0;
  // Zeroes and removes the key file; a missing file is success.
  virtual Result<void> delete_master_key() = 0;
  // Whether the key file's metadata can be read; never an error.
  virtual Result<bool> has_master_key() = 0;
  // Like store_master_key, but only when no key file exists: true when this call created it, false
  // when another writer's file was already there (that file is left untouched).
  virtual Result<bool> store_master_key_if_absent(std::span<const std::uint8_t, 32> key) = 0;

  // Replacing the master key in steps that survive a crash (a restore that re-keys the database):
  // the new key is staged beside the key file, committed over it once the database is re-keyed, or
  // discarded. The defaults suit stores that cannot stage: staging fails, nothing is staged.
  virtual Result<void> stage_master_key(std::span<const std::uint8_t, 32> key);
  virtual Result<void> commit_staged_master_key();
  virtual Result<void> discard_staged_master_key();
  // The staged key, or none when nothing is staged.
  virtual Result<std::optional<MasterKey>> load_staged_master_key();
  // Keeps a copy of the current key file as "<key file>.replaced-<unix secs>" (the first copy of a
  // second wins); nothing for stores without files.
  virtual Result<void> keep_replaced_key_copy(std::uint64_t unix_secs);
  // The key-swap lock: waits for it, or answers none when another process holds it.
  virtual Result<KeySwapLock> lock_key_swap();
  virtual Result<std::optional<KeySwapLock>> try_lock_key_swap();
};

// Argon2id v0x13, t=3, m=262144 KiB, p=4, 32-byte output; "argon2 hash: {}" on failure.
Result<MasterKey> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                        std::span<const std::uint8_t, 32> salt);

using PassphraseDeriver =
    std::function<Result<MasterKey>(std::span<const std::uint8_t>, std::span<const std::uint8_t, 32>)>;

class PassphraseKeyStore final : public KeyStore {
 public:
  // `deriver` is injectable so tests can count derivations.
  PassphraseKeyStore(std::filesystem::path key_file, std::span<const std::uint8_t> passphrase,
                     PassphraseDeriver deriver = derive_passphrase_key);
  ~PassphraseKeyStore() override = default;
  PassphraseKeyStore(const PassphraseKeyStore&) = delete;
  PassphraseKeyStore& operator=(const PassphraseKeyStore&) = delete;

  Result<MasterKey> load_master_key() override;
  Result<void> store_master_key(std::span<const std::uint8_t, 32> key) override;
  Result<void> delete_master_key() override;
  Result<bool> has_master_key() override;
  Result<bool> store_master_key_if_absent(std::span<const std::uint8_t, 32> key) override;
  // The staged key lives in "<key file>.pending" (0600), sealed like the key file.
  Result<void> stage_master_key(std::span<const std::uint8_t, 32> key) override;
  Result<void> commit_staged_master_key() override;
  Result<void> discard_staged_master_key() override;
  Result<std::optional<MasterKey>> load_staged_master_key() override;
  Result<void> keep_replaced_key_copy(std::uint64_t unix_secs) override;
  Result<KeySwapLock> lock_key_swap() override;
  Result<std::optional<KeySwapLock>> try_lock_key_swap() override;

  const std::filesystem::path& key_file() const { return key_file_; }
  std::filesystem::path pending_file() const;
  std::filesystem::path lock_file() const;

 private:
  struct Cached {
    base::LockedSecret key;
    FileIdentity identity;
  };

  Result<std::array<std::uint8_t, kKeyFileSize>> seal(std::span<const std::uint8_t, 32> key) const;
  // The master key inside a key file's bytes.
  Result<MasterKey> unseal(const std::vector<std::uint8_t>& bytes) const;
  Result<KeySwapLock> open_lock(int operation);
  void remember(std::span<const std::uint8_t, 32> key, const FileIdentity& identity);

  const std::filesystem::path key_file_;
  const base::LockedSecret passphrase_;
  const PassphraseDeriver deriver_;
  std::mutex mutex_;
  std::optional<Cached> cache_;  // guarded by mutex_
  std::optional<base::LockedSecret> staged_;  // the key this store staged; guarded by mutex_
};

}  // namespace tavrel::agent
