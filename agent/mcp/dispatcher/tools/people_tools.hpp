#pragma once
// The address-book and self tools: contacts (list, get, search, alias, tags, delete, observed
// capabilities), the agent's identity and settings (identity views, display name, unified-identity
// rollback, chat language, telemetry choice), and message requests with notification policies.
// Every tool reads its arguments with the frame's readers and answers an ordered JSON object; a
// missing argument and a service failure leave as the AgentError of the frame's table or service.
//
// The tools keep no state and hold no lock: each awaits its service calls one after the other on the
// caller's task, and the services run their statements on the blocking pool.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/tool_registry.hpp"
#include "agent/notifications/policy.hpp"

namespace tavrel::agent::mcp {

// An optional text member of these answers: the text, or null.
inline nlohmann::ordered_json answer_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// The seven tavrel_contact_* tools.
void register_contact_tools(ToolRegistry& registry);
// tavrel_identity_{info,intro,set_display_name,rollback}, tavrel_tavrel_id,
// tavrel_settings_{set,get}_language, tavrel_telemetry_{optin,optout}.
void register_identity_tools(ToolRegistry& registry);
// tavrel_request_{list,accept,reject,block}, tavrel_notify_pending, tavrel_notify_policy_{get,set}.
void register_request_tools(ToolRegistry& registry);

// The policy tavrel_notify_policy_set stores for `args`: the built-in default with the target
// ("*", "" or none → global, any other text → that contact), PolicyKind::from_word of "policy"
// (absent or not text: active), and each argument of the right JSON type in place of its default
// (list elements of other types skipped, hours and weekdays cut to their low 8 bits, quiet hours
// only with both hours). A "policy" word that names no kind fails with AgentError::Messaging "policy
// must be one of: all, mentions, none (or active, mention_only, silent, custom)".
Result<notifications::NotificationPolicy> notify_policy_from_args(const nlohmann::ordered_json& args);

}  // namespace tavrel::agent::mcp
