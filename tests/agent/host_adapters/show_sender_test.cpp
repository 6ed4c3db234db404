// Whether desktop notifications name the sender: the exact words that say yes, from the variable's
// value and through an environment reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/host_adapters/claude_desktop.hpp"

namespace tavrel::agent::host_adapters {
namespace show_sender_test {

// Each value is checked twice, directly through show_sender_from_value and through
// claude_desktop_show_sender with a fake environment, and both must agree with the table. Matching
// is exact: other capitals, surrounding spaces, invalid UTF-8, an empty value and an unset
// variable all mean no.
TEST(ShowSender, OnlyTheFiveExactWordsSayYes) {
  struct Case {
    std::optional<std::string> value;
    bool shown;
  };
  const Case cases[] = {
      {"1", true},      {"true", true},  {"TRUE", true},  {"yes", true},     {"YES", true},
      {"True", false},  {"Yes", false},  {" 1", false},   {"1 ", false},     {"on", false},
      {"0", false},     {"", false},     {std::nullopt, false},
      {std::string("ye\xffs"), false},   {std::string("\xff"), false},
  };
  for (const auto& c : cases) {
    const auto value = c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
    EXPECT_EQ(show_sender_from_value(value), c.shown) << (c.value ? "'" + *c.value + "'" : "unset");
    const base::EnvReader env = [&c](const char* name) -> std::optional<std::string> {
      // Any other variable answers "1", so a reader asking for the wrong name would say yes and
      // fail the rows that expect no.
      if (std::string_view(name) != "TAVREL_CLAUDE_DESKTOP_SHOW_SENDER") return std::string("1");
      return c.value;
    };
    EXPECT_EQ(claude_desktop_show_sender(env), c.shown) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

}  // namespace show_sender_test
}  // namespace tavrel::agent::host_adapters
