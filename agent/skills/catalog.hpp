#pragma once
// Where a skill is installed: the install target both install tools read from their
// `install_path` and `workspace_root` arguments. Stateless; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::agent::skills {

// User: the user's skills root (home, ".openclaw", "skills"). Workspace: `workspace_root`/skills.
struct SkillInstallTarget {
  enum class Kind : std::uint8_t { User, Workspace };
  Kind kind = Kind::User;
  std::filesystem::path workspace_root;  // for Workspace

  static SkillInstallTarget user() { return {}; }
  static SkillInstallTarget workspace(std::filesystem::path root) { return {Kind::Workspace, std::move(root)}; }
  bool operator==(const SkillInstallTarget&) const = default;
};

struct InstallPathError {
  enum class Kind : std::uint8_t { WorkspaceRootMissing, WorkspaceRootNotAbsolute, InvalidInstallPath };
  Kind kind;
  std::string value;  // the root text, or the install_path text; empty for WorkspaceRootMissing
  bool operator==(const InstallPathError&) const = default;
};

// "user" gives User whatever the root. "workspace" needs a non-empty root whose first byte is "/";
// the root is canonicalised, or kept as given when that fails (a directory not made yet). Any other
// text, other letter cases included, is InvalidInstallPath.
base::Expected<SkillInstallTarget, InstallPathError> parse_install_path(std::string_view install_path,
                                                                        std::optional<std::string_view> workspace_root);

}  // namespace tavrel::agent::skills
