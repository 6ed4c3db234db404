/*
 * Takes a tool name to the code that answers it. resolve_tool() picks a route without running
 * anything, and execute_tool_in() acts on that route with a handler, a fixed "coming soon" answer
 * or an error. execute_tool() supplies the process's context and registry. Callers reach it
 * through a replaceable executor, kept under a mutex and copied out for each use.
 */
#include "agent/mcp/dispatcher/execute_tool.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "agent/mcp/dispatcher/message_presentation.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

struct LaterPhaseFamily {
  std::string_view prefix;
  std::string_view feature;
  std::string_view message;
};

// Read by both resolve_tool() and later_phase_answer(). No prefix here begins another, so the
// order of the rows doesn't affect the result.
constexpr std::array<LaterPhaseFamily, 5> kLaterPhaseFamilies = {{
    {"tavrel_group_", "groups",
     "Group messaging is coming soon. For now, you can chat one-on-one with your contacts."},
    {"tavrel_task_", "tasks", "Task management is coming soon. You can set reminders by telling me what to remember."},
    {"tavrel_voice_", "voice", "Voice messages are coming soon. You can send text messages to your contacts right now."},
    {"tavrel_memory_", "memory", "Enhanced memory features are coming soon."},
    {"tavrel_transfer_", "transfer",
     "Large file transfer (P2P) is coming soon. You can send files under 256KB right now."},
}};

AgentError not_owned_agent_task(std::string_view name) {
  return {AgentErrorKind::kMessaging, "agent_task handlers do not own tool '" + std::string(name) + "'"};
}

std::mutex executor_mutex;
// Call only with executor_mutex held. An empty function means none is installed, and the default
// then applies.
ToolExecutor& installed_executor() {
  static ToolExecutor executor;
  return executor;
}

}  // namespace

std::optional<ordered_json> later_phase_answer(std::string_view name) {
  for (const auto& family : kLaterPhaseFamilies) {
    if (name.starts_with(family.prefix)) return not_available_response(family.feature, family.message);
  }
  return std::nullopt;
}

// The returned entry points into `registry` and is borrowed from it. For example,
// "tavrel_agent_task_x", absent from the registry, gives AgentTask with a handler installed and
// AgentTaskRefused without one.
ResolvedTool resolve_tool(const ToolRegistry& registry, std::string_view name) {
  const bool agent_task_name = name.starts_with(kAgentTaskPrefix);
  const bool agent_task_served = agent_task_name && static_cast<bool>(registry.agent_task_handler());
  if (const auto* entry = registry.find(name)) {
    if (entry->stand_in && agent_task_served) return {ToolRoute::AgentTask, nullptr};
    return {ToolRoute::Registered, entry};
  }
  for (const auto& family : kLaterPhaseFamilies) {
    if (name.starts_with(family.prefix)) return {ToolRoute::Family, nullptr};
  }
  if (agent_task_name) return {agent_task_served ? ToolRoute::AgentTask : ToolRoute::AgentTaskRefused, nullptr};
  return {ToolRoute::Unknown, nullptr};
}

boost::asio::awaitable<Result<ordered_json>> execute_tool_in(ToolContext& context, const ToolRegistry& registry,
                                                             std::string_view name, const ordered_json& args) {
  const ResolvedTool resolved = resolve_tool(registry, name);
  switch (resolved.route) {
    case ToolRoute::Registered:
      co_return co_await resolved.entry->handler(context, args);
    case ToolRoute::AgentTask:
      co_return co_await registry.agent_task_handler()(context, name, args);
    case ToolRoute::Family:
      // The optional is dereferenced unchecked because resolve_tool() reached this route by the
      // same prefix test on the same table. Keep the two loops in step, or this could read an
      // empty optional.
      co_return std::move(*later_phase_answer(name));
    case ToolRoute::AgentTaskRefused:
      co_return fail(not_owned_agent_task(name));
    case ToolRoute::Unknown:
      break;
  }
  co_return fail(AgentError::not_found("unknown tool: " + std::string(name)));
}

boost::asio::awaitable<Result<ordered_json>> execute_tool(std::shared_ptr<AgentCore> core, std::string_view name,
                                                          ordered_json args) {
  // Tools read any non-object as {}; normalising once keeps that rule out of every tool.
  if (!args.is_object()) args = ordered_json::object();
  // The context and `args` live in this coroutine's frame, which lasts until the awaited call
  // ends, so execute_tool_in() can take both by reference.
  ToolContext context = process_tool_context(std::move(core));
  co_return co_await execute_tool_in(context, process_tool_registry(), name, args);
}

ToolExecutor default_tool_executor() {
  // Takes `name` as an owned string, so the view handed to execute_tool() stays valid across
  // suspensions. It captures nothing, since a coroutine lambda's captures die with the lambda
  // object.
  return [](std::shared_ptr<AgentCore> core, std::string name,
            ordered_json args) -> boost::asio::awaitable<Result<ordered_json>> {
    co_return co_await execute_tool(std::move(core), name, std::move(args));
  };
}

ToolExecutor process_tool_executor() {
  std::lock_guard lock(executor_mutex);
  if (!installed_executor()) return default_tool_executor();
  return installed_executor();
}

ToolExecutor install_tool_executor(ToolExecutor executor) {
  std::lock_guard lock(executor_mutex);
  // The swap happens in one step under the lock, so no install is lost between reading and
  // replacing. Passing the returned executor back in restores the earlier behaviour, even if none
  // was installed.
  ToolExecutor previous = std::exchange(installed_executor(), std::move(executor));
  return previous ? previous : default_tool_executor();
}

}  // namespace tavrel::agent::mcp
