/*
 * Turns inotify events into debounced offers on a channel. spawn_watcher opens the descriptors,
 * registers the roots and what lies below them, and only then starts the thread, which blocks in
 * poll on the inotify and stop descriptors. Each event goes through handle, which either maintains
 * the directory map or passes a file path to the forwarder for filtering, debouncing and sending.
 * The map and the forwarder have no lock: the spawning thread fills the map before the thread
 * starts, and from then on the thread alone uses them.
 */
#include "agent/skills/autoshare_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "agent/skills/package.hpp"
#include "base/log/log.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::skills {

namespace fs = std::filesystem;

namespace {

constexpr auto kDebounce = std::chrono::milliseconds(500);
// IN_ONLYDIR makes adding a watch fail on anything but a directory, and IN_DONT_FOLLOW stops a
// link from being watched through its target.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW;

// The root as a quoted text: `"` and `\` escaped, so that the failure names it unambiguously.
std::string quoted(const fs::path& path) {
  std::string out = "\"";
  for (char c : path_text(path)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The order matters when several bits are set: creation wins over removal, and removal over
// modification. A mask with none of these bits gives nullopt, and handle then forwards nothing.
std::optional<SkillChangeKind> change_kind(std::uint32_t mask) {
  if ((mask & IN_CREATE) != 0) return SkillChangeKind::Created;
  if ((mask & IN_DELETE) != 0) return SkillChangeKind::Removed;
  if ((mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) != 0) return SkillChangeKind::Modified;
  return std::nullopt;
}

}  // namespace

bool is_skill_definition_name(std::string_view name) {
  if (!base::is_valid_utf8(name)) return false;
  if (name == "SKILL.md") return true;
  // Nine bytes is the shortest name in which "SKILL." and ".md" do not share their dot; the 8-byte
  // "SKILL.md" was accepted above.
  return name.size() >= 9 && name.starts_with("SKILL.") && name.ends_with(".md");
}

SkillChangeForwarder::SkillChangeForwarder(base::ChannelSender<SkillChange> sender, const base::Clock& clock)
    : sender_(std::move(sender)), clock_(clock) {}

void SkillChangeForwarder::on_change(const fs::path& path, SkillChangeKind kind) {
  if (!is_skill_definition_name(path.filename().native())) return;
  const base::SteadyTime now = clock_.steady_now();
  // The first change of a path is forwarded at once and opens its window. Suppressed changes do
  // not move the stored instant: with changes at 0, 300 and 600 ms, the first and last go out and
  // the middle one is dropped, not delayed.
  const auto [it, inserted] = last_forwarded_.try_emplace(path.native(), now);
  if (!inserted) {
    // A clock that reads earlier than the stored instant counts as inside the window.
    if (now < it->second || now - it->second < kDebounce) return;
    it->second = now;
  }
  // The instant is already stored here, so an offer that the channel refuses still opens the 500
  // ms window and is not retried.
  const auto status = sender_.try_send(SkillChange{path, clock_.system_now(), kind});
  if (status == base::SendStatus::kOk) return;
  base::log::warn(kAutoshareWatcherTarget, "skill autoshare: dropped change (channel full or closed)",
                  {{"error", status == base::SendStatus::kFull ? "no available capacity" : "channel closed"}});
}

void SkillChangeForwarder::on_error(std::string_view error) {
  base::log::warn(kAutoshareWatcherTarget, "skill autoshare watcher error", {{"error", error}});
}

struct SkillWatcher::State {
  State(base::UniqueFd inotify_fd, base::UniqueFd stop_fd, SkillChangeForwarder forwarder_in)
      : inotify(std::move(inotify_fd)), stop(std::move(stop_fd)), forwarder(std::move(forwarder_in)) {}

  base::UniqueFd inotify;
  base::UniqueFd stop;
  SkillChangeForwarder forwarder;
  std::unordered_map<int, fs::path> directories;  // watch descriptor -> directory; thread-confined after start
  std::thread thread;

  // Watches `dir` and every directory below it (links not followed). The first failure on `dir`
  // itself is returned; directories that vanish during the walk are skipped.
  std::error_code watch_tree(const fs::path& dir, std::uint32_t mask) {
    // The directory is watched before it is listed, so a subdirectory made in between turns up in
    // the listing, as an event, or both. Being seen twice does no harm, since inotify returns the
    // same descriptor for the same directory.
    if (auto ec = watch_one(dir, mask)) return ec;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      // The entry is watched before increment descends into it. The tests share ec with the loop,
      // but increment sets it again before the loop condition reads it.
      if (it->is_directory(ec) && !it->is_symlink(ec)) (void)watch_one(it->path(), kWatchMask);
    }
    return {};
  }

  std::error_code watch_one(const fs::path& dir, std::uint32_t mask) {
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), mask);
    if (wd < 0) return base::last_os_error();
    // Assignment, not insertion: a directory moved within the watched trees keeps its descriptor,
    // and walking it again replaces the old path with the new one.
    directories[wd] = dir;
    return {};
  }

  void run() {
    std::array<pollfd, 2> fds{pollfd{inotify.get(), POLLIN, 0}, pollfd{stop.get(), POLLIN, 0}};
    // Events are read in place through a cast, so the buffer needs the alignment of inotify_event.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        forwarder.on_error(os_error_text(base::last_os_error()));
        return;
      }
      // Stop is tested before the events, so a shutdown does not wait for those still queued.
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        forwarder.on_error(os_error_text(base::last_os_error()));
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        handle(*event);
        // Records vary in size: len counts the name with its NUL padding, and is 0 when there is
        // no name.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void handle(const inotify_event& event) {
    // This must come before the map lookup: an overflow event carries descriptor -1 and would be
    // silently discarded there.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      forwarder.on_error("event queue overflow: changes were lost");
      return;
    }
    // The kernel sends this once a watch is gone, for instance after its directory was deleted, so
    // the map entry goes too.
    if ((event.mask & IN_IGNORED) != 0) {
      directories.erase(event.wd);
      return;
    }
    const auto dir = directories.find(event.wd);
    // An event without a name concerns the watched directory itself, such as a change of its
    // attributes.
    if (dir == directories.end() || event.len == 0) return;
    const fs::path path = dir->second / std::string_view(event.name);
    if ((event.mask & IN_ISDIR) != 0) {
      if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) (void)watch_tree(path, kWatchMask);
      return;
    }
    if (const auto kind = change_kind(event.mask)) forwarder.on_change(path, *kind);
  }
};

SkillWatcher::SkillWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

SkillWatcher::~SkillWatcher() {
  if (!state_) return;
  // Writing to the eventfd makes it readable and wakes the poll; a write cut short by a signal is
  // repeated.
  const std::uint64_t one = 1;
  while (::write(state_->stop.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The join must finish before state_ is released, because the thread works through a plain
  // pointer to it.
  if (state_->thread.joinable()) state_->thread.join();
}

base::Expected<std::unique_ptr<SkillWatcher>, std::string> spawn_watcher(const std::vector<fs::path>& roots,
                                                                         base::ChannelSender<SkillChange> sender,
                                                                         const base::Clock& clock) {
  base::UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (inotify.get() < 0) return base::unexpected("skill watcher: " + os_error_text(base::last_os_error()));
  base::UniqueFd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return base::unexpected("skill watcher: " + os_error_text(base::last_os_error()));
  auto state = std::make_unique<SkillWatcher::State>(std::move(inotify), std::move(stop),
                                                     SkillChangeForwarder(std::move(sender), clock));
  std::vector<std::string> dirs;
  // No thread exists yet, so a failing root can simply return: destroying the state closes both
  // descriptors and with them the watches already added.
  for (const auto& root : roots) {
    // A root given as a link is followed; links below it are not.
    if (auto ec = state->watch_tree(root, kWatchMask & ~static_cast<std::uint32_t>(IN_DONT_FOLLOW))) {
      return base::unexpected("skill watcher watch(" + quoted(root) + "): " + os_error_text(ec));
    }
    dirs.push_back(path_text(root));
  }
  // The pointer stays valid when the unique_ptr is moved into the SkillWatcher, since the State
  // itself does not move.
  SkillWatcher::State* running = state.get();
  state->thread = std::thread([running] { running->run(); });
  base::log::info(kAutoshareWatcherTarget,
                  "FWD-SKILL-01: skill autoshare watcher spawned (feature skill-autoshare); distribution trigger "
                  "pending ADR-023",
                  {{"dirs", dirs}});
  return std::make_unique<SkillWatcher>(std::move(state));
}

}  // namespace tavrel::agent::skills
