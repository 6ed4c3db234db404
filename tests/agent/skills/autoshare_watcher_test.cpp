// The autoshare watcher: the per-file debounce and the channel's back-pressure on a manual clock,
// and real inotify on temporary trees for kinds, names, nested directories and start failures.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/skills/autoshare_watcher.hpp"
#include "base/log/capture.hpp"
#include "base/time.hpp"
#include "tests/support/temp_dir.hpp"

namespace autoshare_watcher_test {
using namespace tavrel::agent::skills;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::base::ChannelReceiver;

// The next change, waiting at most `limit` of real time for the watcher thread.
std::optional<SkillChange> watcher_next(ChannelReceiver<SkillChange>& receiver,
                                        std::chrono::milliseconds limit = 5s) {
  // The deadline uses the real steady clock and not the manual one, because inotify events arrive
  // in real time. try_receive does not wait, hence the polling; a timeout comes back as nullopt.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto change = receiver.try_receive()) return change;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

void watcher_write(const fs::path& path, const std::string& text) {
  // Append mode creates a missing file and otherwise adds to it without truncating, so a second
  // call is a plain modification. The stream closes on return, which flushes the text.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class AutoshareWatcher : public ::testing::Test {
 protected:
  // These directories exist before any watcher starts, so tests can write into them without racing
  // the setup of a watch.
  void SetUp() override { fs::create_directories(root() / "demo" / "scripts"); }
  fs::path root() const { return dir_ / "canonical-skills"; }
  tavrel::test::TempDir dir_;
  // This clock stands still until a test advances it, so debounce windows do not depend on how
  // fast the machine is. As a fixture member it outlives the forwarders and watchers, which are
  // locals of the test bodies.
  tavrel::base::ManualClock clock_;
};

TEST_F(AutoshareWatcher, DefinitionNames) {
  // The name must begin with "SKILL." and end in ".md", case included. A part between them may be
  // empty, as in "SKILL..md", but must be valid UTF-8.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SKILL.md", true},      {"SKILL.en.md", true},  {"SKILL.zh-CN.md", true}, {"SKILL..md", true},
      {"SKILL.md.bak", false}, {"skill.md", false},    {"SKILL.MD", false},      {"SKILL.txt", false},
      {"README.md", false},    {"SKILL.\xff.md", false}, {"xSKILL.md", false},   {"SKILL.m", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_skill_definition_name(name), expected) << name;
}

TEST_F(AutoshareWatcher, DebouncePerPathOnTheSteadyClock) {
  auto& clock = clock_;
  auto [sender, receiver] = tavrel::base::bounded_channel<SkillChange>(64);
  SkillChangeForwarder forwarder(std::move(sender), clock);
  const fs::path skill = "/r/demo/SKILL.md";
  const fs::path variant = "/r/demo/SKILL.en.md";
  // Takes everything queued without waiting. That is enough here because on_change has already
  // sent or dropped the change when it returns.
  auto drain = [&receiver = receiver] {
    std::vector<SkillChange> out;
    while (auto c = receiver.try_receive()) out.push_back(std::move(*c));
    return out;
  };

  // Timeline in ms: skill is accepted at 0 and dropped at 100 and 399; variant is accepted at 100
  // because each path has its own window.
  forwarder.on_change(skill, SkillChangeKind::Modified);
  clock.advance(100ms);
  forwarder.on_change(skill, SkillChangeKind::Modified);
  forwarder.on_change(variant, SkillChangeKind::Created);  // its own window
  clock.advance(299ms);
  forwarder.on_change(skill, SkillChangeKind::Modified);
  auto first = drain();
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[0].path, skill);
  // The accepted change keeps the time of its own event, 399 ms ago; the dropped ones do not
  // refresh it.
  EXPECT_EQ(first[0].observed_at, clock.system_now() - 399ms);
  EXPECT_EQ(first[1].path, variant);
  EXPECT_EQ(first[1].kind, SkillChangeKind::Created);

  // The boundary is inclusive, and the window runs from the accepted change. If the drop at 399
  // restarted it, this change at 500 would be lost.
  clock.advance(101ms);  // exactly 500 ms after the accepted change
  forwarder.on_change(skill, SkillChangeKind::Modified);
  EXPECT_EQ(drain().size(), 1U);
  // Now 600, only 100 ms after the change accepted at 500, so this one is dropped.
  clock.advance(100ms);
  forwarder.on_change(skill, SkillChangeKind::Modified);
  EXPECT_TRUE(drain().empty());
  clock.advance(500ms);  // 600 ms after the last accepted one
  forwarder.on_change(skill, SkillChangeKind::Removed);
  auto last = drain();
  ASSERT_EQ(last.size(), 1U);
  EXPECT_EQ(last[0].kind, SkillChangeKind::Removed);

  // Names that are not definition files are filtered out by the forwarder itself, whatever the
  // clock says.
  forwarder.on_change("/r/demo/scripts/run.sh", SkillChangeKind::Modified);
  forwarder.on_change("/r/demo/skill.md", SkillChangeKind::Modified);
  forwarder.on_change("/r/demo/SKILL.md.bak", SkillChangeKind::Modified);
  EXPECT_TRUE(drain().empty());
}

TEST_F(AutoshareWatcher, AFullOrClosedChannelDropsWithAWarning) {
  tavrel::base::log::ScopedCapture capture("tavrel_agent=warn");
  auto channel = tavrel::base::bounded_channel<SkillChange>(64);
  // The receiver is held in an optional so that the test can destroy it later and thereby close
  // the channel.
  std::optional<ChannelReceiver<SkillChange>> receiver(std::move(channel.second));
  SkillChangeForwarder forwarder(std::move(channel.first), clock_);
  // 65 different paths keep the debounce out of play. The channel holds 64, so just the last one
  // is dropped, and on_change returns instead of blocking.
  for (int i = 0; i < 65; ++i) forwarder.on_change("/r/s" + std::to_string(i) + "/SKILL.md", SkillChangeKind::Modified);
  auto dropped = capture.events_with_message("skill autoshare: dropped change (channel full or closed)");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(dropped[0].field("error"), "no available capacity");
  EXPECT_EQ(dropped[0].target, kAutoshareWatcherTarget);

  capture.clear();
  // The 64 queued changes were not drained, yet the next error is "channel closed": closing takes
  // precedence over being full.
  receiver.reset();
  // A path not used before, since one seen already would be debounced on the still clock and never
  // reach the channel.
  forwarder.on_change("/r/late/SKILL.md", SkillChangeKind::Modified);
  dropped = capture.events_with_message("skill autoshare: dropped change (channel full or closed)");
  ASSERT_EQ(dropped.size(), 1U);
  EXPECT_EQ(dropped[0].field("error"), "channel closed");

  forwarder.on_error("boom");
  ASSERT_EQ(capture.events_with_message("skill autoshare watcher error").size(), 1U);
  EXPECT_EQ(capture.events_with_message("skill autoshare watcher error")[0].field("error"), "boom");
}

TEST_F(AutoshareWatcher, ReportsKindsOfDefinitionFilesOnly) {
  tavrel::base::log::ScopedCapture capture("tavrel_agent=info");
  auto [sender, receiver] = tavrel::base::bounded_channel<SkillChange>(64);
  auto watcher = spawn_watcher({root()}, std::move(sender), clock_);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  auto spawned = capture.events_with_message(
      "FWD-SKILL-01: skill autoshare watcher spawned (feature skill-autoshare); distribution trigger pending ADR-023");
  ASSERT_EQ(spawned.size(), 1U);
  EXPECT_NE(spawned[0].field("dirs").find(root().string()), std::string::npos);

  const fs::path skill = root() / "demo" / "SKILL.md";
  // These two writes come first, so the first change received would be one of them if they were
  // reported.
  watcher_write(root() / "demo" / "scripts" / "run.sh", "echo\n");  // not a definition file
  watcher_write(root() / "demo" / "skill.md", "x");
  watcher_write(skill, "# demo\n");  // create, then modify within the window
  auto created = watcher_next(receiver);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->path, skill);
  EXPECT_EQ(created->kind, SkillChangeKind::Created);

  // Each step first moves the clock past the window of the last accepted change; without that the
  // next event would be debounced and watcher_next would time out.
  clock_.advance(500ms);
  watcher_write(skill, "more\n");
  auto modified = watcher_next(receiver);
  ASSERT_TRUE(modified.has_value());
  EXPECT_EQ(modified->path, skill);
  EXPECT_EQ(modified->kind, SkillChangeKind::Modified);

  clock_.advance(500ms);
  fs::remove(skill);
  auto removed = watcher_next(receiver);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->kind, SkillChangeKind::Removed);

  // A directory made after the start is watched at once, nested ones included.
  fs::create_directories(root() / "later" / "deeper");
  const fs::path nested = root() / "later" / "deeper" / "SKILL.zh-CN.md";
  bool seen = false;
  // The watch on the new directory is added when its creation is read; retry the write until the
  // nested file is seen so that the test does not depend on that race.
  for (int attempt = 0; attempt < 20 && !seen; ++attempt) {
    // Lets every retry through the debounce, in case an earlier attempt was accepted but read too
    // late.
    clock_.advance(500ms);
    watcher_write(nested, "x");
    auto change = watcher_next(receiver, 250ms);
    seen = change && change->path == nested;
  }
  EXPECT_TRUE(seen);
  // Further events of the accepted write fall inside its window, so nothing may be left in the
  // channel.
  EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST_F(AutoshareWatcher, NestedDirectoriesPresentAtStartAreWatched) {
  // Made before the start, unlike the directories in the test above: here the initial scan must
  // descend to them, with no creation event to help.
  fs::create_directories(root() / "group" / "inner");
  auto [sender, receiver] = tavrel::base::bounded_channel<SkillChange>(64);
  auto watcher = spawn_watcher({root()}, std::move(sender), clock_);
  ASSERT_TRUE(watcher.has_value()) << watcher.error();
  watcher_write(root() / "group" / "inner" / "SKILL.md", "x");
  auto change = watcher_next(receiver);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(change->path, root() / "group" / "inner" / "SKILL.md");
}

TEST_F(AutoshareWatcher, AVanishedRootFailsTheStartAndDroppingStopsIt) {
  // A quote and a backslash in the name check the escaping in the error text: each of them gets a
  // backslash in front.
  const fs::path missing = dir_ / "gone \"quoted\\\"";
  auto [sender, receiver] = tavrel::base::bounded_channel<SkillChange>(64);
  // The sender is copied here because the second start needs it. One missing root fails the whole
  // start, although the first root exists.
  auto failed = spawn_watcher({root(), missing}, sender, clock_);
  ASSERT_FALSE(failed.has_value());
  const std::string escaped = (dir_ / "gone \\\"quoted\\\\\\\"").string();
  EXPECT_EQ(failed.error(), "skill watcher watch(\"" + escaped + "\"): No such file or directory (os error 2)");

  auto watcher = spawn_watcher({root()}, std::move(sender), clock_);
  ASSERT_TRUE(watcher.has_value());
  watcher->reset();
  // Both sending ends are gone: the failed start kept none, and the dropped watcher released its own.
  watcher_write(root() / "demo" / "SKILL.md", "x");
  // Gives a watcher thread that was still running time to report the write, so that the empty
  // channel means something.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(receiver.try_receive().has_value());
}

}  // namespace autoshare_watcher_test
