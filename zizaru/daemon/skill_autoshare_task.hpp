#pragma once
// The daemon's skill autoshare task: reads the autoshare watcher's changes, holds back repeats of
// one file within 600 seconds, counts the contacts tagged "auto-share" and announces each change
// that passes as SkillAutoshareDetected on the push bus. It shares nothing itself.
//
// One task on the daemon's runtime, handling one change at a time; the watcher reaches it only
// through the channel. It ends when `shutdown` fires or the channel ends.

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/skills/autoshare_watcher.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"

namespace tavrel::zizaru {

// The name announced for a change: the last component of the file's parent directory, or
// "unknown" when there is none that is a plain UTF-8 name.
std::string autoshare_skill_name(const std::filesystem::path& changed_file);

// The per-path rate limit and the announcement of one change, with its log lines. `core` must
// outlive it; it reads the core's clock (steady time for the window, wall time for the event).
class SkillAutoshareAnnouncer {
 public:
  explicit SkillAutoshareAnnouncer(std::shared_ptr<agent::AgentCore> core) : core_(std::move(core)) {}

  boost::asio::awaitable<void> handle(const agent::skills::SkillChange& change);

 private:
  boost::asio::awaitable<std::uint32_t> count_targets();

  std::shared_ptr<agent::AgentCore> core_;
  std::map<std::string, base::SteadyTime> last_emit_;
};

boost::asio::awaitable<void> skill_autoshare_watcher_task(std::shared_ptr<agent::AgentCore> core,
                                                          base::ChannelReceiver<agent::skills::SkillChange> changes,
                                                          base::CancellationToken shutdown);

}  // namespace tavrel::zizaru
