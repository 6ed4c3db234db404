// Arbitrary JSON as the arguments of each of the fifteen agent-task tools (and of one name they
// do not own) on one core that holds a working task "t1" (the local agent leads it, "peer", a
// contact without a session, responds). The first byte picks the tool, the rest is the argument
// text; text that is no JSON goes in as a JSON string. Every call ends with a JSON object or an
// AgentError, never a crash or an exception.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "fuzz/agent/agent_task/one_working_task.hpp"
#include "fuzz/support/tool_world.hpp"

namespace {

using namespace tavrel;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 16> kToolNames = {
    "tavrel_agent_task_create_draft",   "tavrel_agent_task_send_invites",  "tavrel_agent_task_invite_accept",
    "tavrel_agent_task_invite_decline", "tavrel_agent_task_send_message",  "tavrel_agent_task_complete_round",
    "tavrel_agent_task_produce_artifact", "tavrel_agent_task_delegate",    "tavrel_agent_task_request_input",
    "tavrel_agent_task_provide_input",  "tavrel_agent_task_suspend",       "tavrel_agent_task_resume",
    "tavrel_agent_task_complete",       "tavrel_agent_task_cancel",        "tavrel_agent_task_status",
    "tavrel_agent_task_",
};

// The shared tool world plus the task the inputs act on.
struct ArgsFuzzWorld : fuzz::ToolWorld {
  ArgsFuzzWorld() {
    auto done = core->db->with_connection([&](agent::Connection& c) { return c.exec_batch(fuzz::kOneWorkingTaskSql); });
    if (!done) std::abort();
  }
};

// The argument value of an input: its JSON, or the text itself as a string.
ordered_json arguments_of(std::string_view text) {
  auto document = base::json::read_strict(text, {512, base::json::RepeatedMembers::kKeepLast, {}});
  if (!document) return ordered_json(std::string(text));
  return std::move(*document).take_json();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& world = fuzz::process_world<ArgsFuzzWorld>();
  if (size == 0) return 0;
  const std::string_view name = kToolNames[data[0] % kToolNames.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Through the dispatcher, whose agent-task slot holds the handler.
  auto result = world.run(name, arguments_of(text));
  if (result && !result->is_object()) std::abort();
  if (name == "tavrel_agent_task_" && result) std::abort();
  return 0;
}
