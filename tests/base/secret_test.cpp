#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace tavrel::base {
namespace {

static_assert(!std::is_copy_constructible_v<SecretArray<32>>);
static_assert(!std::is_copy_assignable_v<SecretArray<32>>);
static_assert(!std::is_copy_constructible_v<LockedSecret>);
static_assert(!std::is_copy_assignable_v<LockedSecret>);
static_assert(std::is_nothrow_move_constructible_v<SecretArray<32>>);
static_assert(std::is_nothrow_move_constructible_v<LockedSecret>);

TEST(Secret, MoveLeavesTheSourceEmpty) {
  SecretArray<4> a;
  a.span()[0] = 7;
  SecretArray<4> b(std::move(a));
  EXPECT_TRUE(a.is_zero());  // NOLINT(bugprone-use-after-move): the wipe is what is tested
  EXPECT_EQ(b.span()[0], 7);

  const std::uint8_t bytes[] = {1, 2, 3};
  LockedSecret l(bytes);
  LockedSecret m(std::move(l));
  EXPECT_TRUE(l.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(l.data(), nullptr);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.span()[2], 3);
}

TEST(Secret, WipeZeroes) {
  std::vector<std::uint8_t> buffer(64, 0xaa);
  wipe(buffer);
  for (auto b : buffer) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace tavrel::base
