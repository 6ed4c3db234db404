#include "agent/mcp/dispatcher/tool_call_entry.hpp"

#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "agent/mcp/tools/catalogue.hpp"

namespace tavrel::agent::mcp {

boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_tools_call(std::shared_ptr<AgentCore> core,
                                                                         std::string name,
                                                                         nlohmann::ordered_json arguments,
                                                                         std::string session_type) {
  (void)core;
  (void)arguments;
  (void)session_type;
  if (!find_tool(name)) co_return fail(AgentError::not_found("unknown tool: " + name));
  co_return not_available_response(name, name + " is not available in this build yet.");
}

}  // namespace tavrel::agent::mcp
