#pragma once
// The skill autoshare watcher: notices edits of skill definition files (SKILL.md and its language
// variants such as SKILL.zh-CN.md) under the watched skill roots and offers each one, debounced per
// file for 500 ms, to a bounded channel without ever waiting on it; the daemon's autoshare task
// reads the other end.
//
// inotify on a thread of its own: every directory below a root is watched, and a directory created
// or moved in later is watched at once. The thread is stopped through an eventfd when the watcher
// is destroyed, which also releases the channel's sending end.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/runtime/channel.hpp"
#include "base/time.hpp"

namespace tavrel::agent::skills {

inline constexpr std::string_view kAutoshareWatcherTarget = "tavrel_agent::skills::autoshare_watcher";

enum class SkillChangeKind : std::uint8_t { Created = 0, Modified = 1, Removed = 2 };

struct SkillChange {
  std::filesystem::path path;   // the definition file as the watcher saw it
  base::SystemTime observed_at;  // wall-clock time of forwarding
  SkillChangeKind kind = SkillChangeKind::Modified;
};

// Whether a file name is a skill definition: "SKILL.md", or at least 9 bytes beginning "SKILL."
// and ending ".md" (case-sensitive; skill.md and SKILL.md.bak are not), valid UTF-8.
bool is_skill_definition_name(std::string_view name);

// The watcher thread's handling of one notification: filtering, the per-path debounce (on the
// steady clock of `clock`), and the offer to the channel with its warning when that fails. Used
// only from one thread at a time.
class SkillChangeForwarder {
 public:
  SkillChangeForwarder(base::ChannelSender<SkillChange> sender, const base::Clock& clock);

  void on_change(const std::filesystem::path& path, SkillChangeKind kind);
  // Logs "skill autoshare watcher error" with `error`.
  void on_error(std::string_view error);

 private:
  base::ChannelSender<SkillChange> sender_;
  const base::Clock& clock_;
  std::map<std::string, base::SteadyTime> last_forwarded_;
};

class SkillWatcher {
 public:
  ~SkillWatcher();
  SkillWatcher(const SkillWatcher&) = delete;
  SkillWatcher& operator=(const SkillWatcher&) = delete;

  struct State;
  explicit SkillWatcher(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Starts watching `roots` (each recursively) and logs the spawn at info with the field `dirs`. A
// root that cannot be watched fails the start with `skill watcher watch("<root>"): <error>` (the
// root quoted, `"` and `\` escaped) and leaves nothing running. `clock` must outlive the watcher.
base::Expected<std::unique_ptr<SkillWatcher>, std::string> spawn_watcher(
    const std::vector<std::filesystem::path>& roots, base::ChannelSender<SkillChange> sender,
    const base::Clock& clock = base::system_clock());

}  // namespace tavrel::agent::skills
