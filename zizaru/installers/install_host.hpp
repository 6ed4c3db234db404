#pragma once
// The hosts the install command writes into, in declaration order, with their command-line texts
// and the variant names that progress lines print. Values; safe from any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel::zizaru::installers {

enum class InstallHost : std::uint8_t { kHermes, kClaudeDesktop, kClaudeCode, kCursor, kCodex, kAuto };

// "hermes", "claude-desktop", "claude-code", "cursor", "codex", "auto".
std::string_view install_host_text(InstallHost host);
// "Hermes", "ClaudeDesktop", "ClaudeCode", "Cursor", "Codex", "Auto".
std::string_view install_host_variant(InstallHost host);
// What the install command's help shows beside the host's text.
std::string_view install_host_help(InstallHost host);
// The host a command-line text names; nothing for any other text.
std::optional<InstallHost> parse_install_host(std::string_view text);

}  // namespace tavrel::zizaru::installers
