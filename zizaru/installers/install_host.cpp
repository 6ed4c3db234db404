/*
 * Maps install hosts to their texts through one constant table, read in two directions. From host
 * to text, the enum value is the row index; from text to host, the rows are searched in turn. The
 * returned views point at string literals and stay valid for the whole run.
 */
#include "zizaru/installers/install_host.hpp"

#include <array>

namespace tavrel::zizaru::installers {
namespace {

struct InstallHostNames {
  InstallHost host;
  std::string_view text;
  std::string_view variant;
  std::string_view help;
};

// Rows must follow the order of the enumerators, since the lookups index by value: kCursor is 3
// and picks the fourth row.
constexpr std::array<InstallHostNames, 6> kInstallHostNames = {{
    {InstallHost::kHermes, "hermes", "Hermes", "Hermes Agent (family C YAML — `~/.hermes/hermes-agent/config.yaml`)"},
    {InstallHost::kClaudeDesktop, "claude-desktop", "ClaudeDesktop",
     "Claude Desktop (family A JSON — platform-specific path)"},
    {InstallHost::kClaudeCode, "claude-code", "ClaudeCode",
     "Claude Code (family A JSON — `~/.claude.json` or `.claude/mcp.json`)"},
    {InstallHost::kCursor, "cursor", "Cursor", "Cursor (family A JSON — `~/.cursor/mcp.json` or `.cursor/mcp.json`)"},
    {InstallHost::kCodex, "codex", "Codex", "Codex CLI (family E TOML — `~/.codex/config.toml`)"},
    {InstallHost::kAuto, "auto", "Auto", "Auto-detect: fs-first scan, process-scan fallback. Installs to all hosts found"},
}};

}  // namespace

std::string_view install_host_text(InstallHost host) { return kInstallHostNames[static_cast<std::size_t>(host)].text; }

std::string_view install_host_variant(InstallHost host) {
  return kInstallHostNames[static_cast<std::size_t>(host)].variant;
}

std::string_view install_host_help(InstallHost host) {
  return kInstallHostNames[static_cast<std::size_t>(host)].help;
}

// The match is exact and case-sensitive: "cursor" gives kCursor, "Cursor" gives nothing.
std::optional<InstallHost> parse_install_host(std::string_view text) {
  for (const auto& names : kInstallHostNames) {
    if (names.text == text) return names.host;
  }
  return std::nullopt;
}

}  // namespace tavrel::zizaru::installers
