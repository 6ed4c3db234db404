/*
 * Turns new-message notifications into JSON lines appended to an inbox file, and holds the path,
 * file and lock helpers this takes. deliver builds an entry, then hands append to the blocking
 * pool; append takes the lock, opens the inbox, writes the line, syncs it and lets the lock go.
 * The lock is a flock on a sibling file that is deleted on release, so a waiter must check after
 * locking that its file is still the one at the path. Errors travel as texts in IoResult until
 * append logs them and answers false.
 */
#include "agent/host_adapters/claude_code_inbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/identity/unicode_text.hpp"
#include "base/home_dir.hpp"
#include "base/log/log.hpp"
#include "base/os_error.hpp"
#include "base/runtime/runtime.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::host_adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::size_t kSenderHintChars = 64;
constexpr std::chrono::milliseconds kLockPoll{10};
constexpr std::string_view kLockTimedOut = "timed out waiting for the inbox lock";
// The member names, punctuation and widest numbers of a line, with room for its line feed.
constexpr std::size_t kEntryFixedBytes = 160;

using base::os_error_text;

ClaudeCodeProbeSources sources_of(base::EnvReader env) {
  ClaudeCodeProbeSources sources;
  sources.env = std::move(env);
  sources.account_home = base::account_home_directory;
  return sources;
}

IoResult<void> create_parent_directories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::unexpected(os_error_text(ec.value()));
  return {};
}

// write may take fewer bytes than asked: if 120 of 200 go out, the view shrinks to the last 80 and
// the loop goes on. EINTR means nothing was taken, so the same bytes are tried again. After an
// error, part of the text may already be in the file.
IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

IoResult<void> sync_fully(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return base::unexpected(os_error_text(errno));
  }
  return {};
}

// Closes its descriptor at scope end, so early error returns need no close of their own. A
// negative value owns nothing, which lets a failed open be wrapped before it is checked.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Whether `fd` is still the file at `path` (the holder before us may have deleted it).
bool still_at_path(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  // A path that cannot be looked up counts as no match, and lock_inbox_file starts over. Inode
  // numbers are unique only within one device, hence both fields are compared.
  if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Locks `fd`: blocking when there is no deadline, else polled. 0, or the errno; ETIMEDOUT at the limit.
int lock_descriptor(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  for (;;) {
    // The attempt comes before the deadline check, so a wait of zero still tries once. EWOULDBLOCK
    // and EINTR both go on to that check; other errors end the wait at once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= *deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(kLockPoll);
  }
}

std::int64_t saturating_ms(std::int64_t seconds) {
  std::int64_t ms = 0;
  // The builtin reports overflow instead of wrapping, and the result is pinned to the limit on the
  // side of the sign: 1700000000 becomes 1700000000000, while 2^60 seconds gives the largest
  // int64.
  if (__builtin_mul_overflow(seconds, 1000, &ms)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return ms;
}

std::int64_t unix_ms_now(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

// Reads a member of `record` as a whole number within [min, max].
bool read_integer(const ordered_json& value, std::int64_t min, std::int64_t max, std::int64_t& out) {
  // Unsigned values are compared with max before the cast, so 2^63 is refused instead of turning
  // negative. This branch does not look at min, so min must not be above 0, as holds for both
  // calls below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (!value.is_number_integer()) return false;
  const auto v = value.get<std::int64_t>();
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// The entry through a JSON document: the writer's own replacement of bytes that are not UTF-8.
std::string serialize_through_document(const ClaudeCodeInboxEntry& entry) {
  // ordered_json keeps insertion order, so these assignments must follow the member order of
  // append_inbox_entry; otherwise a line's layout would depend on whether its texts are valid
  // UTF-8.
  ordered_json line = ordered_json::object();
  line["schema_version"] = entry.schema_version;
  line["message_id"] = entry.message_id;
  line["sender_hint"] = entry.sender_hint;
  line["content_type"] = entry.content_type;
  line["created_at_ms"] = entry.created_at_ms;
  line["written_at_ms"] = entry.written_at_ms;
  // An indent of -1 gives one compact line, and false leaves non-ASCII characters unescaped. The
  // default error handler would throw on invalid bytes.
  return line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A UTF-8 text as a JSON string, byte for byte as the document writer writes it: the quote, the
// backslash and control characters escaped (the short forms where JSON has them, else \u00xx in
// lower case), everything else as it is.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Start of the run not yet copied, so plain text is appended in blocks. For a"b the quote at
  // index 1 flushes a, moves plain_from to 2 and adds the escaped quote; the append after the loop
  // copies b.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes from 0x80 up pass unescaped; as negative signed values they would be
    // taken for control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain_from, i - plain_from);
    plain_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.data() + plain_from, text.size() - plain_from);
  out.push_back('"');
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

}  // namespace

void append_inbox_entry(std::string& out, const ClaudeCodeInboxEntry& entry) {
  // Written straight, member by member: the adapter writes a line for every new message, and a
  // document built and dumped for it costs far more than the line. Bytes that are not UTF-8 (never
  // from the engine, whose texts are UTF-8) take the document's path for its replacement rule.
  if (!base::is_valid_utf8(entry.message_id) || !base::is_valid_utf8(entry.sender_hint) ||
      !base::is_valid_utf8(entry.content_type)) {
    out += serialize_through_document(entry);
    return;
  }
  // Names and punctuation take 98 bytes, the quotes of the three texts 6, the numbers at most 43
  // and the line feed 1: 148, within kEntryFixedBytes. Escapes are not counted; they may only cost
  // a reallocation.
  out.reserve(out.size() + kEntryFixedBytes + entry.message_id.size() + entry.sender_hint.size() +
              entry.content_type.size());
  out += "{\"schema_version\":";
  append_integer(out, static_cast<unsigned>(entry.schema_version));
  out += ",\"message_id\":";
  append_json_string(out, entry.message_id);
  out += ",\"sender_hint\":";
  append_json_string(out, entry.sender_hint);
  out += ",\"content_type\":";
  append_json_string(out, entry.content_type);
  out += ",\"created_at_ms\":";
  append_integer(out, entry.created_at_ms);
  out += ",\"written_at_ms\":";
  append_integer(out, entry.written_at_ms);
  out.push_back('}');
}

fs::path inbox_sibling(const fs::path& inbox, std::string_view extension) {
  // path::replace_extension follows the same rule: a leading dot starts no extension.
  fs::path sibling = inbox;
  sibling.replace_extension(fs::path(std::string(extension)));
  return sibling;
}

fs::path inbox_path(const ClaudeCodeProbeSources& sources) {
  if (auto configured = sources.env("TAVREL_CLAUDE_CODE_JSONL"); configured && !configured->empty()) {
    return fs::path(*configured);
  }
  return default_inbox_path(sources);
}

fs::path inbox_path(const base::EnvReader& env) { return inbox_path(sources_of(env)); }

fs::path inbox_path() { return inbox_path(base::process_env_reader()); }

fs::path default_inbox_path() { return default_inbox_path(sources_of(base::process_env_reader())); }

std::string serialize_inbox_entry(const ClaudeCodeInboxEntry& entry) {
  std::string line;
  append_inbox_entry(line, entry);
  return line;
}

base::Expected<ClaudeCodeInboxEntry, std::string> deserialize_inbox_entry(std::string_view line) {
  auto document = base::json::read_strict(trim_unicode_whitespace(line));
  if (!document) return base::unexpected(std::move(document).error());
  const ordered_json& root = document->json();
  if (!root.is_object()) return base::unexpected(std::string("inbox line is not an object"));

  const auto member = [&root](const char* name) -> const ordered_json* {
    const auto found = root.find(name);
    return found == root.end() ? nullptr : &*found;
  };
  const auto missing_or_mistyped = [](std::string_view name) {
    return base::unexpected(fmt::format("inbox line: member `{}` missing or of the wrong type", name));
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  ClaudeCodeInboxEntry entry;
  // read_integer fills an int64, and the range 0 to 255 makes the narrowing below lossless.
  // Versions other than 1 are accepted and returned as they are.
  std::int64_t version = 0;
  const ordered_json* value = member("schema_version");
  if (value == nullptr || !read_integer(*value, 0, 255, version)) return missing_or_mistyped("schema_version");
  entry.schema_version = static_cast<std::uint8_t>(version);
  for (auto [name, field] : {std::pair{"message_id", &entry.message_id}, std::pair{"sender_hint", &entry.sender_hint},
                             std::pair{"content_type", &entry.content_type}}) {
    value = member(name);
    if (value == nullptr || !value->is_string()) return missing_or_mistyped(name);
    *field = value->get<std::string>();
  }
  for (auto [name, field] : {std::pair{"created_at_ms", &entry.created_at_ms},
                             std::pair{"written_at_ms", &entry.written_at_ms}}) {
    value = member(name);
    if (value == nullptr || !read_integer(*value, kMin, kMax, *field)) return missing_or_mistyped(name);
  }
  return entry;
}

std::string inbox_sender_hint(const PushParams& params) {
  std::string_view source = "Unknown sender";
  // A contact name that is present is chosen even if collapsing leaves nothing of it; the hint is
  // then "Unknown sender", not the sender id.
  if (params.contact_name) {
    source = *params.contact_name;
  } else if (params.sender_id) {
    source = *params.sender_id;
  }
  std::string collapsed = collapse_unicode_whitespace(source);
  if (collapsed.empty()) return "Unknown sender";
  return cut_with_ellipsis(collapsed, kSenderHintChars);
}

// Reached from both unlock_inbox and the destructor. The -1 set at the end turns the second run
// into a no-op; otherwise it could delete the lock file of the next holder.
void InboxLock::release() {
  if (fd_ < 0) return;
  (void)::unlink(path_.c_str());
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

void unlock_inbox(InboxLock&& lock) { lock.release(); }

IoResult<InboxLock> lock_inbox(const fs::path& inbox, std::optional<std::chrono::milliseconds> max_wait) {
  return lock_inbox_file(inbox_lock_path(inbox), max_wait);
}

IoResult<InboxLock> lock_inbox_file(const fs::path& lock_path, std::optional<std::chrono::milliseconds> max_wait) {
  if (auto made = create_parent_directories(lock_path); !made) return base::unexpected(std::move(made).error());
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Fixed once, before the loop, so starting over on a deleted lock file does not extend the wait.
  if (max_wait) deadline = std::chrono::steady_clock::now() + *max_wait;
  for (;;) {
    // Opened anew each round, because a deleted file never matches the path again; O_CREAT makes
    // the file if the last holder removed it. O_CLOEXEC keeps an executed program from inheriting
    // the descriptor and with it the lock.
    OwnedFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return base::unexpected(os_error_text(errno));
    if (const int error = lock_descriptor(fd.get(), deadline); error != 0) {
      if (error == ETIMEDOUT) return base::unexpected(std::string(kLockTimedOut));
      return base::unexpected(os_error_text(error));
    }
    if (still_at_path(fd.get(), lock_path)) return InboxLock(lock_path, fd.release());
    // Closing the descriptor drops the lock on the deleted file.
  }
}

IoResult<void> restrict_to_owner(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0) return base::unexpected(os_error_text(errno));
  return {};
}

IoResult<void> write_inbox_entry(int fd, const ClaudeCodeInboxEntry& entry) {
  return write_all(fd, serialize_inbox_entry(entry));
}

IoResult<void> write_last_drain(const fs::path& inbox, std::int64_t value) {
  const fs::path marker = inbox_drain_marker_path(inbox);
  if (auto made = create_parent_directories(marker); !made) return made;
  // O_TRUNC drops the former value, so a shorter number leaves no old digits behind. No lock is
  // taken here.
  OwnedFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return base::unexpected(os_error_text(errno));
  if (auto written = write_all(fd.get(), std::to_string(value)); !written) return written;
  (void)::fchmod(fd.get(), 0600);
  return {};
}

// inbox_ must stay declared before lock_path_: members are initialised in declaration order, and
// the lock path is worked out from the member because the parameter has been moved from.
ClaudeCodeJsonlAdapter::ClaudeCodeJsonlAdapter(fs::path inbox, const base::Clock& clock,
                                               std::chrono::milliseconds lock_wait)
    : inbox_(std::move(inbox)), lock_path_(inbox_lock_path(inbox_)), clock_(clock), lock_wait_(lock_wait) {}

std::optional<ClaudeCodeInboxEntry> ClaudeCodeJsonlAdapter::entry_for(const McpNotification& notification,
                                                                      std::int64_t now_ms) {
  const PushParams& params = notification.params;
  if (params.type != NotificationKind::NewMessage || !params.message_id) return std::nullopt;
  ClaudeCodeInboxEntry entry;
  entry.message_id = *params.message_id;
  entry.sender_hint = inbox_sender_hint(params);
  entry.created_at_ms = saturating_ms(params.timestamp);
  entry.written_at_ms = now_ms;
  return entry;
}

bool ClaudeCodeJsonlAdapter::append(const ClaudeCodeInboxEntry& entry) const {
  // The lambda's locals end in reverse order: the inbox is closed, then the lock released, both
  // before a failure is logged below.
  const auto attempt = [&]() -> IoResult<void> {
    // The lock file is the inbox's sibling: taking the lock creates the inbox's directories too.
    auto lock = lock_inbox_file(lock_path_, lock_wait_);
    if (!lock) return base::unexpected(std::move(lock).error());
    // Created 0600 at once; the chmod covers an inbox that already existed with a wider mode.
    OwnedFd fd(::open(inbox_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return base::unexpected(os_error_text(errno));
    (void)::fchmod(fd.get(), 0600);
    // The line and its feed in one write: a reader that does not lock never sees half of it.
    std::string line;
    append_inbox_entry(line, entry);
    line.push_back('\n');
    if (auto written = write_all(fd.get(), line); !written) return written;
    // A failed sync gives false although the line may already be in the file, so false does not
    // prove the line absent.
    return sync_fully(fd.get());
  };
  auto done = attempt();
  if (done) return true;
  base::log::warn(kClaudeCodeLogTarget, "Claude Code jsonl adapter failed open while writing unread snapshot",
                  {{"path", inbox_.string()}, {"error", done.error()}});
  return false;
}

boost::asio::awaitable<Result<bool>> ClaudeCodeJsonlAdapter::deliver(const McpNotification& notification) {
  // The time is taken before the job waits for the lock, so written_at_ms can be earlier than the
  // actual write by the whole lock wait.
  auto entry = entry_for(notification, unix_ms_now(clock_));
  if (!entry) co_return false;
  // The job refers to entry in this coroutine's frame and to the adapter, so both must live until
  // it finishes.
  auto job = base::spawn_blocking([this, &entry] { return append(*entry); });
  co_return co_await std::move(job);
}

}  // namespace tavrel::agent::host_adapters
