/*
 * Works out the state of the host's hook from the file system alone. probe_claude_code resolves
 * the settings and inbox paths from the given sources, asks a small helper for each fact and folds
 * the answers into one status word. The helpers turn a file that cannot be opened, decoded or
 * parsed into false or an empty optional, so no error travels upward. The checks run one after
 * another without a lock, so one record can mix states from before and after a change to the
 * files.
 */
#include "agent/host_adapters/claude_code_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::host_adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kHookCommand = "tavrel-zizaru claude-code-hook";
constexpr std::int64_t kRecentDrainMs = 604'800'000;

std::optional<std::string> non_empty_env(const base::EnvReader& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

fs::path home_directory(const ClaudeCodeProbeSources& sources) {
  // An empty HOME counts as unset. account_home may hold no function, and calling an empty
  // std::function throws, hence the test before the call.
  if (auto home = non_empty_env(sources.env, "HOME")) return fs::path(*home);
  if (sources.account_home) {
    if (auto home = sources.account_home()) return *home;
  }
  return fs::path(".");
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool metadata_readable(const fs::path& path) {
  // stat follows symbolic links, so a link to a missing file counts as absent.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool hook_in_settings(const fs::path& settings) {
  const auto text = read_file(settings);
  if (!text || !base::is_valid_utf8(*text)) return false;
  const auto value = base::json::read_tree(*text);
  return value && contains_hook_command(nlohmann::json(*value));
}

bool inbox_writable(const fs::path& inbox) {
  if (metadata_readable(inbox)) {
    // Without O_CREAT or O_TRUNC this open tests write access and leaves the inbox's contents as
    // they were.
    const int fd = ::open(inbox.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  const fs::path parent = inbox.parent_path();
  if (parent.empty()) return false;
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) return false;
  // For an inbox not there yet the parent's mode bits decide: 0755 has a write bit and gives true,
  // 0555 gives false.
  return (info.st_mode & 0222) != 0;
}

std::int64_t now_ms(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? std::numeric_limits<std::int64_t>::max() : ms;
}

std::optional<std::int64_t> parse_marker(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // from_chars accepts no plus sign, so one is removed here: " +42\n" gives 42, while "++42" and
  // "42 ms" give nullopt.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool recent_drain(const fs::path& inbox, std::int64_t now) {
  const auto text = read_file(inbox_drain_marker_path(inbox));
  if (!text || !base::is_valid_utf8(*text)) return false;
  const auto at = parse_marker(*text);
  if (!at) return false;
  std::int64_t age = 0;
  // A subtraction that overflows is clamped to the end it ran past: a hugely negative marker gets
  // the largest age and so is not recent.
  if (__builtin_sub_overflow(now, *at, &age)) age = *at > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  // With now at 1'000'000'000, a marker of 500'000'000 is recent and one of 300'000'000 (age
  // 700'000'000) is not. A marker later than now has a negative age and counts as recent.
  return age <= kRecentDrainMs;
}

}  // namespace

ordered_json to_json(const ClaudeCodeProbe& probe) {
  ordered_json out = ordered_json::object();
  out["host_detected"] = probe.host_detected;
  out["settings_path"] = probe.settings_path;
  out["hook_installed"] = probe.hook_installed;
  out["jsonl_path"] = probe.jsonl_path;
  out["jsonl_writable"] = probe.jsonl_writable;
  out["recent_drain_activity"] = probe.recent_drain_activity;
  out["probe_status"] = probe.probe_status;
  return out;
}

bool contains_hook_command(const nlohmann::json& value) {
  // A substring match, so the command is also found behind a directory prefix or before further
  // arguments.
  if (value.is_string()) return value.get_ref<const std::string&>().find(kHookCommand) != std::string::npos;
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) {
      if (contains_hook_command(item)) return true;
    }
  }
  return false;
}

fs::path default_inbox_path(const ClaudeCodeProbeSources& sources) {
  return home_directory(sources) / ".claude" / "tavrel-inbox.jsonl";
}

ClaudeCodeProbe probe_claude_code(const ClaudeCodeProbeSources& sources) {
  const fs::path settings = home_directory(sources) / ".claude" / "settings.json";
  const fs::path inbox = inbox_path(sources);
  const std::int64_t now = now_ms(sources.clock != nullptr ? *sources.clock : base::system_clock());

  ClaudeCodeProbe probe;
  const bool settings_present = metadata_readable(settings);
  probe.hook_installed = hook_in_settings(settings);
  probe.jsonl_writable = inbox_writable(inbox);
  probe.recent_drain_activity = recent_drain(inbox, now);
  if (settings_present) {
    probe.host_detected = true;
    probe.probe_status = probe.hook_installed ? "hook_installed" : "settings_present_hook_missing";
  } else if (probe.hook_installed) {
    // The settings file can appear between the stat and the read; a hook found by the read then
    // settles the answer.
    probe.host_detected = true;
    probe.probe_status = "hook_installed";
  } else {
    // An inbox on disk is enough to report the host, so host_detected can be true beside
    // "settings_missing".
    probe.host_detected = metadata_readable(inbox);
    probe.probe_status = "settings_missing";
  }
  // Path bytes need not be UTF-8, and nlohmann's dump throws on invalid UTF-8 by default.
  probe.settings_path = base::to_utf8_lossy(settings.string());
  probe.jsonl_path = base::to_utf8_lossy(inbox.string());
  return probe;
}

}  // namespace tavrel::agent::host_adapters
