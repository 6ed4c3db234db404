// The hook as Claude Code runs it: the binary as a child, the summary alone on standard output and
// status 0, with the inbox left whole when there is no agent database to mark in.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_core.hpp"
#include "agent/storage/sql_rows.hpp"
#include "zizaru/config/keystore_creation.hpp"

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

// Four writer processes deliver 200 messages each while the hook drains 20 times against a real
// agent.db holding those messages: every id ends marked read or still in the inbox, never both and
// never twice.
TEST(ClaudeCodeHook, ConcurrentWritersLoseNothing) {
  test::TempDir home;
  const fs::path data = home / "d";
  const fs::path inbox = home / "in.jsonl";
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 200;
  const auto writer_prefix = [](int w) { return "w" + std::to_string(w); };
  {
    auto store = create_keystore(data, false);
    ASSERT_TRUE(store) << store.error();
    auto core = agent::AgentCore::open(data / "agent.db", *store, false);
    ASSERT_TRUE(core) << core.error().display();
    ASSERT_TRUE((*core)->db->execute("BEGIN"));
    for (int w = 0; w < kWriters; ++w) {
      for (int i = 0; i < kPerWriter; ++i) {
        ASSERT_TRUE((*core)->db->execute(
            "INSERT INTO messages (message_id, group_id, direction, content_type, status, created_at) "
            "VALUES (?1, 'g', 'incoming', 'Text', 'received', 1)",
            {writer_prefix(w) + "-" + std::to_string(i)}));
      }
    }
    ASSERT_TRUE((*core)->db->execute("COMMIT"));
  }
  std::vector<std::unique_ptr<testing::BackgroundChild>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<testing::BackgroundChild>(
        home.path() / ("writer" + std::to_string(w)),
        std::vector<std::string>{TAVREL_INBOX_WRITER, "deliver", inbox.string(), writer_prefix(w),
                                 std::to_string(kPerWriter)}));
  }
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "TAVREL_DATA_DIR=" + data.string()};
  for (int run = 0; run < 20; ++run) {
    const auto result = testing::run_child({TAVREL_ZIZARU_BINARY, "claude-code-hook", "--jsonl", inbox.string()},
                                           {.extra_env = env, .limit = std::chrono::seconds(60)});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err.find("warning:"), std::string::npos) << "run " << run << ": " << result.err;
    EXPECT_TRUE(result.out.empty() || result.out.starts_with("Tavrel unread:\n")) << result.out;
  }
  for (auto& writer : writers) ASSERT_EQ(writer->wait(std::chrono::seconds(60)), 0) << writer->err();

  std::map<std::string, int> in_file;
  std::istringstream lines(testing::read_file(inbox));
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find("\"message_id\":\"") + 14;
    ++in_file[line.substr(start, line.find('"', start) - start)];
  }
  auto store = create_keystore(data, false);
  auto core = agent::AgentCore::open(data / "agent.db", *store, false);
  ASSERT_TRUE(core);
  auto statuses = (*core)->db->with_connection([](agent::Connection& c) {
    return agent::sql::rows<std::string>(c, "SELECT message_id || ' ' || status FROM messages", {},
                                         [](const agent::Statement& st) { return st.get<std::string>(0); });
  });
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), static_cast<std::size_t>(kWriters * kPerWriter));
  int read_count = 0;
  for (const auto& row : *statuses) {
    const std::string id = row.substr(0, row.find(' '));
    const std::string status = row.substr(row.find(' ') + 1);
    const int copies = in_file.count(id) != 0 ? in_file[id] : 0;
    const bool read = status == "read";
    read_count += read ? 1 : 0;
    EXPECT_EQ(copies + (read ? 1 : 0), 1) << id << " status " << status << " in file " << copies;
  }
  EXPECT_GT(read_count, 0);
}

}  // namespace
}  // namespace tavrel::zizaru
