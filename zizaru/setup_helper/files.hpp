#pragma once
// The helper's small file and account operations: replacing a host file through a private temporary
// sibling, checking that a data directory can be created and written (and saying why not), finding a
// home's OpenClaw configuration and naming users. None prints; failures are texts or absent values.
// Synchronous; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/env.hpp"
#include "base/expected.hpp"

namespace tavrel::zizaru::setup_helper {

// Whether `path` names a regular file, or a directory, after links; false when it cannot be read.
bool names_regular_file(const std::filesystem::path& path);
bool names_directory(const std::filesystem::path& path);

// `text` without the ASCII white space at either end.
std::string_view trim(std::string_view text);

// Replaces `path` with `bytes` through "<stem>.tmp" beside it. The previous file is first copied to
// "<name>.tavrel-backup" (same mode); the sibling is created with O_EXCL and mode 0600 (a stale one
// removed first), synced, given the previous file's mode (0600 for a new file) and renamed; then
// the directory is synced. Errors: "failed to create dir {parent}: {os}", "failed to write {tmp}:
// {os}", "failed to rename to {path}: {os}" (the sibling stays), "failed to back up {path}: {os}".
base::Expected<void, std::string> write_via_temp_file(const std::filesystem::path& path, std::string_view bytes);

// The temporary sibling write_via_temp_file uses: the extension replaced by "tmp".
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Creates `data_dir` with its missing parents and writes and removes a probe file in it. The error
// is data_dir_access_error's text.
base::Expected<void, std::string> ensure_data_dir_writable(const std::filesystem::path& data_dir,
                                                           const base::EnvReader& env = base::process_env_reader());

// "failed to {verb} data dir {path}: {error}. {detail}", the detail naming the real uid, gid and
// USER ("<unknown>" when unset or not UTF-8), with a sudo chown hint for a permission error.
std::string data_dir_access_error(const std::error_code& error, const std::filesystem::path& path,
                                  std::string_view verb, const base::EnvReader& env = base::process_env_reader());

// "failed to run launchctl load: {error}".
std::string launchctl_load_error(std::string_view error);

enum class McpLayout { kNested, kFlat };  // mcp.servers, or mcpServers at the top

struct OpenclawConfigCandidate {
  std::filesystem::path path;
  McpLayout layout = McpLayout::kNested;
  bool operator==(const OpenclawConfigCandidate&) const = default;
};

// .openclaw/openclaw.json (nested), .openclaw/config.json (flat), .config/openclaw/config.json (flat).
std::vector<OpenclawConfigCandidate> openclaw_config_candidates(const std::filesystem::path& home);

// The first candidate of `home` (or of `fallback_home` when `home` is none) that is a regular file,
// else the first candidate; none with neither home.
std::optional<OpenclawConfigCandidate> locate_openclaw_config(
    const std::optional<std::filesystem::path>& home, const std::optional<std::filesystem::path>& fallback_home);

// The user name owning `path` (symbolic links followed), none when it cannot be read or has no entry.
std::optional<std::string> path_owner_name(const std::filesystem::path& path);

// The effective user's password-database name, else USER, else USERNAME, else "unknown".
std::string current_user_name(const base::EnvReader& env = base::process_env_reader());

}  // namespace tavrel::zizaru::setup_helper
