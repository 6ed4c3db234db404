/*
 * Runs aux_file_matches_manifest against real files and checks which of three answers it gives.
 * Each table row builds a directory with its own manifest.json and install.sh, then asks about one
 * name. Yes and No need a usable manifest entry for that name and a readable file; the rows where
 * either is lacking expect Unknown.
 */
#include "agent/mcp/dispatcher/aux_integrity.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <string>

#include "tests/agent/mcp/dispatcher/probe_answer_print.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps "\n" as one byte, on which the expected digests depend. The stream is a
// temporary, so it is flushed and closed before the function returns.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// SHA-256 of "echo hi\n" and of no bytes at all, as sha256sum prints them.
constexpr const char* kScriptDigest = "ab08508fdf5ca4da5c4995987bc41c56c048aaa5eeb046417ae4049b7d40286e";
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The cast to unsigned char matters because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Entries are pasted in as raw JSON, which lets a row pass malformed ones such as a bare 5.
std::string manifest_of(const std::string& entries) { return R"({"version":"1.2.3","aux_files":[)" + entries + "]}"; }

// Nothing is escaped, so neither argument may hold a quote or a backslash.
std::string entry(const std::string& path, const std::string& sha256) {
  return R"({"path":")" + path + R"(","sha256":")" + sha256 + R"("})";
}

TEST(AuxFileIntegrity, ManifestTable) {
  // Has the full 64 digits, so a mismatch comes from the value and not from the length.
  const std::string wrong(64, '0');
  struct Case {
    const char* name;
    std::optional<std::string> manifest;
    // Only the name looked up in the manifest; the file handed over is always install.sh, so
    // "Install.sh" tests the name comparison on any file system.
    std::string asked;
    std::optional<std::string> file;  // content of install.sh; a directory when "<dir>"
    ProbeAnswer expected;
  };
  const std::string digest = kScriptDigest;
  // With duplicates the first entry of the name decides: a wrong digest before the right one gives
  // No, and the number 7 before it gives Unknown.
  const Case cases[] = {
      {"a match", manifest_of(entry("install.sh", digest)), "install.sh", "echo hi\n", ProbeAnswer::Yes},
      {"an upper-case digest", manifest_of(entry("install.sh", upper(digest))), "install.sh", "echo hi\n",
       ProbeAnswer::Yes},
      {"a changed file", manifest_of(entry("install.sh", digest)), "install.sh", "echo hi!\n", ProbeAnswer::No},
      {"a digest of another length", manifest_of(entry("install.sh", digest.substr(0, 63))), "install.sh",
       "echo hi\n", ProbeAnswer::No},
      {"the first entry wins though wrong",
       manifest_of(entry("install.sh", wrong) + "," + entry("install.sh", digest)), "install.sh", "echo hi\n",
       ProbeAnswer::No},
      {"the first entry wins when right",
       manifest_of(entry("install.sh", digest) + "," + entry("install.sh", wrong)), "install.sh", "echo hi\n",
       ProbeAnswer::Yes},
      {"a first entry without a digest text",
       manifest_of(R"({"path":"install.sh","sha256":7},)" + entry("install.sh", digest)), "install.sh",
       "echo hi\n", ProbeAnswer::Unknown},
      {"other entries are skipped",
       manifest_of(R"(5,{"path":1,"sha256":"00"},{"sha256":"00"},)" + entry("install.sh", digest)), "install.sh",
       "echo hi\n", ProbeAnswer::Yes},
      {"names compare exactly", manifest_of(entry("install.sh", digest)), "Install.sh", "echo hi\n",
       ProbeAnswer::Unknown},
      {"a name no entry lists", manifest_of(entry("install.ps1", digest)), "install.sh", "echo hi\n",
       ProbeAnswer::Unknown},
      {"the empty file", manifest_of(entry("install.sh", kEmptyDigest)), "install.sh", "", ProbeAnswer::Yes},
      {"a missing file", manifest_of(entry("install.sh", digest)), "install.sh", std::nullopt,
       ProbeAnswer::Unknown},
      {"a directory in place of the file", manifest_of(entry("install.sh", digest)), "install.sh", "<dir>",
       ProbeAnswer::Unknown},
      {"no manifest", std::nullopt, "install.sh", "echo hi\n", ProbeAnswer::Unknown},
      {"a manifest that is no JSON", "aux_files: []", "install.sh", "echo hi\n", ProbeAnswer::Unknown},
      {"aux_files not an array", R"({"aux_files":{"install.sh":")" + digest + "\"}}", "install.sh", "echo hi\n",
       ProbeAnswer::Unknown},
      {"a manifest that is an array", "[" + entry("install.sh", digest) + "]", "install.sh", "echo hi\n",
       ProbeAnswer::Unknown},
  };
  for (const Case& c : cases) {
    // A fresh directory for each row, or the missing-file row would find the install.sh of the row
    // before.
    test::TempDir dir;
    if (c.manifest) write_file(dir / "manifest.json", *c.manifest);
    // An empty optional equals no text, so a missing file passes both branches and nothing is
    // created, while "" still writes an empty file.
    if (c.file == "<dir>") {
      fs::create_directories(dir / "install.sh");
    } else if (c.file) {
      write_file(dir / "install.sh", *c.file);
    }
    EXPECT_EQ(aux_file_matches_manifest(dir.path(), c.asked, dir / "install.sh"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
