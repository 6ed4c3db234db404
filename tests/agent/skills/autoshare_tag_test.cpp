// The auto-share tag rule that both the autoshare tools and the daemon's autoshare task count by.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/skills/autoshare_tag.hpp"

namespace autoshare_tag_test {
using tavrel::agent::skills::holds_auto_share_tag;

// The stored text must parse as a JSON list made up of strings, with one member equal to the tag
// byte for byte.
TEST(AutoshareTag, OnlyAListOfStringsHoldingExactlyTheTag) {
  struct Case {
    const char* name;
    std::optional<std::string> tags;
    bool holds;
  };
  // A single number beside the tag disqualifies the whole list, and a nested list is not searched.
  // Absent, empty or non-JSON text counts as not tagged and is not an error.
  const Case cases[] = {
      {"alone", R"(["auto-share"])", true},
      {"among others", R"(["friends","auto-share","work"])", true},
      {"never set", std::nullopt, false},
      {"empty text", "", false},
      {"empty list", "[]", false},
      {"other case", R"(["Auto-Share"])", false},
      {"padded", R"([" auto-share"])", false},
      {"bare word, not JSON", "auto-share", false},
      {"a string, not a list", R"("auto-share")", false},
      {"an object", R"({"auto-share":true})", false},
      {"a member that is not a string", R"(["auto-share",3])", false},
      {"nested", R"([["auto-share"]])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(holds_auto_share_tag(c.tags), c.holds) << c.name;
}

}  // namespace autoshare_tag_test
