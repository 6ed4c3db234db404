/*
 * Runs redact_url_userinfo over a table of inputs and compares whole results: user information
 * becomes ***, input without '@' is unchanged, and an empty host or empty user information turns
 * the entire string into ***.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace tavrel::base {
namespace {

TEST(Url, RedactsUserInfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@h:3128", "http://***@h:3128"},
      {"http://u:p@ss@h:3128", "http://***@h:3128"},
      {"u:pw@h:3128", "***@h:3128"},
      {"http://h:3128", "http://h:3128"},
      // Everything before the last '@' is user information to whoever connects.
      {"http://u:p/w@h:1", "http://***@h:1"},
      {"u:pw-7f3a@ss@127.0.0.1:3128", "***@127.0.0.1:3128"},
      {"u:secret@", "***"},
      {"http://@h", "***"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_url_userinfo(input), expected) << input;
}

}  // namespace
}  // namespace tavrel::base
