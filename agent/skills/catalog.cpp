#include "agent/skills/catalog.hpp"

#include <system_error>

namespace tavrel::agent::skills {

base::Expected<SkillInstallTarget, InstallPathError> parse_install_path(std::string_view install_path,
                                                                        std::optional<std::string_view> workspace_root) {
  if (install_path == "user") return SkillInstallTarget::user();
  if (install_path != "workspace") {
    return base::unexpected(InstallPathError{InstallPathError::Kind::InvalidInstallPath, std::string(install_path)});
  }
  if (!workspace_root || workspace_root->empty()) {
    return base::unexpected(InstallPathError{InstallPathError::Kind::WorkspaceRootMissing, {}});
  }
  // Drive-letter paths are refused with every other relative form.
  if (workspace_root->front() != '/') {
    return base::unexpected(InstallPathError{InstallPathError::Kind::WorkspaceRootNotAbsolute, std::string(*workspace_root)});
  }
  const std::filesystem::path root(*workspace_root);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  return SkillInstallTarget::workspace(ec ? root : std::move(canonical));
}

}  // namespace tavrel::agent::skills
