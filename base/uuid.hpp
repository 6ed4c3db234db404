#pragma once
// Row and message identifiers. Version 7 ids are time-ordered: 48-bit Unix milliseconds, a 12-bit
// counter, then random bits; within one process every id is greater than the one before, also when
// the wall clock steps back or the counter runs over. Version 4 ids are random.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace tavrel::base {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated lower-case text, 36 characters.
  std::string to_string() const;
  // 32 lower-case hex characters (the message-id form).
  std::string to_hex() const;
  unsigned version() const { return bytes[6] >> 4; }
  auto operator<=>(const Uuid&) const = default;
};

// Generates strictly increasing version 7 ids from a millisecond source. Thread-safe.
class UuidV7Generator {
 public:
  using MillisSource = std::function<std::uint64_t()>;
  explicit UuidV7Generator(MillisSource now_ms);
  Uuid next();

 private:
  MillisSource now_ms_;
  std::mutex mutex_;
  std::uint64_t last_ms_ = 0;  // guarded by mutex_
  std::uint16_t counter_ = 0;  // guarded by mutex_
};

// Process-wide generators on the system clock and the system random source.
Uuid uuid_v7();
Uuid uuid_v4();

}  // namespace tavrel::base
