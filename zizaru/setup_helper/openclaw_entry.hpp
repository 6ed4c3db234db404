#pragma once
// The "tavrel" MCP entry in an OpenClaw configuration text: put in by the install, taken out (with
// the plugin's entries) by the uninstall. Edits are made in place, so every member, order and byte
// that the edit does not concern stays as the user left it: these files often hold API tokens and
// hand edits. Pure functions on borrowed text; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "zizaru/setup_helper/files.hpp"

namespace tavrel::zizaru::setup_helper {

// The MCP server entry: "command" the executable, "args" ["mcp-server"], "env" with
// TAVREL_DATA_DIR and TAVREL_RELAY_URL (the built-in relay).
nlohmann::ordered_json mcp_server_entry(const std::filesystem::path& zizaru_path,
                                        const std::filesystem::path& data_dir);

// `text` (empty or white space: a new document) with "tavrel" set to `entry` by `layout`; a
// missing or null container becomes an object. Errors: "failed to parse config: {reader's text}"
// (also for text that is not UTF-8), "`{member}` is not an object" for a container of another type
// (the top level named "(top level)"), "failed to serialize config: {text}" when the edit does not
// read back.
base::Expected<std::string, std::string> put_mcp_entry(std::string_view text, McpLayout layout,
                                                       const nlohmann::ordered_json& entry);

// Puts `entry` into the OpenClaw configuration of `home` (the file locate_openclaw_config picks; a
// missing file starts as an empty document) and writes it with write_via_temp_file. Returns the
// written file. Errors: "no configuration file", "failed to read config: {system text}" (any read
// failure but a missing file: the file stays as it is), put_mcp_entry's and write_via_temp_file's.
base::Expected<std::filesystem::path, std::string> write_openclaw_entry(const std::filesystem::path& home,
                                                                        const nlohmann::ordered_json& entry);

// `text` without the MCP entry (by `layout`), "plugins"."entries"."tavrel", every "tavrel" of
// "plugins"."allow" and "plugins"."installs"."tavrel"; a level that is missing or no object
// leaves its removal out. Nothing when nothing was removed (also for a top level that is no
// object). Errors: "failed to read config: {utf-8 error}", "failed to parse config: {text}",
// "failed to serialize config: {text}".
base::Expected<std::optional<std::string>, std::string> remove_tavrel_entries(std::string_view text, McpLayout layout);

}  // namespace tavrel::zizaru::setup_helper
