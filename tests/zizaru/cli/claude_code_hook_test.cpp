// The prompt hook in process on real inbox files with a manual clock: the summary's order and age
// texts, the expiry boundary, pruning of malformed and expired lines with the drain marker, a line
// that is not UTF-8, and a lock held by another process past the wait limit.

#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/claude_code_inbox.hpp"
#include "agent/storage/sql_rows.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "base/runtime/runtime.hpp"
#include "base/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/claude_code_hook.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;
using agent::host_adapters::ClaudeCodeInboxEntry;

constexpr std::int64_t kHookNow = 1'780'000'000'000;

std::string hooktest_line(const std::string& id, const std::string& hint, std::int64_t created, std::int64_t written) {
  return agent::host_adapters::serialize_inbox_entry({1, id, hint, "new_message", created, written}) + "\n";
}

struct HookRun {
  std::string out;
  std::string err;
  int status = -1;
};

struct HookFixture {
  test::TempDir dir;
  fs::path inbox = dir / "in.jsonl";
  base::ManualClock clock{base::SystemTime{std::chrono::milliseconds{kHookNow}}};

  HookRun run(std::chrono::milliseconds lock_wait = std::chrono::milliseconds(5000)) {
    base::Runtime runtime(1);
    std::ostringstream out;
    std::ostringstream err;
    ClaudeCodeHookOptions options{inbox, lock_wait, &clock};
    HookRun result;
    result.status = runtime.block_on(run_claude_code_hook(options, out, err));
    result.out = out.str();
    result.err = err.str();
    runtime.shutdown(std::chrono::seconds(5));
    return result;
  }
  void write(const std::string& text) { std::ofstream(inbox, std::ios::binary) << text; }
};

TEST(ClaudeCodeHook, AgeTexts) {
  const std::pair<std::int64_t, const char*> rows[] = {
      {-5, "just now"},          {59'999, "just now"},    {60'000, "1m ago"},  {3'599'999, "59m ago"},
      {3'600'000, "1h ago"},     {86'399'999, "23h ago"}, {86'400'000, "1d ago"}, {9 * 86'400'000LL, "9d ago"},
  };
  for (const auto& [age, text] : rows) EXPECT_EQ(hook_age_text(age), text) << age;
}

TEST(ClaudeCodeHook, SummaryGroupsNewestFirstAndKeepsLinesWithoutDatabase) {
  HookFixture f;
  ::setenv("TAVREL_DATA_DIR", (f.dir / "data").c_str(), 1);
  const std::string text = hooktest_line("a1", "Alice", kHookNow - 2 * 60'000, kHookNow) +
                           hooktest_line("a2", "Alice", kHookNow - 5 * 60'000, kHookNow) +
                           hooktest_line("b1", "Bob", kHookNow - 60'000, kHookNow) +
                           hooktest_line("a3", "Alice", kHookNow - 9 * 60'000, kHookNow) +
                           hooktest_line("c1", "Carol", kHookNow + 50'000, kHookNow);  // from the future
  f.write(text);
  const auto run = f.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "Tavrel unread:\n- Carol: 1 unread message, latest just now\n- Bob: 1 unread message, latest 1m ago\n"
            "- Alice: 3 unread messages, latest 2m ago\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(testing::read_file(f.inbox), text);
  EXPECT_FALSE(fs::exists(agent::host_adapters::inbox_drain_marker_path(f.inbox)));
  ::unsetenv("TAVREL_DATA_DIR");
}

TEST(ClaudeCodeHook, ExpiryBoundaryAndPruning) {
  HookFixture f;
  f.write(hooktest_line("kept", "A", kHookNow - 604'800'000, kHookNow - 604'800'000) +
          hooktest_line("gone", "B", kHookNow - 604'800'001, kHookNow - 604'800'001) + "not json\n\n");
  ::setenv("TAVREL_DATA_DIR", (f.dir / "data").c_str(), 1);
  const auto shown = f.run();
  ::unsetenv("TAVREL_DATA_DIR");
  EXPECT_EQ(shown.out, "Tavrel unread:\n- A: 1 unread message, latest 7d ago\n");
  EXPECT_EQ(shown.err, "warning: Tavrel Claude Code hook pruned 1 expired and 1 malformed jsonl entries\n");

  f.write(hooktest_line("old", "B", 0, kHookNow - 604'800'001) + "{\"broken\":\n  \n");
  const auto pruned = f.run();
  EXPECT_EQ(pruned.out, "");
  EXPECT_EQ(pruned.err, "warning: Tavrel Claude Code hook pruned 1 expired and 1 malformed jsonl entries\n");
  EXPECT_EQ(testing::read_file(f.inbox), "");
  EXPECT_EQ(testing::read_file(agent::host_adapters::inbox_drain_marker_path(f.inbox)), std::to_string(kHookNow));
}

TEST(ClaudeCodeHook, NoInboxAndUnreadableLines) {
  HookFixture f;
  const auto nothing = f.run();
  EXPECT_EQ(nothing.out + nothing.err, "");
  EXPECT_FALSE(fs::exists(f.inbox));
  EXPECT_FALSE(fs::exists(agent::host_adapters::inbox_drain_marker_path(f.inbox)));

  const std::string bad = hooktest_line("x", "X", kHookNow, kHookNow) + "\xff\xfe\n";
  f.write(bad);
  const auto refused = f.run();
  EXPECT_EQ(refused.status, 0);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "warning: Tavrel Claude Code hook failed open while reading " + f.inbox.string() +
                             ": stream did not contain valid UTF-8\n");
  EXPECT_EQ(testing::read_file(f.inbox), bad);
}

TEST(ClaudeCodeHook, LockHeldByAnotherProcessPastTheLimit) {
  HookFixture f;
  const std::string text = hooktest_line("x", "X", kHookNow, kHookNow);
  f.write(text);
  const fs::path lock = agent::host_adapters::inbox_lock_path(f.inbox);
  // flock in a child holds the lock file's lock for the whole run.
  std::ofstream(lock) << "";
  testing::BackgroundChild holder(f.dir.path(), {"/usr/bin/flock", lock.string(), "sleep", "30"});
  ASSERT_TRUE(testing::eventually(
      [&] {
        base::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
        return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
      },
      std::chrono::seconds(5)));
  const auto run = f.run(std::chrono::milliseconds(200));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "warning: Tavrel Claude Code hook failed open while reading " + f.inbox.string() +
                         ": timed out waiting for the inbox lock\n");
  EXPECT_EQ(testing::read_file(f.inbox), text);
}

// A real agent.db holding incoming rows "a", "b" and "c"; `refuse_b` adds a trigger that aborts
// every update of "b".
void hooktest_make_database(const fs::path& data, bool refuse_b) {
  auto store = create_keystore(data, false);
  ASSERT_TRUE(store) << store.error();
  auto core = agent::AgentCore::open(data / "agent.db", *store, false);
  ASSERT_TRUE(core) << core.error().display();
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE((*core)->db->execute(
        "INSERT INTO messages (message_id, group_id, direction, content_type, status, created_at) "
        "VALUES (?1, 'g', 'incoming', 'Text', 'received', 1)",
        {std::string(id)}));
  }
  if (refuse_b) {
    ASSERT_TRUE((*core)->db->execute("CREATE TRIGGER hooktest_refuse_b BEFORE UPDATE ON messages "
                                     "WHEN OLD.message_id = 'b' BEGIN SELECT RAISE(ABORT, 'refused by test'); END"));
  }
}

std::string hooktest_statuses(const fs::path& data) {
  auto store = create_keystore(data, false);
  auto core = agent::AgentCore::open(data / "agent.db", *store, false);
  if (!core) return "<no core>";
  auto rows = (*core)->db->with_connection([](agent::Connection& c) {
    return agent::sql::rows<std::string>(c, "SELECT message_id || '=' || status FROM messages ORDER BY message_id", {},
                                         [](const agent::Statement& st) { return st.get<std::string>(0); });
  });
  if (!rows) return "<no rows>";
  std::string out;
  for (const auto& row : *rows) out += row + " ";
  return out;
}

TEST(ClaudeCodeHook, MarksReadInTheRealDatabaseAndKeepsLinesWhenOneFails) {
  HookFixture f;
  const fs::path data = f.dir / "data";
  hooktest_make_database(data, true);
  ::setenv("TAVREL_DATA_DIR", data.c_str(), 1);
  const std::string text = hooktest_line("a", "A", kHookNow, kHookNow) + hooktest_line("b", "B", kHookNow, kHookNow) +
                           hooktest_line("c", "C", kHookNow, kHookNow);
  f.write(text);
  const auto failing = f.run();
  EXPECT_EQ(failing.status, 0);
  EXPECT_NE(failing.out.find("Tavrel unread:\n"), std::string::npos);
  EXPECT_TRUE(failing.err.starts_with("warning: Tavrel Claude Code hook could not mark message b read: ")) << failing.err;
  EXPECT_EQ(std::count(failing.err.begin(), failing.err.end(), '\n'), 1);
  EXPECT_EQ(testing::read_file(f.inbox), text);
  EXPECT_FALSE(fs::exists(agent::host_adapters::inbox_drain_marker_path(f.inbox)));
  EXPECT_EQ(hooktest_statuses(data), "a=read b=received c=read ");

  fs::remove_all(data);
  hooktest_make_database(data, false);
  const auto marked = f.run();
  ::unsetenv("TAVREL_DATA_DIR");
  EXPECT_EQ(marked.err, "");
  EXPECT_EQ(testing::read_file(f.inbox), "");
  EXPECT_EQ(testing::read_file(agent::host_adapters::inbox_drain_marker_path(f.inbox)), std::to_string(kHookNow));
  EXPECT_EQ(hooktest_statuses(data), "a=read b=read c=read ");
}

}  // namespace
}  // namespace tavrel::zizaru
