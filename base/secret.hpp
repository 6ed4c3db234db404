#pragma once
// Storage for key material that is wiped when it goes away. None of the types can be copied: a copy
// of a secret is a second place that must be wiped, so copies are made explicitly or not at all.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::base {

inline void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }
inline void wipe(std::span<char> text) { sodium_memzero(text.data(), text.size()); }

// Wipes a buffer that something else owns when the scope ends, whichever way it ends: the plain
// copies (decoded, opened, serialised) that a secret passes through on its way.
template <class Buffer>
class WipeOnExit {
 public:
  explicit WipeOnExit(Buffer& buffer) : buffer_(buffer) {}
  ~WipeOnExit() { wipe(buffer_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Buffer& buffer_;
};

// Text that may hold a secret (a token, a request that carries one), in ordinary memory rather than
// locked pages: those cost a TLB flush on every thread at each allocation, many times what a
// short-lived text costs. Wiped when it goes away; growing wipes the old storage, so that no copy
// is left behind in freed memory.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  ~WipedText() { wipe(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

  std::string_view view() const { return text_; }
  char* data() { return text_.data(); }
  std::size_t size() const { return text_.size(); }

  // Room for `capacity` bytes, so that appending up to it never reallocates.
  void reserve(std::size_t capacity) {
    if (capacity <= text_.capacity()) return;
    std::string larger;
    larger.reserve(capacity);
    larger.append(text_);
    wipe(text_);
    text_.swap(larger);
  }
  void append(std::string_view bytes) {
    const std::size_t needed = text_.size() + bytes.size();
    if (needed > text_.capacity()) reserve(std::max(2 * text_.capacity(), needed));
    text_.append(bytes);
  }
  // Keeps the first `size` bytes; bytes added are zero.
  void resize(std::size_t size) {
    if (size < text_.size()) wipe(std::span<char>(text_).subspan(size));
    reserve(size);
    text_.resize(size, '\0');
  }

 private:
  std::string text_;
};

// Fixed-size secret held inline (on the stack or in the owning object), zeroed on destruction
// and on move-from.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> source) { std::copy(source.begin(), source.end(), bytes_.begin()); }
  ~SecretArray() { wipe(bytes_); }

  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe(other.bytes_);
    }
    return *this;
  }

  static constexpr std::size_t size() { return N; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  bool is_zero() const { return sodium_is_zero(bytes_.data(), N) == 1; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Heap secret in guarded, locked pages (sodium_malloc); wiped and freed on destruction. A failed
// mlock is not an error: sodium_malloc still returns usable memory.
class LockedSecret {
 public:
  LockedSecret() = default;
  explicit LockedSecret(std::size_t size) : size_(size) {
    if (size == 0) return;
    data_ = static_cast<std::uint8_t*>(sodium_malloc(size));
    if (data_ == nullptr) throw std::bad_alloc();
    sodium_memzero(data_, size);
  }
  explicit LockedSecret(std::span<const std::uint8_t> source) : LockedSecret(source.size()) {
    if (!source.empty()) std::copy(source.begin(), source.end(), data_);
  }
  ~LockedSecret() { reset(); }

  LockedSecret(const LockedSecret&) = delete;
  LockedSecret& operator=(const LockedSecret&) = delete;
  LockedSecret(LockedSecret&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LockedSecret& operator=(LockedSecret&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

 private:
  void reset() {
    if (data_ != nullptr) sodium_free(data_);  // sodium_free wipes before freeing
    data_ = nullptr;
    size_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavrel::base
