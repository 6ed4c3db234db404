#include "zizaru/installers/install_host.hpp"

#include <array>

namespace tavrel::zizaru::installers {
namespace {

struct InstallHostNames {
  InstallHost host;
  std::string_view text;
  std::string_view variant;
};

constexpr std::array<InstallHostNames, 6> kInstallHostNames = {{
    {InstallHost::kHermes, "hermes", "Hermes"},
    {InstallHost::kClaudeDesktop, "claude-desktop", "ClaudeDesktop"},
    {InstallHost::kClaudeCode, "claude-code", "ClaudeCode"},
    {InstallHost::kCursor, "cursor", "Cursor"},
    {InstallHost::kCodex, "codex", "Codex"},
    {InstallHost::kAuto, "auto", "Auto"},
}};

}  // namespace

std::string_view install_host_text(InstallHost host) { return kInstallHostNames[static_cast<std::size_t>(host)].text; }

std::string_view install_host_variant(InstallHost host) {
  return kInstallHostNames[static_cast<std::size_t>(host)].variant;
}

std::optional<InstallHost> parse_install_host(std::string_view text) {
  for (const auto& names : kInstallHostNames) {
    if (names.text == text) return names.host;
  }
  return std::nullopt;
}

}  // namespace tavrel::zizaru::installers
