/*
 * Keeps a current and a staged master key in two optional slots, both guarded by one mutex. A new
 * key is either written straight into the current slot, or staged first and then committed over it
 * or discarded. Staging leaves the current key loadable until the commit.
 */
#pragma once
// A KeyStore held in memory, for tests where only the key matters (no Argon2, no file).

#include <cstring>
#include <mutex>
#include <optional>

#include "agent/storage/keystore.hpp"

namespace tavrel::test {

class InMemoryKeyStore final : public agent::KeyStore {
 public:
  InMemoryKeyStore() = default;
  explicit InMemoryKeyStore(std::span<const std::uint8_t, 32> key) { key_.emplace(base::LockedSecret(key)); }

  agent::Result<agent::MasterKey> load_master_key() override {
    std::lock_guard lock(mutex_);
    if (!key_) return agent::fail(agent::AgentError::keystore("read: No such file or directory"));
    agent::MasterKey out;
    std::memcpy(out.data(), key_->data(), 32);
    return out;
  }
  agent::Result<void> store_master_key(std::span<const std::uint8_t, 32> key) override {
    std::lock_guard lock(mutex_);
    key_.emplace(base::LockedSecret(key));
    return {};
  }
  agent::Result<void> delete_master_key() override {
    std::lock_guard lock(mutex_);
    key_.reset();
    return {};
  }
  agent::Result<bool> has_master_key() override {
    std::lock_guard lock(mutex_);
    return key_.has_value();
  }
  // The check and the store share one lock, so no other caller can slip a key in between them;
  // false means the existing key was kept.
  agent::Result<bool> store_master_key_if_absent(std::span<const std::uint8_t, 32> key) override {
    std::lock_guard lock(mutex_);
    if (key_) return false;
    key_.emplace(base::LockedSecret(key));
    return true;
  }
  agent::Result<void> stage_master_key(std::span<const std::uint8_t, 32> key) override {
    std::lock_guard lock(mutex_);
    staged_.emplace(base::LockedSecret(key));
    return {};
  }
  agent::Result<void> commit_staged_master_key() override {
    std::lock_guard lock(mutex_);
    if (!staged_) return agent::fail(agent::AgentError::keystore("read: no staged master key"));
    key_ = std::move(staged_);
    // A moved-from optional still counts as engaged, so without this reset a second commit would
    // pass the check above and install a moved-from secret.
    staged_.reset();
    return {};
  }
  agent::Result<void> discard_staged_master_key() override {
    std::lock_guard lock(mutex_);
    staged_.reset();
    return {};
  }
  agent::Result<std::optional<agent::MasterKey>> load_staged_master_key() override {
    std::lock_guard lock(mutex_);
    // Nothing staged is a successful, empty result here, whereas load_master_key fails when its
    // slot is empty.
    if (!staged_) return std::optional<agent::MasterKey>{};
    agent::MasterKey out;
    std::memcpy(out.data(), staged_->data(), 32);
    return std::optional<agent::MasterKey>(std::move(out));
  }

 private:
  std::mutex mutex_;
  std::optional<base::LockedSecret> key_;
  std::optional<base::LockedSecret> staged_;
};

}  // namespace tavrel::test
