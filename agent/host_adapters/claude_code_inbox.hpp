#pragma once
// The Claude Code inbox: a JSON-lines file in the user's Claude Code directory, one unread snapshot
// of an incoming message per line, which the daemon appends to and our prompt hook drains. Every
// writer and the hook serialise on an advisory lock of a sibling lock file (InboxLock).
//
// The file functions are synchronous (run them on the blocking pool); the entry's line form and
// the paths are pure. ClaudeCodeJsonlAdapter is the notification channel "claude_code_jsonl", safe
// from any thread: each delivery works on the file alone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/host_adapters/claude_code_probe.hpp"
#include "agent/notifications/channel.hpp"
#include "base/env.hpp"
#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::agent::host_adapters {

inline constexpr std::string_view kClaudeCodeLogTarget = "tavrel_agent::host_adapters::claude_code";

// Input-output failures carry their text: "{os text} (os error {n})", or a text of our own.
template <class T>
using IoResult = base::Expected<T, std::string>;

// The sibling of `inbox` whose extension (the text after the name's last dot, unless that dot
// starts the name) is replaced by `extension`, or gets it appended after a dot.
std::filesystem::path inbox_sibling(const std::filesystem::path& inbox, std::string_view extension);
inline std::filesystem::path inbox_lock_path(const std::filesystem::path& inbox) {
  return inbox_sibling(inbox, "jsonl.lock");
}
inline std::filesystem::path inbox_drain_marker_path(const std::filesystem::path& inbox) {
  return inbox_sibling(inbox, "jsonl.last-drain");
}
inline std::filesystem::path inbox_rewrite_path(const std::filesystem::path& inbox) {
  return inbox_sibling(inbox, "jsonl.tmp");
}

// TAVREL_CLAUDE_CODE_JSONL when set and not empty, else default_inbox_path of the same sources.
std::filesystem::path inbox_path(const ClaudeCodeProbeSources& sources);
// The same through `env`, the account's home read from the password database.
std::filesystem::path inbox_path(const base::EnvReader& env);
// The same for this process.
std::filesystem::path inbox_path();
// HOME (else the account's home, else ".") / .claude / tavrel-inbox.jsonl, for this process.
std::filesystem::path default_inbox_path();

// One inbox line.
struct ClaudeCodeInboxEntry {
  std::uint8_t schema_version = 1;
  std::string message_id;
  std::string sender_hint;
  std::string content_type = "new_message";
  std::int64_t created_at_ms = 0;
  std::int64_t written_at_ms = 0;
  bool operator==(const ClaudeCodeInboxEntry&) const = default;
};

// The entry as compact JSON, members in field order, non-ASCII as UTF-8 (invalid bytes as U+FFFD),
// without the line feed.
std::string serialize_inbox_entry(const ClaudeCodeInboxEntry& entry);
// The same line appended to `out`.
void append_inbox_entry(std::string& out, const ClaudeCodeInboxEntry& entry);
// One line, trimmed of white space: exactly one object holding the six members with their types
// (more members are ignored; a repeated one, or text after the object, is refused).
base::Expected<ClaudeCodeInboxEntry, std::string> deserialize_inbox_entry(std::string_view line);

// The display text of a sender: the name (else the sender id, else "Unknown sender") with its
// white space collapsed, at most 64 characters and "…".
std::string inbox_sender_hint(const PushParams& params);

// The held inbox lock. Dropping it releases the lock (unlock_inbox).
class InboxLock {
 public:
  InboxLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~InboxLock() { release(); }
  InboxLock(InboxLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  InboxLock& operator=(InboxLock&&) = delete;
  InboxLock(const InboxLock&) = delete;
  InboxLock& operator=(const InboxLock&) = delete;

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  friend void unlock_inbox(InboxLock&& lock);
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

// Takes the exclusive lock of `inbox`'s lock file, creating its directories and the file. Once the
// lock is granted the locked file must still be the one at the lock path (a holder deletes it on
// release); otherwise it starts over. `max_wait`: none waits as long as it takes; else the lock is
// polled every 10 ms on the monotonic clock and the wait fails with "timed out waiting for the inbox
// lock" at the limit.
IoResult<InboxLock> lock_inbox(const std::filesystem::path& inbox,
                               std::optional<std::chrono::milliseconds> max_wait = std::nullopt);
// The same for the lock file itself (inbox_lock_path of the inbox).
IoResult<InboxLock> lock_inbox_file(const std::filesystem::path& lock_path,
                                    std::optional<std::chrono::milliseconds> max_wait = std::nullopt);
// Deletes the lock file, then releases the lock and closes it; failures are ignored. The file goes
// while the lock is still held, so whoever locks the deleted file afterwards sees that it is no
// longer at the path and starts over: the lock stays exclusive.
void unlock_inbox(InboxLock&& lock);

// Mode 0600.
IoResult<void> restrict_to_owner(const std::filesystem::path& path);
// The entry's line form to `fd`, without the line feed; the first write error.
IoResult<void> write_inbox_entry(int fd, const ClaudeCodeInboxEntry& entry);
// The drain marker of `inbox` holds the decimal text of `value` (no line feed), mode 0600 when it
// can be set. The error of the directory creation or the write.
IoResult<void> write_last_drain(const std::filesystem::path& inbox, std::int64_t value);

// Appends one line for every new-message notification with a message id, under the inbox lock,
// synced before the lock is released. Best effort: a failure is logged at warning level and
// reported as not delivered, never as an error.
class ClaudeCodeJsonlAdapter final : public notifications::NotificationChannel {
 public:
  static constexpr std::chrono::milliseconds kDefaultLockWait{5000};

  // `clock` must outlive the adapter.
  explicit ClaudeCodeJsonlAdapter(std::filesystem::path inbox, const base::Clock& clock = base::system_clock(),
                                  std::chrono::milliseconds lock_wait = kDefaultLockWait);

  // True when a line was written and synced; false when the notification is not eligible or the
  // write failed. Never an error. Runs the file work as one job on the blocking pool.
  boost::asio::awaitable<Result<bool>> deliver(const McpNotification& notification) override;
  bool is_available() const override { return true; }
  std::string_view name() const override { return "claude_code_jsonl"; }

  const std::filesystem::path& inbox() const { return inbox_; }

 private:
  // The entry of an eligible notification, written at `now_ms`.
  static std::optional<ClaudeCodeInboxEntry> entry_for(const McpNotification& notification, std::int64_t now_ms);
  bool append(const ClaudeCodeInboxEntry& entry) const;

  const std::filesystem::path inbox_;
  const std::filesystem::path lock_path_;  // its sibling lock file, worked out once
  const base::Clock& clock_;
  const std::chrono::milliseconds lock_wait_;
};

}  // namespace tavrel::agent::host_adapters
