/*
 * Makes version 7 and version 4 ids and formats them as text. The millisecond and counter of a
 * version 7 id are taken under the generator's lock and the id is assembled outside it; uuid_v7
 * sends its callers through one shared generator, so their ids are ordered against each other.
 */
#include "base/uuid.hpp"

#include <sodium.h>

#include <ctime>

#include "base/hex.hpp"

namespace tavrel::base {
namespace {

constexpr std::uint16_t kCounterMax = 0x0fff;

std::uint64_t wall_clock_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // A time before 1970 would wrap to a huge unsigned value that last_ms_ then keeps, so it counts
  // as 0.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

}  // namespace

std::string Uuid::to_hex() const { return hex_encode(bytes); }

std::string Uuid::to_string() const {
  const std::string hex = to_hex();
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

UuidV7Generator::UuidV7Generator(MillisSource now_ms) : now_ms_(std::move(now_ms)) {}

Uuid UuidV7Generator::next() {
  Uuid id;
  randombytes_buf(id.bytes.data() + 8, 8);
  std::uint64_t ms;
  std::uint16_t counter;
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t now = now_ms_();
    if (now > last_ms_) {
      last_ms_ = now;
      counter_ = 0;
    } else if (counter_ < kCounterMax) {
      // Same millisecond, or the wall clock stepped back: keep counting from where we were.
      ++counter_;
    } else {
      // Counter exhausted: borrow the next millisecond so the order holds.
      ++last_ms_;
      // After counter 0xfff in millisecond 1000 comes 1001 with counter 0, so last_ms_ may run
      // ahead of the clock.
      counter_ = 0;
    }
    ms = last_ms_;
    counter = counter_;
  }
  // Most significant byte first, so comparing bytes compares times.
  for (int i = 0; i < 6; ++i) id.bytes[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  // The version fills the high nibble, the counter the rest: counter 0xabc gives 7a bc.
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(counter & 0xff);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3f));
  return id;
}

Uuid uuid_v7() {
  static UuidV7Generator generator(wall_clock_millis);
  return generator.next();
}

Uuid uuid_v4() {
  Uuid id;
  randombytes_buf(id.bytes.data(), id.bytes.size());
  id.bytes[6] = static_cast<std::uint8_t>(0x40 | (id.bytes[6] & 0x0f));
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (id.bytes[8] & 0x3f));
  return id;
}

}  // namespace tavrel::base
