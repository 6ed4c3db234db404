/*
 * Checks that a moved-from secret is left zeroed or empty, that wiping overwrites the whole
 * buffer, and that growable secret text keeps its content through resizing. Copying is ruled out
 * at compile time, so the two secret holders change hands by move alone. The wipe tests look at
 * buffers that are still alive, since memory already freed could not be read back.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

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

TEST(Secret, WipeOnExitWipesWhicheverWayTheScopeEnds) {
  for (const bool by_throw : {false, true}) {
    std::string text(40, 's');  // longer than a short string's inline room
    std::vector<std::uint8_t> bytes(40, 0xaa);
    // The buffers are declared outside the lambda and the guards inside it, so both buffers can
    // still be read after the guards' destructors have run.
    auto scope = [&] {
      const WipeOnExit wipe_text(text);
      const WipeOnExit wipe_bytes(bytes);
      if (by_throw) throw std::runtime_error("left early");
    };
    if (by_throw) {
      EXPECT_THROW(scope(), std::runtime_error);
    } else {
      scope();
    }
    EXPECT_EQ(text, std::string(40, '\0')) << by_throw;
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(40, 0)) << by_throw;
  }
}

TEST(Secret, WipedTextKeepsItsBytesWhenItGrowsAndShrinks) {
  const std::string tail(300, 'x');  // beyond any first allocation
  WipedText text;
  text.append("token");
  text.append(tail);
  EXPECT_EQ(text.view(), "token" + tail);
  // Growing from 305 bytes ("token" is 5, the tail 300) to 1000 keeps the old bytes and fills the
  // 695 new ones with zero.
  text.resize(1000);
  ASSERT_EQ(text.size(), 1000u);
  EXPECT_EQ(text.view().substr(0, 305), "token" + tail);
  EXPECT_EQ(text.view().find_first_not_of('\0', 305), std::string_view::npos);
  text.resize(3);
  EXPECT_EQ(text.view(), "tok");
  text.data()[0] = 'T';
  EXPECT_EQ(WipedText(std::string(text.view())).view(), "Tok");
}

}  // namespace
}  // namespace tavrel::base
