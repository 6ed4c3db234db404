#pragma once
// The Claude Code host step: the MCP server entry in ~/.claude.json (or the project's
// .claude/mcp.json) and, in user scope, the UserPromptSubmit hook in ~/.claude/settings.json that
// runs `tavrel-zizaru claude-code-hook` before each prompt. Both files are edited in place.
// Blocking file work on one thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "zizaru/installers/host_step.hpp"

namespace tavrel::zizaru::installers {

// `text` in single quotes, each ' inside written '\''.
std::string shell_single_quote(std::string_view text);

// The hook's shell command: the base command alone without an environment, else NAME='value'
// assignments in name order, " sh -c " and the base command in single quotes.
std::string claude_code_hook_command(const std::optional<ServerEnv>& server_env);

// Whether `value` holds, at any depth, a "command" string that runs the hook command.
bool is_tavrel_hook(const nlohmann::ordered_json& value);

// The settings text with every Tavrel hook removed and, on install, one fresh hook appended last;
// containers left empty are pruned. `path` only names the file in the self-check failure.
base::Expected<std::string, std::string> apply_hook_entry(std::string_view text, bool uninstall,
                                                          const std::optional<ServerEnv>& server_env,
                                                          const std::filesystem::path& path);

// The settings file's text ("" when it is missing), or nothing when an uninstall has nothing to
// do (after a notice on `io.err`); on install a missing file's directory is created and proved
// writable by a probe file created and deleted there.
base::Expected<std::optional<std::string>, std::string> load_hook_settings(const std::filesystem::path& path,
                                                                            bool uninstall, bool dry_run, HostIo io);

// <cwd>/.claude/mcp.json; none when the current directory cannot be read.
std::optional<std::filesystem::path> claude_code_project_config_path();

// The hook step alone, on ~/.claude/settings.json.
HostStepResult install_claude_code_hook(const base::EnvReader& env, const HostStepInput& input, HostIo io);

// The whole Claude Code step: the hook's pre-write check (user scope), the MCP entry, the hook.
HostStepResult install_claude_code(const base::EnvReader& env, const HostStepInput& input, HostIo io);

}  // namespace tavrel::zizaru::installers
