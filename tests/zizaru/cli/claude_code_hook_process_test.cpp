// The hook as Claude Code runs it: the binary as a child, the summary alone on standard output and
// status 0, with the inbox left whole when there is no agent database to mark in.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;

std::string hookproc_line(const char* id, const char* hint, std::int64_t created, std::int64_t written) {
  return "{\"schema_version\":1,\"message_id\":\"" + std::string(id) + "\",\"sender_hint\":\"" + hint +
         "\",\"content_type\":\"new_message\",\"created_at_ms\":" + std::to_string(created) +
         ",\"written_at_ms\":" + std::to_string(written) + "}\n";
}

TEST(ClaudeCodeHook, BinaryPrintsTheSummaryAndKeepsLinesWithoutDatabase) {
  test::TempDir home;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path inbox = home / "in.jsonl";
  const std::string text = hookproc_line("a", "Alice", now - 120'000, now) + hookproc_line("b", "Bob", now - 60'000, now);
  std::ofstream(inbox) << text;
  const auto result = testing::run_child(
      {TAVREL_ZIZARU_BINARY, "claude-code-hook", "--jsonl", inbox.string()},
      {.extra_env = {"HOME=" + home.path().string(), "TAVREL_DATA_DIR=" + (home / "d").string()},
       .limit = std::chrono::seconds(30)});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Tavrel unread:\n- Bob: 1 unread message, latest 1m ago\n- Alice: 1 unread message, latest 2m ago\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing::read_file(inbox), text);
}

}  // namespace
}  // namespace tavrel::zizaru
