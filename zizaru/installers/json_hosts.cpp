/*
 * Adds or removes one server entry in a JSON config file while working on the file's text, so that
 * other content is carried through the edit. The two host steps only choose a path and then hand
 * over to the shared writer. That writer reads the old text, computes the complete new text in
 * memory, and then previews, reports no change or writes. A failure while reading or editing
 * therefore returns before anything on disk is touched.
 */
#include "zizaru/installers/json_hosts.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/host_adapters/host_file.hpp"
#include "agent/host_adapters/json_edit.hpp"
#include "agent/skills/package.hpp"
#include "zizaru/installers/config_diff.hpp"
#include "zizaru/installers/home_paths.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;
namespace ha = agent::host_adapters;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kParseRefusal =
    "parse existing JSON: {}. Refusing to overwrite potentially hand-edited non-JSON content.";

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// When stat fails the text is empty, not an error, so a host without a config file yet goes
// through the same edit path as one that has it. A failure to read an existing file is still
// passed on.
base::Expected<std::string, std::string> current_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::string();
  return ha::read_host_file(path);
}

// Turns each kind of edit error into the message the user sees. The shape kind leaves the switch
// and is handled by the return below it.
std::string edit_failure(const ha::JsonEditError& error, const fs::path& path) {
  switch (error.kind) {
    case ha::JsonEditError::Kind::kParse:
      return fmt::format(fmt::runtime(kParseRefusal), error.message);
    case ha::JsonEditError::Kind::kSelfCheck:
      return fmt::format("internal edit check failed for {}; refusing to overwrite", agent::skills::path_text(path));
    case ha::JsonEditError::Kind::kKeptValue:
      return fmt::format("{}: {}; refusing to overwrite", agent::skills::path_text(path), error.message);
    case ha::JsonEditError::Kind::kShape:
      break;
  }
  // Shape errors are told apart by the exact message text: the top-level one passes through
  // unchanged, and any other is reported as a wrong "mcpServers".
  return error.message == "top-level JSON must be an object" ? error.message
                                                              : "mcpServers: expected an object; refusing to overwrite";
}

base::Expected<std::string, std::string> installed_text(const std::string& text, const fs::path& path,
                                                        const HostStepInput& input) {
  auto edited = ha::json_set_member(text, {"mcpServers", "tavrel"}, mcp_server_entry(input));
  if (!edited) return base::unexpected(edit_failure(edited.error(), path));
  return std::move(*edited);
}

// Works in two removals: first our entry, then "mcpServers" itself if that left it empty. Each
// removal takes the previous text as input, so the result is one final text for the caller to
// compare with the original.
base::Expected<std::string, std::string> uninstalled_text(const std::string& text, const fs::path& path) {
  // Blank text has no JSON to parse, and would otherwise end in a parse refusal; for a missing
  // file the result equals the input and the caller reports "already absent".
  if (blank(text)) return std::string();
  auto tree = ha::read_host_json(text);
  if (!tree) return base::unexpected(edit_failure(tree.error(), path));
  // On a value that is not an object, find returns end(), so the lookup may come before the type
  // check.
  const auto servers = tree->find("mcpServers");
  // Nothing of ours to take out: the file stays as it is, an empty "mcpServers" included.
  if (!tree->is_object() || servers == tree->end() || !servers->is_object() || !servers->contains("tavrel")) {
    // Returning the very same text is what makes the caller see no change and leave the file
    // alone.
    return text;
  }
  auto removed = ha::json_remove_member(text, {"mcpServers", "tavrel"});
  if (!removed) return base::unexpected(edit_failure(removed.error(), path));
  // The edited text is parsed again because the first tree still holds our entry. If "tavrel" was
  // the only server, "mcpServers" is now empty and goes too; with a second server beside it, the
  // member stays.
  auto after = ha::read_host_json(*removed);
  if (after && (*after)["mcpServers"].empty()) {
    removed = ha::json_remove_member(*removed, {"mcpServers"});
    if (!removed) return base::unexpected(edit_failure(removed.error(), path));
  }
  return std::move(*removed);
}

}  // namespace

ordered_json mcp_server_entry(const HostStepInput& input) {
  // The explicit array call keeps "args" a list even though it has a single element. The ordered
  // type writes the members as inserted: command, args, then env.
  ordered_json entry = {{"command", agent::skills::path_text(input.executable)},
                        {"args", ordered_json::array({"mcp-server"})}};
  if (input.server_env && !input.server_env->empty()) {
    ordered_json env = ordered_json::object();
    for (const auto& [name, value] : *input.server_env) env[name] = value;
    entry["env"] = std::move(env);
  }
  return entry;
}

HostStepResult write_mcp_json_entry(const fs::path& path, std::string_view label, const HostStepInput& input,
                                    HostIo io) {
  auto before = current_text(path);
  if (!before) return base::unexpected(std::move(before).error());
  auto after = input.uninstall ? uninstalled_text(*before, path) : installed_text(*before, path, input);
  if (!after) return base::unexpected(std::move(after).error());
  const std::string shown = agent::skills::path_text(path);
  // The preview returns before the parent directory is created, so a dry run leaves no trace on
  // disk.
  if (input.dry_run) {
    io.out << render_config_diff(*before, *after, shown);
    return {};
  }
  // The comparison is on bytes, so repeating an install that yields the same text writes nothing.
  if (*after == *before) {
    io.err << "[" << label << "] no changes needed for " << shown << " (already "
           << (input.uninstall ? "absent" : "registered") << ")\n";
    return {};
  }
  // The directory comes first because the host may never have created it. Either failure returns
  // here, so the success line below is printed only after the write went through.
  if (auto made = ha::ensure_parent_dir(path); !made) return made;
  if (auto written = ha::atomic_write(path, *after, {}, *before); !written) return written;
  io.err << "[" << label << "] " << (input.uninstall ? "removed" : "registered") << " Tavrel MCP server entry at "
         << shown << "\n";
  return {};
}

// The path is only put together from the home directory; whether the file or its folders exist is
// not checked.
std::optional<fs::path> claude_desktop_config_path(const base::EnvReader& env) {
  const fs::path home = install_home_dir(env);
  if (home.empty()) return std::nullopt;
  return home / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
}

std::optional<fs::path> cursor_project_config_path() {
  // With the error_code overload a deleted or unreadable working directory gives an empty result
  // instead of an exception.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd / ".cursor" / "mcp.json";
}

HostStepResult install_claude_desktop(const base::EnvReader& env, const HostStepInput& input, HostIo io) {
  const auto path = claude_desktop_config_path(env);
  if (!path) return base::unexpected(std::string("cannot determine Claude Desktop config path for this platform"));
  return write_mcp_json_entry(*path, "claude-desktop", input, io);
}

HostStepResult install_cursor(const base::EnvReader& env, const HostStepInput& input, HostIo io) {
  std::optional<fs::path> path;
  // A project install depends on the directory the command is run from; otherwise the per-user
  // file is edited.
  if (input.project) {
    path = cursor_project_config_path();
    if (!path) return base::unexpected(std::string("cannot resolve current working directory for --project config"));
  } else {
    path = expand_home(env, "~/.cursor/mcp.json");
  }
  return write_mcp_json_entry(*path, "cursor", input, io);
}

}  // namespace tavrel::zizaru::installers
