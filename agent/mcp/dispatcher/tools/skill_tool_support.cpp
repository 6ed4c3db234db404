/*
 * Holds the steps that skill-installing tools share: finding the skill home, settling the install
 * target and telling the user to reload the host. Status words and keys are fixed here, while the
 * wording comes from the caller's InstallPathTexts. A target that cannot be resolved comes back as
 * a finished answer, which the caller can return unchanged.
 */
#include "agent/mcp/dispatcher/tools/skill_tool_support.hpp"

namespace tavrel::agent::mcp {

using nlohmann::ordered_json;

skills::SkillHomeSource skill_home_source(const ToolContext& context) {
  skills::SkillHomeSource source;
  // Without an env in the context, the source keeps the one it was constructed with.
  if (context.env) source.env = context.env;
  return source;
}

// Only the message and the steps vary; the other fields say the same for each caller, that the
// files are written but the running host has not loaded them.
ordered_json host_reload_advice(std::string user_message, std::vector<std::string> next_steps) {
  ordered_json advice = ordered_json::object();
  advice["filesystem_write"] = "succeeded";
  advice["host_runtime_cache"] = "stale";
  advice["reload_supported"] = false;
  advice["reload_api"] = nullptr;
  advice["user_action"] = "restart_host_app";
  advice["user_message"] = std::move(user_message);
  advice["next_steps"] = std::move(next_steps);
  return advice;
}

ordered_json need_install_path_answer(const InstallPathTexts& texts) {
  ordered_json answer = ordered_json::object();
  answer["status"] = "need_install_path";
  answer["options"] = {"workspace", "user"};
  answer["message"] = texts.need_message;
  return answer;
}

base::Expected<skills::SkillInstallTarget, ordered_json> resolve_install_target(
    std::string_view install_path, const std::optional<std::string>& workspace_root, const InstallPathTexts& texts) {
  std::optional<std::string_view> root;
  // An empty workspace_root counts as not given, so "" and an absent argument lead to the same
  // result.
  if (workspace_root && !workspace_root->empty()) root = *workspace_root;
  auto target = skills::parse_install_path(install_path, root);
  if (target) return std::move(*target);
  using K = skills::InstallPathError::Kind;
  ordered_json answer = ordered_json::object();
  switch (target.error().kind) {
    case K::WorkspaceRootMissing:
      answer["status"] = "workspace_root_required";
      answer["received_install_path"] = install_path;
      answer["hint"] = texts.root_required_hint;
      // The example appears only for callers that supply a message id, since it shows a call with
      // a message_id argument.
      if (texts.example_message_id) {
        answer["example"] = {{"message_id", *texts.example_message_id},
                             {"install_path", "workspace"},
                             {"workspace_root", "/Users/alice/Documents/my-project"}};
      }
      break;
    case K::WorkspaceRootNotAbsolute:
      answer["status"] = "workspace_root_not_absolute";
      answer["received"] = target.error().value;
      answer["hint"] = texts.not_absolute_hint;
      break;
    case K::InvalidInstallPath:
      answer["status"] = "invalid_install_path";
      answer["received"] = target.error().value;
      answer["options"] = {"workspace", "user"};
      break;
  }
  return base::unexpected(std::move(answer));
}

}  // namespace tavrel::agent::mcp
