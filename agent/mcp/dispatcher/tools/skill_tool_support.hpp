#pragma once
// Pieces the skill tools share: the home directory as the tool context sees it, the install target
// of the two install tools with their refusal answers, and the host reload advice of an answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/tool_registry.hpp"
#include "agent/skills/catalog.hpp"
#include "agent/skills/unpack.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::mcp {

// HOME from the context's environment, else the user database.
skills::SkillHomeSource skill_home_source(const ToolContext& context);

// {filesystem_write "succeeded", host_runtime_cache "stale", reload_supported false, reload_api
// null, user_action "restart_host_app", user_message, next_steps}.
nlohmann::ordered_json host_reload_advice(std::string user_message, std::vector<std::string> next_steps);

// The texts of one install tool's target answers.
struct InstallPathTexts {
  std::string_view need_message;
  std::string_view root_required_hint;
  std::string_view not_absolute_hint;
  // With a message id, "workspace_root_required" also shows an example call for it.
  std::optional<std::string> example_message_id;
};

nlohmann::ordered_json need_install_path_answer(const InstallPathTexts& texts);

// The target, or the answer that refuses it: "workspace_root_required", "workspace_root_not_absolute"
// or "invalid_install_path". An empty `workspace_root` counts as absent.
base::Expected<skills::SkillInstallTarget, nlohmann::ordered_json> resolve_install_target(
    std::string_view install_path, const std::optional<std::string>& workspace_root, const InstallPathTexts& texts);

}  // namespace tavrel::agent::mcp
