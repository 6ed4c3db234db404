/*
 * Turns each skill file change read from a channel into one push event, unless the same path was
 * announced less than 600 seconds before. The task loop owns the announcer and awaits it for one
 * change before it reads the next, so the map of last emit times needs no lock. For a change that
 * passes, the announcer stores the time, counts the tagged contacts through the database, builds
 * the event and logs it with the count that the push bus call returned.
 */
#include "zizaru/daemon/skill_autoshare_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <vector>

#include "agent/push/push_bus.hpp"
#include "agent/skills/autoshare_tag.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using agent::skills::SkillChange;
using agent::skills::SkillChangeKind;

constexpr std::string_view kAutoshareTarget = "tavrel_zizaru::daemon";
constexpr auto kWindow = std::chrono::seconds(600);

std::string_view change_text(SkillChangeKind kind) {
  switch (kind) {
    case SkillChangeKind::Created:
      return "create";
    case SkillChangeKind::Modified:
      return "modify";
    case SkillChangeKind::Removed:
      return "remove";
  }
  return "modify";
}

}  // namespace

// Takes the last component of the parent directory, so `/s/notes/SKILL.md` gives `notes`. A bare
// file name has an empty parent, and a file directly under the root has a parent with no file
// name, so both give "unknown".
std::string autoshare_skill_name(const std::filesystem::path& changed_file) {
  const auto name = changed_file.parent_path().filename();
  const std::string& text = name.native();
  if (text.empty() || text == "." || text == ".." || text == "/" || !base::is_valid_utf8(text)) return "unknown";
  return text;
}

// The count is best effort: a failed listing gives 0 and a contact whose tags cannot be read is
// passed over, so the event still goes out.
asio::awaitable<std::uint32_t> SkillAutoshareAnnouncer::count_targets() {
  auto contacts = co_await core_->contacts->list_contacts();
  if (!contacts) {
    base::log::warn(kAutoshareTarget, "FWD-SKILL-01: list_contacts failed while counting targets",
                    {{"error", contacts.error().display()}});
    co_return 0;
  }
  std::uint32_t count = 0;
  for (const auto& contact : *contacts) {
    // One short hold of the lock per contact, so a long count interleaves with other users.
    const std::vector<agent::SqlValue> id{contact.contact_id};
    // The job borrows `id`, which lives in this coroutine's frame until the await below has
    // finished.
    auto job = agent::sql::on_db_owned(core_->db, [&id](agent::Connection& c) {
      return c.query_value<std::optional<std::string>>("SELECT tags FROM contacts WHERE contact_id = ?1", id);
    });
    auto tags = co_await std::move(job);
    if (tags && *tags && agent::skills::holds_auto_share_tag(**tags)) ++count;
  }
  co_return count;
}

asio::awaitable<void> SkillAutoshareAnnouncer::handle(const SkillChange& change) {
  const std::string skill = autoshare_skill_name(change.path);
  const std::string path = base::to_utf8_lossy(change.path.native());
  const base::SteadyTime now = core_->clock->steady_now();
  // The test is strict: a repeat 599 seconds after the last emit is held back, one at 600 passes.
  // A held-back change leaves the stored time as it is, so a file that keeps changing is still
  // announced again once the window has run out.
  if (const auto last = last_emit_.find(path); last != last_emit_.end() && now - last->second < kWindow) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count();
    base::log::debug(kAutoshareTarget, "FWD-SKILL-01: rate-limit suppressed (< 600s since last emit)",
                     {{"skill", skill}, {"elapsed_s", static_cast<std::int64_t>(elapsed)}});
    co_return;
  }
  last_emit_[path] = now;
  const std::uint32_t targets = co_await count_targets();
  agent::PushBusEvent event;
  event.kind = agent::SkillAutoshareDetected{skill, path, std::string(change_text(change.kind)), targets};
  event.timestamp_ms = static_cast<std::int64_t>(base::unix_millis(core_->clock->system_now()));
  const std::size_t subscribers = core_->push_bus ? agent::emit_push_event(*core_->push_bus, std::move(event)) : 0;
  base::log::info(kAutoshareTarget, "FWD-SKILL-01: autoshare detection emitted to push bus",
                  {{"skill", skill},
                   {"change", change_text(change.kind)},
                   {"targets", targets},
                   {"subscribers", static_cast<std::uint64_t>(subscribers)}});
}

asio::awaitable<void> skill_autoshare_watcher_task(std::shared_ptr<agent::AgentCore> core,
                                                   base::ChannelReceiver<SkillChange> changes,
                                                   base::CancellationToken shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  SkillAutoshareAnnouncer announcer(std::move(core));
  for (;;) {
    // Index 0 is the shutdown side because it stands first. The stop is looked at only here, so a
    // change already being handled is finished before the task ends.
    auto next = co_await (shutdown.cancelled() || changes.receive());
    if (next.index() == 0) {
      base::log::info(kAutoshareTarget, "FWD-SKILL-01 watcher task: cancelled");
      co_return;
    }
    auto& change = std::get<1>(next);
    if (!change) {
      base::log::info(kAutoshareTarget, "FWD-SKILL-01 watcher task: channel closed");
      co_return;
    }
    co_await announcer.handle(*change);
  }
}

}  // namespace tavrel::zizaru
