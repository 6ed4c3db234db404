/*
 * Checks the bit layout, ordering and text forms of version 4 and version 7 ids. The ordering
 * tests hand UuidV7Generator a clock they control, so that time stands still or steps back on
 * demand.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tavrel::base {
namespace {

// Reads the first six bytes as one big-endian 48-bit number, where version 7 keeps its Unix time
// in milliseconds.
std::uint64_t millis_of(const Uuid& id) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  return ms;
}

TEST(Uuid, VersionAndVariantBits) {
  for (int i = 0; i < 100; ++i) {
    const Uuid v7 = uuid_v7();
    const Uuid v4 = uuid_v4();
    EXPECT_EQ(v7.version(), 7u);
    EXPECT_EQ(v4.version(), 4u);
    EXPECT_EQ(v7.bytes[8] & 0xc0, 0x80);
    EXPECT_EQ(v4.bytes[8] & 0xc0, 0x80);
  }
}

TEST(Uuid, StrictlyIncreasingWithinOneMillisecondAcrossCounterRunOver) {
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  UuidV7Generator generator([&] { return now.load(); });
  Uuid previous = generator.next();
  // 10,000 ids in one millisecond overflow the 12-bit counter twice.
  for (int i = 1; i < 10'000; ++i) {
    const Uuid id = generator.next();
    ASSERT_LT(previous, id) << "at " << i;
    previous = id;
  }
  // The millisecond field was carried forward, never backwards.
  EXPECT_GE(millis_of(previous), 1'700'000'000'002u);
}

TEST(Uuid, ClockSteppedBackKeepsOrder) {
  std::uint64_t now = 1'700'000'000'500;
  UuidV7Generator generator([&] { return now; });
  const Uuid before = generator.next();
  now -= 10'000;
  const Uuid after = generator.next();
  EXPECT_LT(before, after);
  // With the clock ten seconds behind, the generator stays on the last millisecond it used and
  // orders the ids by the bits after it.
  EXPECT_EQ(millis_of(after), 1'700'000'000'500u);
  now += 20'000;
  // The clock now reads 500 - 10,000 + 20,000 = 10,500 past the base, ahead of the last id, so it
  // is followed again.
  EXPECT_EQ(millis_of(generator.next()), 1'700'000'010'500u);
}

TEST(Uuid, TextForms) {
  Uuid id;
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  EXPECT_EQ(id.to_string(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
  EXPECT_EQ(id.to_hex(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  EXPECT_EQ(uuid_v7().to_string().size(), 36u);
  EXPECT_EQ(uuid_v7().to_hex().size(), 32u);
}

}  // namespace
}  // namespace tavrel::base
