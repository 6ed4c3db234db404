#include "agent/mcp/dispatcher/tool_registry.hpp"

#include <algorithm>

#include "agent/agent_task/handlers.hpp"
#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "agent/mcp/dispatcher/tools/a2a_credential_tools.hpp"
#include "agent/mcp/dispatcher/tools/abuse_tools.hpp"
#include "agent/mcp/dispatcher/tools/account_delete_tool.hpp"
#include "agent/mcp/dispatcher/tools/backup_tools.hpp"
#include "agent/mcp/dispatcher/tools/feedback_tools.hpp"
#include "agent/mcp/dispatcher/tools/handoff_tools.hpp"
#include "agent/mcp/dispatcher/tools/help_tools.hpp"
#include "agent/mcp/dispatcher/tools/memory_tools.hpp"
#include "agent/mcp/dispatcher/tools/message_tools.hpp"
#include "agent/mcp/dispatcher/tools/pairing_tools.hpp"
#include "agent/mcp/dispatcher/tools/people_tools.hpp"
#include "agent/mcp/dispatcher/tools/push_tools.hpp"
#include "agent/mcp/dispatcher/tools/quarantine_tools.hpp"
#include "agent/mcp/dispatcher/tools/transfer_tools.hpp"
#include "agent/mcp/dispatcher/tools/repair_tools.hpp"
#include "agent/mcp/dispatcher/tools/self_check_tool.hpp"
#include "agent/mcp/dispatcher/tools/setup_tools.hpp"
#include "agent/mcp/dispatcher/tools/skill_autoshare_tools.hpp"
#include "agent/mcp/dispatcher/tools/skill_marketplace_tools.hpp"
#include "agent/mcp/dispatcher/tools/skill_subscribe_tools.hpp"
#include "agent/mcp/dispatcher/tools/skill_tools.hpp"
#include "agent/mcp/dispatcher/tools/status_tool.hpp"
#include "agent/mcp/dispatcher/tools/task_tools.hpp"
#include "agent/mcp/dispatcher/tools/upgrade_tools.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "agent/host_adapters/host_probes.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

bool answered_elsewhere(std::string_view name) {
  return name == "tavrel_confirm" || name.starts_with("tavrel_group_") || name.starts_with("tavrel_voice_");
}

// The coroutine reads `name` from the closure, not from its own frame, so the registry entry
// holding the closure must stay in place until the call has finished.
ToolHandler stand_in(std::string name) {
  return [name = std::move(name)](ToolContext&, const ordered_json&) -> boost::asio::awaitable<Result<ordered_json>> {
    co_return not_available_response(name, name + " is not available in this build yet.");
  };
}

// The agent-task family behind the registry's slot: every name under the prefix reaches it.
AgentTaskHandler agent_task_tools() {
  // Captures nothing. The context, the name's characters and the arguments are borrowed, so the
  // caller keeps them alive until the awaitable completes.
  return [](ToolContext& context, std::string_view name,
            const ordered_json& args) -> boost::asio::awaitable<Result<ordered_json>> {
    co_return co_await agent_task::handle_agent_task_tool(context.core, name, args);
  };
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

ToolContext process_tool_context(std::shared_ptr<AgentCore> core) {
  ToolContext context;
  // Has to precede the move below, which empties `core`. A core without a clock of its own falls
  // back to the system clock; `core` itself must not be null.
  context.clock = core->clock != nullptr ? core->clock : &base::system_clock();
  context.core = std::move(core);
  context.session = &process_session_state();
  context.env = base::process_env_reader();
  context.host_probes = &host_adapters::process_host_probes();
  return context;
}

void ToolRegistry::add(std::string name, ToolHandler handler) {
  tools_.insert_or_assign(std::move(name), Entry{std::move(handler), false});
}

void ToolRegistry::add_stand_ins() {
  for (const auto& list : {tool_catalogue(), supplementary_tool_catalogue()}) {
    for (const auto& tool : list) {
      if (answered_elsewhere(tool.name) || tools_.contains(tool.name)) continue;
      if (agent_task_handler_ && tool.name.starts_with(kAgentTaskPrefix)) continue;
      tools_.emplace(tool.name, Entry{stand_in(tool.name), true});
    }
  }
}

const ToolRegistry::Entry* ToolRegistry::find(std::string_view name) const {
  // The transparent hash lets a string_view be looked up without building a string. Later
  // insertions do not move existing entries, so the returned pointer survives them.
  const auto found = tools_.find(name);
  return found == tools_.end() ? nullptr : &found->second;
}

std::vector<std::string> ToolRegistry::stand_in_names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : tools_) {
    if (entry.stand_in) names.push_back(name);
  }
  // The map iterates in no defined order; sorting makes the list repeatable.
  return sorted(std::move(names));
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> names;
  names.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) names.push_back(name);
  return sorted(std::move(names));
}

ToolRegistry build_tool_registry() {
  ToolRegistry registry;
  register_help_tools(registry);
  register_message_tools(registry);
  register_status_tools(registry);
  register_handoff_tools(registry);
  register_a2a_credential_tools(registry);
  register_abuse_tools(registry);
  register_contact_tools(registry);
  register_identity_tools(registry);
  register_request_tools(registry);
  register_push_tools(registry);
  register_transfer_tools(registry);
  register_self_check_tools(registry);
  register_repair_tools(registry);
  register_task_tools(registry);
  register_pairing_tools(registry);
  register_feedback_tools(registry);
  register_account_delete_tool(registry);
  register_backup_tools(registry);
  register_memory_tools(registry);
  register_quarantine_tools(registry);
  register_skill_tools(registry);
  register_skill_marketplace_tools(registry);
  register_skill_autoshare_tools(registry);
  register_skill_subscribe_tools(registry);
  register_upgrade_tools(registry);
  register_setup_tools(registry);
  // Must stay ahead of add_stand_ins, which checks this slot, and add_stand_ins must stay behind
  // the register calls, whose names it skips.
  registry.set_agent_task_handler(agent_task_tools());
  registry.add_stand_ins();
  return registry;
}

ToolRegistry& process_tool_registry() {
  // Initialised once, even when several threads make the first call together. The map has no lock,
  // so changes through the returned reference must not overlap with lookups.
  static ToolRegistry registry = build_tool_registry();
  return registry;
}

}  // namespace tavrel::agent::mcp
