#pragma once
// ProvenPoints: the contact keys one inbound pipeline has already found to be valid Ed25519
// points. The check depends on the 32 bytes alone, yet costs nearly as much as the signature check
// after it, and the same few contacts send nearly every envelope. Only keys that passed are kept:
// a key that fails is checked again every time, and a stored key that changes is a new entry.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace tavrel::agent {

class ProvenPoints {
 public:
  bool is_valid_point(std::span<const std::uint8_t> key) {
    if (key.size() != kKeyBytes) return false;
    if (known(key)) return true;
    if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return false;
    remember(key);
    return true;
  }

 private:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::size_t kSlots = 32;
  using Key = std::array<std::uint8_t, kKeyBytes>;

  bool known(std::span<const std::uint8_t> key) {
    std::lock_guard lock(mutex_);
    return std::any_of(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(used_),
                       [&](const Key& k) { return std::equal(k.begin(), k.end(), key.begin()); });
  }
  // The oldest entry gives way once every slot is taken.
  void remember(std::span<const std::uint8_t> key) {
    std::lock_guard lock(mutex_);
    std::copy(key.begin(), key.end(), keys_[next_].begin());
    next_ = (next_ + 1) % kSlots;
    used_ = std::min(used_ + 1, kSlots);
  }

  std::mutex mutex_;
  std::array<Key, kSlots> keys_{};  // guarded by mutex_
  std::size_t used_ = 0;            // guarded by mutex_
  std::size_t next_ = 0;            // guarded by mutex_
};

}  // namespace tavrel::agent
