// The dry-run preview: header lines, every line listed, deletions of a changed run before its
// additions, and a line feed added where a line has none.

#include <string>

#include <gtest/gtest.h>

#include "zizaru/installers/config_diff.hpp"

namespace tavrel::zizaru::installers {
namespace {

TEST(ConfigDiff, PreviewTable) {
  struct Row {
    const char* name;
    const char* old_text;
    const char* new_text;
    const char* expected_body;
  };
  const Row rows[] = {
      {"new file", "", "a\nb\n", "+a\n+b\n"},
      {"identical", "a\nb\n", "a\nb\n", " a\n b\n"},
      {"both empty", "", "", ""},
      {"new text without final line feed", "a\n", "a\nb", " a\n+b\n"},
      {"only the final line feed changed", "a\nb", "a\nb\n", " a\n-b\n+b\n"},
      {"replaced run: minus lines first", "a\nx\ny\nz\n", "a\np\nq\nz\n", " a\n-x\n-y\n+p\n+q\n z\n"},
      {"CR and CRLF terminators are kept", "a\r\nb\rc", "a\r\nc", " a\r\n-b\r\n c\n"},
      {"added in the middle", "{\n}\n", "{\n  \"t\": 1\n}\n", " {\n+  \"t\": 1\n }\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(render_config_diff(row.old_text, row.new_text, "/h/.claude.json"),
              std::string("--- /h/.claude.json\n+++ (proposed)\n") + row.expected_body);
  }
}

TEST(ConfigDiff, LinesSplitOnEachTerminator) {
  EXPECT_EQ(split_config_lines("a\r\nb\rc\n\nd"), (std::vector<std::string>{"a\r\n", "b\r", "c\n", "\n", "d"}));
  EXPECT_TRUE(split_config_lines("").empty());
}

}  // namespace
}  // namespace tavrel::zizaru::installers
