#include "base/expected.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base {
namespace {

// A copied or moved failure must stay a failure, also when the value type is bool (which an
// Expected converts to through its explicit operator bool).
TEST(Expected, CopiesAndMovesKeepTheError) {
  Expected<bool, std::string> failed = unexpected(std::string("disk full"));
  Expected<bool, std::string> copy = failed;
  Expected<bool, std::string> moved = std::move(failed);
  for (const auto* e : {&copy, &moved}) {
    ASSERT_FALSE(e->has_value());
    EXPECT_EQ(e->error(), "disk full");
  }
  Expected<bool, std::string> no = false;
  ASSERT_TRUE(no.has_value());
  EXPECT_FALSE(*no);
}

}  // namespace
}  // namespace tavrel::base
