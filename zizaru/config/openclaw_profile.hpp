#pragma once
// Which OpenClaw profile is the active one on this machine, for install scripts that are about to
// write into it: an explicit hint, else a running gateway's command line, else the state
// directories under the home directory. Only reads: the environment, the process list (one `ps`
// child, bounded in time) and the home directory. Safe from any thread; nothing is cached.

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "agent/core/json_members.hpp"
#include "base/env.hpp"

namespace tavrel::zizaru {

struct OpenclawResolverInput {
  std::optional<std::string> profile;      // --profile; present even when empty
  std::optional<std::filesystem::path> home;  // overrides the home directory
  bool read_env = true;                    // whether TAVREL_OPENCLAW_PROFILE may be consulted
};

// What the resolver reads besides the home directory; tests replace each.
struct OpenclawResolverSeams {
  // HOME, TAVREL_OPENCLAW_PROFILE, and PATH, which the `ps` child is looked up on and given.
  base::EnvReader env = base::process_env_reader();
  // The process list is skipped when `ps` has not ended by then.
  std::chrono::milliseconds ps_time_limit{2000};
};

// The decision as its JSON document (status, profile_name, state_dir, config_path, schema_kind,
// extensions_dir, skills_dir, source, confidence, warnings), or an error document: {"error",
// "status": "error"} without a home directory, {"error"} when a path is not UTF-8. Never fails.
agent::OrderedJson resolve_openclaw_profile(const OpenclawResolverInput& input,
                                            const OpenclawResolverSeams& seams = {});

// `.openclaw` under `home` for an empty name or "default", else `.openclaw-<name>`.
std::filesystem::path openclaw_state_dir(const std::filesystem::path& home, std::string_view name);

// Whether `<state_dir>/openclaw.json` parses and has an object path mcp → servers holding `tavrel`.
bool state_dir_has_mcp_entry(const std::filesystem::path& state_dir);

// The program name a command-line token stands for: without a "CommandLine=" prefix, one pair of
// surrounding quotes, the directories of a slash or backslash path, and a ".exe" suffix.
std::string executable_basename(std::string_view token);

// A profile name that may become part of a path: [A-Za-z0-9._-]{1,64}, and neither "." nor "..".
// Names taken from other processes or the environment go through this before any path is built.
bool is_valid_openclaw_profile_name(std::string_view name);

// For one line of the process list: none when it is no gateway line (neither an openclaw-gateway
// program, nor openclaw with the word gateway, or a profile argument that is not a valid name);
// otherwise the profile it runs ("default" without a profile argument).
std::optional<std::string> gateway_line_profile(std::string_view line);

// The command's end: `document` pretty-printed (two spaces) and a line break on `out`; returns the
// exit status, 2 when `json_strict_fail` is set and the document's status is "ambiguous", else 0.
int print_openclaw_resolution(const agent::OrderedJson& document, bool json_strict_fail, std::ostream& out);

}  // namespace tavrel::zizaru
