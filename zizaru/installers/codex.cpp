/*
 * Sets or removes the Tavrel server entry in the Codex TOML configuration under the user's home.
 * The current text is read whole and the new text is computed from it in memory. After that, the
 * step prints a diff, reports that nothing changes, or replaces the file. A failure while reading
 * or editing therefore returns before anything is written.
 */
#include "zizaru/installers/codex.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "agent/host_adapters/host_file.hpp"
#include "agent/host_adapters/toml_edit.hpp"
#include "agent/skills/package.hpp"
#include "zizaru/installers/config_diff.hpp"
#include "zizaru/installers/home_paths.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;
namespace ha = agent::host_adapters;
using agent::skills::path_text;

namespace {

bool codex_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string codex_failure(const ha::TomlEditError& error, const fs::path& path, bool uninstall) {
  switch (error.kind) {
    case ha::TomlEditError::Kind::kParse:
      return uninstall ? fmt::format("parse existing TOML: {}", error.message)
                       : fmt::format("parse existing TOML: {}. Refusing to overwrite hand-edited non-TOML content.",
                                     error.message);
    case ha::TomlEditError::Kind::kNotTable:
      return "mcp_servers: expected a TOML table; refusing to overwrite";
    // A failed self check leaves the switch and takes the general message below, which names the
    // file because the error's own text is not used.
    case ha::TomlEditError::Kind::kSelfCheck:
      break;
  }
  return fmt::format("internal edit check failed for {}; refusing to overwrite", path_text(path));
}

base::Expected<std::string, std::string> codex_new_text(const std::string& before, const fs::path& path,
                                                        const HostStepInput& input) {
  // There is nothing to take out of a blank text, so the TOML editor is not run. A file that does
  // not exist also arrives here as an empty text and ends in the "already absent" message.
  if (input.uninstall && codex_blank(before)) return std::string();
  ha::TomlServerEntry entry{path_text(input.executable), input.server_env};
  auto edited = input.uninstall ? ha::toml_uninstall_server(before) : ha::toml_install_server(before, entry);
  if (!edited) return base::unexpected(codex_failure(edited.error(), path, input.uninstall));
  return std::move(*edited);
}

}  // namespace

HostStepResult write_codex_toml_entry(const base::EnvReader& env, const HostStepInput& input, HostIo io) {
  const fs::path path = expand_home(env, "~/.codex/config.toml");
  std::string before;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto read = ha::read_host_file(path);
    if (!read) return base::unexpected(std::move(read).error());
    before = std::move(*read);
  }
  auto after = codex_new_text(before, path, input);
  if (!after) return base::unexpected(std::move(after).error());
  const std::string shown = path_text(path);
  // The dry run is tested before the comparison, so a preview shows the whole file even when no
  // line would change.
  if (input.dry_run) {
    io.out << render_config_diff(before, *after, shown);
    return {};
  }
  // Equality is judged on the bytes, and an equal result returns before the parent directory or
  // the file is touched.
  if (*after == before) {
    io.err << "[codex] no changes needed for " << shown << " (already " << (input.uninstall ? "absent" : "registered")
           << ")\n";
    return {};
  }
  if (auto made = ha::ensure_parent_dir(path); !made) return made;
  if (auto written = ha::atomic_write(path, *after, {}, before); !written) return written;
  io.err << "[codex] " << (input.uninstall ? "removed" : "registered") << " Tavrel MCP server entry at " << shown << "\n";
  return {};
}

}  // namespace tavrel::zizaru::installers
