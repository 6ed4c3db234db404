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
      {"http://u:p@h:3128/path@x", "http://***@h:3128/path@x"},
      {"http://h/path@x", "http://h/path@x"},
      {"u:secret@", "***"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_url_userinfo(input), expected) << input;
}

}  // namespace
}  // namespace tavrel::base
