/*
 * Checks how the data directory is chosen from the process environment, an environment file, a
 * systemd unit file, the home directory and a value fixed once per process. The line parser is
 * tried on plain text first; then the resolver is called again and again while stronger sources
 * are added. The second test changes the real environment and sets values that cannot be set
 * twice, so its steps depend on their order.
 */
#include "zizaru/config/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "zizaru/config/process_once.hpp"

namespace tavrel::zizaru {
namespace {

TEST(DataDir, EnvironmentFileLineRules) {
  struct Case {
    const char* content;
    std::optional<std::string> expected;
  };
  // Empty values are skipped and the search goes on. Trimming comes before unquoting, so a quoted
  // space survives. Double quotes are stripped before single ones, so "'/both'" loses both pairs
  // but '"/kept"' only the outer.
  const Case cases[] = {
      {"# TAVREL_DATA_DIR=/commented\nTAVREL_DATA_DIR=\nTAVREL_DATA_DIR =/spaced\nTAVREL_DATA_DIR=\"/quoted\"\n",
       "/quoted"},
      {"tavrel_data_dir=/lower\n", std::nullopt},
      {"TAVREL_DATA_DIR=\"'/both'\"\n", "/both"},
      {"TAVREL_DATA_DIR='\"/kept\"'\n", "\"/kept\""},
      {"TAVREL_DATA_DIR=\"\"\nTAVREL_DATA_DIR=/next\r\n", "/next"},
      {"TAVREL_DATA_DIR=\" \"\n", " "},
      {"  TAVREL_DATA_DIR=  /trimmed  \n", "/trimmed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_assignment(c.content, "TAVREL_DATA_DIR="), c.expected) << c.content;
  }
  EXPECT_EQ(find_assignment("Environment=TAVREL_DATA_DIR=/unit\n", "Environment=TAVREL_DATA_DIR="),
            std::optional<std::string>("/unit"));
  // The prefix must match literally, so a quote before the variable name hides the assignment.
  EXPECT_EQ(find_assignment("Environment=\"TAVREL_DATA_DIR=/whole\"\n", "Environment=TAVREL_DATA_DIR="), std::nullopt);
}

TEST(DataDir, SourceOrder) {
  test::TempDir dir;
  const DataDirSources sources{dir / "zizaru.env", dir / "unit.service"};
  ::unsetenv("TAVREL_DATA_DIR");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  EXPECT_EQ(resolve_data_dir(sources), dir / "home/.tavrel");

  std::ofstream(dir / "unit.service") << "[Service]\nEnvironment=TAVREL_DATA_DIR=/from/unit\n";
  EXPECT_EQ(resolve_data_dir(sources), "/from/unit");
  std::ofstream(dir / "zizaru.env") << "TAVREL_DATA_DIR=/from/env-file\n";
  EXPECT_EQ(resolve_data_dir(sources), "/from/env-file");
  ::setenv("TAVREL_DATA_DIR", "", 1);
  EXPECT_EQ(resolve_data_dir(sources), "/from/env-file") << "an empty variable is ignored";
  ::setenv("TAVREL_DATA_DIR", "/from/variable", 1);
  EXPECT_EQ(resolve_data_dir(sources), "/from/variable");

  // From here on the process value beats every other source, so the checks of the weaker ones have
  // to come first.
  ASSERT_TRUE(set_process_data_dir("/from/profile").has_value());
  ::setenv("TAVREL_DATA_DIR", "/changed", 1);
  EXPECT_EQ(resolve_data_dir(sources), "/from/profile");
  auto again = set_process_data_dir("/other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "data_dir already initialized for this process");
  ASSERT_TRUE(set_keystore_policy(true).has_value());
  EXPECT_TRUE(keystore_independent_policy());
  EXPECT_EQ(set_keystore_policy(false).error(), "keystore policy already initialized for this process");
  ::unsetenv("TAVREL_DATA_DIR");
}

}  // namespace
}  // namespace tavrel::zizaru
