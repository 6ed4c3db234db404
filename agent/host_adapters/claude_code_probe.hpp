#pragma once
// Whether Claude Code is in use for this user and how far our prompt hook is set up: the hook in
// its settings file, a writable inbox for the daemon, a drain within the last 7 days. Reads a few
// small files, writes nothing, caches nothing and never fails (every failure reads as false or
// "settings_missing").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/time.hpp"

namespace tavrel::agent::host_adapters {

struct ClaudeCodeProbe {
  bool host_detected = false;
  std::string settings_path;
  bool hook_installed = false;
  std::string jsonl_path;
  bool jsonl_writable = false;
  bool recent_drain_activity = false;
  std::string_view probe_status = "settings_missing";
  bool operator==(const ClaudeCodeProbe&) const = default;
};

nlohmann::ordered_json to_json(const ClaudeCodeProbe& probe);

// Whether some text inside `value` (object members by value, list elements, at any depth)
// contains "tavrel-zizaru claude-code-hook".
bool contains_hook_command(const nlohmann::json& value);

struct ClaudeCodeProbeSources {
  base::EnvReader env = base::process_env_reader();
  // The home directory when HOME is unset or empty.
  std::function<std::optional<std::filesystem::path>()> account_home;
  const base::Clock* clock = nullptr;  // nullptr: the system clock
};

// HOME (else the account's home, else ".") / .claude / tavrel-inbox.jsonl.
std::filesystem::path default_inbox_path(const ClaudeCodeProbeSources& sources);

ClaudeCodeProbe probe_claude_code(const ClaudeCodeProbeSources& sources);

}  // namespace tavrel::agent::host_adapters
