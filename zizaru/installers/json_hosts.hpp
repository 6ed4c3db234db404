#pragma once
// The MCP server entry of the hosts that keep their servers in a JSON file under "mcpServers"
// (Claude Code, Claude Desktop, Cursor), edited in place, and the Claude Desktop and Cursor steps.
// Blocking file work on one thread.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "zizaru/installers/host_step.hpp"

namespace tavrel::zizaru::installers {

// {"command": exe, "args": ["mcp-server"]} with "env" when the environment has entries.
nlohmann::ordered_json mcp_server_entry(const HostStepInput& input);

// Installs or removes "mcpServers"."tavrel" in `path` (an empty "mcpServers" is removed with it),
// previews instead on a dry run, says "no changes needed" when the bytes would not change, and
// otherwise replaces the file keeping a backup. Errors carry the texts of the host's failure table.
HostStepResult write_mcp_json_entry(const std::filesystem::path& path, std::string_view label,
                                    const HostStepInput& input, HostIo io);

// "<home>/Library/Application Support/Claude/claude_desktop_config.json"; none without a home.
std::optional<std::filesystem::path> claude_desktop_config_path(const base::EnvReader& env);
// "<cwd>/.cursor/mcp.json"; none when the current directory cannot be read.
std::optional<std::filesystem::path> cursor_project_config_path();

HostStepResult install_claude_desktop(const base::EnvReader& env, const HostStepInput& input, HostIo io);
HostStepResult install_cursor(const base::EnvReader& env, const HostStepInput& input, HostIo io);

}  // namespace tavrel::zizaru::installers
