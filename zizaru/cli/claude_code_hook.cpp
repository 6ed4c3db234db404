#include "zizaru/cli/claude_code_hook.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "agent/agent_core.hpp"
#include "agent/core/data_dir.hpp"
#include "agent/skills/package.hpp"
#include "base/log/log.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "zizaru/config/keystore_creation.hpp"

namespace tavrel::zizaru {
namespace fs = std::filesystem;
namespace ha = agent::host_adapters;
using ha::ClaudeCodeInboxEntry;

namespace {

constexpr std::int64_t kHookExpiryMs = 604'800'000;  // 7 days: older entries are dropped

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

bool hook_expired(const ClaudeCodeInboxEntry& entry, std::int64_t now_ms) {
  return saturating_sub(now_ms, entry.written_at_ms) > kHookExpiryMs;
}

std::string hook_errno_text() { return agent::skills::os_error_text({errno, std::generic_category()}); }

// The inbox's lines, "\r" before a line feed dropped; a line that is not UTF-8 is an error.
base::Expected<std::vector<std::string>, std::string> read_inbox_lines(const fs::path& inbox) {
  base::UniqueFd fd(::open(inbox.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::unexpected(hook_errno_text());
  std::string text;
  std::array<char, 8192> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(hook_errno_text());
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::is_valid_utf8(line)) return base::unexpected(std::string("stream did not contain valid UTF-8"));
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool hook_blank(std::string_view line) { return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace claude_code_hook_detail {

struct FirstReading {
  std::vector<ClaudeCodeInboxEntry> kept;
  std::uint64_t expired = 0;
  std::uint64_t malformed = 0;
};

}  // namespace claude_code_hook_detail

namespace {

using claude_code_hook_detail::FirstReading;

base::Expected<FirstReading, std::string> first_reading(const fs::path& inbox, std::int64_t now_ms,
                                                         std::chrono::milliseconds lock_wait) {
  auto lock = ha::lock_inbox(inbox, lock_wait);
  if (!lock) return base::unexpected(std::move(lock).error());
  auto lines = read_inbox_lines(inbox);
  ha::unlock_inbox(std::move(*lock));
  if (!lines) return base::unexpected(std::move(lines).error());
  FirstReading reading;
  for (const auto& line : *lines) {
    if (hook_blank(line)) continue;
    auto entry = ha::deserialize_inbox_entry(line);
    if (!entry) {
      ++reading.malformed;
    } else if (hook_expired(*entry, now_ms)) {
      ++reading.expired;
    } else {
      reading.kept.push_back(std::move(*entry));
    }
  }
  return reading;
}

// Marks every id read; false when any step failed (each failure already reported).
boost::asio::awaitable<bool> mark_ids_read(const std::vector<std::string>& ids, std::ostream& err) {
  const fs::path data_dir = agent::resolve_data_dir();
  const fs::path db_path = data_dir / "agent.db";
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0) {
    base::log::debug("tavrel_zizaru", "Tavrel Claude Code hook skipped mark-read because DB is missing",
                     {{"path", db_path.string()}});
    co_return false;
  }
  auto keystore = create_keystore(data_dir, false);
  if (!keystore) {
    err << "warning: Tavrel Claude Code hook could not open keystore: " << keystore.error() << "\n";
    co_return false;
  }
  auto core = agent::AgentCore::open(db_path, *keystore, false);
  if (!core) {
    err << "warning: Tavrel Claude Code hook could not open AgentCore: " << core.error().display() << "\n";
    co_return false;
  }
  // One trip to the database's pool for the whole list: a thousand unread messages would otherwise
  // wait on a thread hand-over each, and on a busy machine every hand-over waits for a processor.
  auto marking = (*core)->messaging->mark_read_each(ids);
  const auto outcomes = co_await std::move(marking);
  bool all_marked = true;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!outcomes[i]) {
      err << "warning: Tavrel Claude Code hook could not mark message " << ids[i]
          << " read: " << outcomes[i].error().display() << "\n";
      all_marked = false;
    }
  }
  co_return all_marked;
}

base::Expected<void, std::string> write_rewrite_file(const fs::path& rewrite,
                                                     const std::vector<ClaudeCodeInboxEntry>& entries) {
  base::UniqueFd fd(::open(rewrite.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::unexpected(hook_errno_text());
  (void)ha::restrict_to_owner(rewrite);
  for (const auto& entry : entries) {
    if (auto written = ha::write_inbox_entry(fd.get(), entry); !written) return written;
    if (::write(fd.get(), "\n", 1) != 1) return base::unexpected(hook_errno_text());
  }
  if (::fsync(fd.get()) != 0) return base::unexpected(hook_errno_text());
  return {};
}

base::Expected<void, std::string> clear_inbox(const fs::path& inbox, const std::set<std::string>& marked,
                                              std::int64_t now_ms, std::chrono::milliseconds lock_wait) {
  auto lock = ha::lock_inbox(inbox, lock_wait);
  if (!lock) return base::unexpected(std::move(lock).error());
  const auto done = [&]() -> base::Expected<void, std::string> {
    auto lines = read_inbox_lines(inbox);
    if (!lines) return base::unexpected(std::move(lines).error());
    std::vector<ClaudeCodeInboxEntry> kept;
    for (const auto& line : *lines) {
      if (hook_blank(line)) continue;
      auto entry = ha::deserialize_inbox_entry(line);
      if (entry && !hook_expired(*entry, now_ms) && !marked.contains(entry->message_id)) kept.push_back(std::move(*entry));
    }
    std::error_code ec;
    if (!inbox.parent_path().empty()) fs::create_directories(inbox.parent_path(), ec);
    if (ec) return base::unexpected(agent::skills::os_error_text(ec));
    const fs::path rewrite = ha::inbox_rewrite_path(inbox);
    if (auto written = write_rewrite_file(rewrite, kept); !written) return written;
    if (::rename(rewrite.c_str(), inbox.c_str()) != 0) return base::unexpected(hook_errno_text());
    (void)ha::restrict_to_owner(inbox);
    (void)ha::write_last_drain(inbox, now_ms);
    return {};
  }();
  ha::unlock_inbox(std::move(*lock));
  return done;
}

std::int64_t clock_millis(const base::Clock& clock) {
  const std::uint64_t ms = clock.unix_millis_now();
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                   : static_cast<std::int64_t>(ms);
}

}  // namespace

std::string hook_age_text(std::int64_t age_ms) {
  if (age_ms < 60'000) return "just now";
  const std::int64_t seconds = age_ms / 1000;
  if (age_ms < 3'600'000) return fmt::format("{}m ago", seconds / 60);
  if (age_ms < 86'400'000) return fmt::format("{}h ago", seconds / 3600);
  return fmt::format("{}d ago", seconds / 86400);
}

std::string hook_summary(const std::vector<ClaudeCodeInboxEntry>& kept, std::int64_t now_ms) {
  if (kept.empty()) return {};
  std::map<std::string, HookSenderGroup> by_hint;  // ascending byte order of the hints
  for (const auto& entry : kept) {
    auto& group = by_hint[entry.sender_hint];
    if (group.count == 0 || entry.created_at_ms > group.latest_created_ms) group.latest_created_ms = entry.created_at_ms;
    group.sender_hint = entry.sender_hint;
    ++group.count;
  }
  std::vector<HookSenderGroup> groups;
  for (auto& [hint, group] : by_hint) groups.push_back(std::move(group));
  std::stable_sort(groups.begin(), groups.end(), [](const HookSenderGroup& a, const HookSenderGroup& b) {
    return a.latest_created_ms > b.latest_created_ms;
  });
  std::string text = "Tavrel unread:\n";
  for (const auto& group : groups) {
    text += fmt::format("- {}: {} unread {}, latest {}\n", group.sender_hint, group.count,
                        group.count == 1 ? "message" : "messages",
                        hook_age_text(saturating_sub(now_ms, group.latest_created_ms)));
  }
  return text;
}

boost::asio::awaitable<int> run_claude_code_hook(ClaudeCodeHookOptions options, std::ostream& out, std::ostream& err) {
  const fs::path inbox = options.jsonl ? *options.jsonl : ha::inbox_path();
  const std::int64_t now_ms = clock_millis(*options.clock);
  struct stat st {};
  FirstReading reading;
  if (::stat(inbox.c_str(), &st) == 0) {
    auto read = first_reading(inbox, now_ms, options.lock_wait);
    if (!read) {
      err << "warning: Tavrel Claude Code hook failed open while reading " << agent::skills::path_text(inbox) << ": "
          << read.error() << "\n";
      co_return 0;
    }
    reading = std::move(*read);
  }
  if (!reading.kept.empty()) out << hook_summary(reading.kept, now_ms) << std::flush;

  std::vector<std::string> ids;
  for (const auto& entry : reading.kept) ids.push_back(entry.message_id);
  bool marked = true;
  if (!ids.empty()) marked = co_await mark_ids_read(ids, err);
  if (marked && ::stat(inbox.c_str(), &st) == 0) {
    auto cleared = clear_inbox(inbox, std::set<std::string>(ids.begin(), ids.end()), now_ms, options.lock_wait);
    if (!cleared) {
      err << "warning: Tavrel Claude Code hook failed open while clearing " << agent::skills::path_text(inbox) << ": "
          << cleared.error() << "\n";
    }
  }
  if (reading.expired != 0 || reading.malformed != 0) {
    err << "warning: Tavrel Claude Code hook pruned " << reading.expired << " expired and " << reading.malformed
        << " malformed jsonl entries\n";
  }
  co_return 0;
}

}  // namespace tavrel::zizaru
