#pragma once
// The table of tools: exact name to handler, filled by one register_*_tools function per tool
// family, and the context every handler runs with.
//
// A catalogue name whose family has not registered its tool yet holds a stand-in that answers
// not-available with the tool's own name; registering the tool replaces it. The agent-task family
// is served by the one handler in the registry's agent-task slot; with it installed, its names get
// no stand-in.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/core/error.hpp"
#include "agent/mcp/session_state.hpp"
#include "base/env.hpp"
#include "base/time.hpp"

namespace tavrel::agent::host_adapters {
class HostProbes;
}

namespace tavrel::agent::mcp {

// What a tool may reach besides its arguments. Every pointer is set: execute_tool fills it with the
// process's parts; tests build one with fresh parts on a ManualClock.
struct ToolContext {
  std::shared_ptr<AgentCore> core;
  base::Clock* clock = nullptr;
  SessionState* session = nullptr;
  base::EnvReader env;
  // The host probes of the status tool (their cache lives there).
  host_adapters::HostProbes* host_probes = nullptr;
};

// The context of a call in this process: the core's clock, the process session state, the process
// environment and the process host probes.
ToolContext process_tool_context(std::shared_ptr<AgentCore> core);

using ToolHandler = std::function<boost::asio::awaitable<Result<nlohmann::ordered_json>>(
    ToolContext& context, const nlohmann::ordered_json& args)>;
using AgentTaskHandler = std::function<boost::asio::awaitable<Result<nlohmann::ordered_json>>(
    ToolContext& context, std::string_view name, const nlohmann::ordered_json& args)>;

inline constexpr std::string_view kAgentTaskPrefix = "tavrel_agent_task_";

// The whole answer of a tool that reports only its outcome: {"status": status}.
inline nlohmann::ordered_json status_answer(std::string_view status) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["status"] = status;
  return answer;
}

class ToolRegistry {
 public:
  struct Entry {
    ToolHandler handler;
    bool stand_in = false;
  };

  // Adds or replaces the tool `name`.
  void add(std::string name, ToolHandler handler);
  // Gives every catalogue name without a tool its stand-in, except tavrel_confirm (answered before
  // the dispatcher), the group and voice tools (their families answer them) and, once the
  // agent-task handler is installed, the agent-task tools.
  void add_stand_ins();

  // The entry of exactly `name`, or null.
  const Entry* find(std::string_view name) const;
  // Names holding a stand-in, sorted.
  std::vector<std::string> stand_in_names() const;
  // Every name with an entry, sorted.
  std::vector<std::string> names() const;

  // Install before calls start; the handler is read without a lock.
  void set_agent_task_handler(AgentTaskHandler handler) { agent_task_handler_ = std::move(handler); }
  const AgentTaskHandler& agent_task_handler() const { return agent_task_handler_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> tools_;
  AgentTaskHandler agent_task_handler_;
};

// Every family declares its register_*_tools beside its tools, and build_tool_registry calls them
// all.

// A registry with every family of this build and the stand-ins.
ToolRegistry build_tool_registry();
// The process's registry, built on first use.
ToolRegistry& process_tool_registry();

}  // namespace tavrel::agent::mcp
