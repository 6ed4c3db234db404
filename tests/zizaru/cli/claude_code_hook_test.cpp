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

#include "agent/host_adapters/claude_code_inbox.hpp"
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

}  // namespace
}  // namespace tavrel::zizaru
