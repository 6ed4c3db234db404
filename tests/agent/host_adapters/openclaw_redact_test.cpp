// The reset's passphrase removal from OpenClaw's file: only that member goes, the previous bytes
// land in the reset's backup folder and never beside the file, and a file without it is untouched.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/host_adapters/host_file.hpp"
#include "agent/host_adapters/openclaw_redact.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::host_adapters {
namespace {
namespace fs = std::filesystem;

// Each test writes an openclaw.json into a temporary directory, runs redact_openclaw_mcp_env on it
// with a backup folder, and reads the files back through this helper. The helper turns any read
// failure into a marker text, so a lost file shows up as a failed comparison. The redaction's
// result has three outcomes: an error, true when the passphrase was removed, and false when there
// was nothing to remove.
std::string redact_read(const fs::path& path) {
  auto text = read_host_file(path);
  return text ? *text : "<missing>";
}

TEST(OpenclawRedact, OnlyThePassphraseGoesAndTheOldBytesLandInTheFolder) {
  test::TempDir dir;
  const fs::path config = dir / "openclaw.json";
  const fs::path folder = dir / "backup";
  fs::create_directory(folder);
  // The passphrase stands between two other variables, so a wrongly dropped comma on either side
  // would show. The compact [1,2] and the missing final newline would reveal any reformatting of
  // the rest.
  const std::string before =
      "{\n  \"mcp\": {\n    \"servers\": {\n      \"tavrel\": {\n        \"env\": {\n          \"A\": \"1\",\n"
      "          \"TAVREL_MASTER_PASSPHRASE\": \"s3cret\",\n          \"B\": \"2\"\n        }\n      }\n    }\n  },\n"
      "  \"other\": [1,2]\n}";
  std::ofstream(config) << before;
  auto redacted = redact_openclaw_mcp_env(config, folder);
  ASSERT_TRUE(redacted) << redacted.error();
  EXPECT_TRUE(*redacted);
  EXPECT_EQ(redact_read(config),
            "{\n  \"mcp\": {\n    \"servers\": {\n      \"tavrel\": {\n        \"env\": {\n          \"A\": \"1\",\n"
            "          \"B\": \"2\"\n        }\n      }\n    }\n  },\n  \"other\": [1,2]\n}");
  EXPECT_EQ(redact_read(folder / "openclaw.json"), before);
  // A copy at this path would still contain the passphrase.
  EXPECT_FALSE(fs::exists(backup_path_for(config)));
}

TEST(OpenclawRedact, NothingToRemoveWritesNothingAndErrorsAreTheReaders) {
  struct Row {
    const char* text;
    const char* error;  // nothing: success without a write
  };
  // A container of an unexpected kind counts as nothing to remove; only text that does not parse
  // is an error.
  const Row rows[] = {
      {"{\"mcp\":{\"servers\":{\"tavrel\":{\"env\":{\"A\":\"1\"}}}}}", nullptr},
      {"{\"mcp\":{\"servers\":{\"tavrel\":{\"env\":[]}}}}", nullptr},
      {"{\"mcp\":[]}", nullptr},
      {"[1]", nullptr},
      {"{\"mcp\":", "EOF while parsing a value at line 1 column 7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    test::TempDir dir;
    const fs::path config = dir / "openclaw.json";
    std::ofstream(config) << row.text;
    // Comparing bytes alone would miss a rewrite with identical content, so the time stamp is
    // compared too.
    const auto mtime = fs::last_write_time(config);
    auto redacted = redact_openclaw_mcp_env(config, dir.path());
    if (row.error == nullptr) {
      ASSERT_TRUE(redacted) << redacted.error();
      EXPECT_FALSE(*redacted);
    } else {
      ASSERT_FALSE(redacted);
      EXPECT_EQ(redacted.error(), row.error);
    }
    EXPECT_EQ(redact_read(config), row.text);
    EXPECT_EQ(fs::last_write_time(config), mtime);
  }
  test::TempDir dir;
  auto missing = redact_openclaw_mcp_env(dir / "absent.json", dir.path());
  ASSERT_FALSE(missing);
  // Only the prefix is fixed, as the reason after it is not part of the expectation.
  EXPECT_TRUE(missing.error().starts_with("read " + (dir / "absent.json").string() + ": ")) << missing.error();
}

}  // namespace
}  // namespace tavrel::agent::host_adapters
