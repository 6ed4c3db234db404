#pragma once
// The tool routes of the IPC API: the thirty fixed routes (one table), the generic
// POST /api/v1/tool/{name}, and dispatch_tool, which runs one call through the tool front with the
// session type "ipc_http" and answers the reply envelope: {"data": result} with 200, or
// {"error": {"code", "message"}} with the status and code of the error's kind and its display text.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"
#include "agent/core/error.hpp"
#include "zizaru/ipc/http_answer.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru {

// The argument member that marks a replay after the user confirmed; no caller of the API may set it.
inline constexpr std::string_view kConfirmedMarker = "__tavrel_confirmed_via_pending_id";

struct FixedToolRoute {
  std::string_view path;
  bool post;  // POST with the JSON body as the arguments; else GET (and HEAD) with {}
  std::string_view tool;
};

// The thirty fixed routes, in the order the router registers them.
std::span<const FixedToolRoute> fixed_tool_routes();

// The envelope of one outcome: compact, invalid UTF-8 replaced.
HttpAnswer envelope_answer(agent::Result<nlohmann::ordered_json> outcome);

// Removes the confirmation marker from an object (other members keep their order); any other value
// is passed on as it is. Then runs the front and answers the envelope; what the front leaves for
// after the answer goes to the request's after_answer, or runs before the envelope without one.
boost::asio::awaitable<HttpAnswer> dispatch_tool(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                 std::string name, nlohmann::ordered_json arguments,
                                                 const IpcRequest& request);

// A GET route: the body, if any, dropped unread; the tool runs with {}.
boost::asio::awaitable<HttpAnswer> tool_route_get(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                  std::string_view tool, const IpcRequest& request);
// A POST route: the JSON body (keeping a repeated member's last value) is the arguments; a body that
// cannot be read is answered by the body reader and the tool does not run.
boost::asio::awaitable<HttpAnswer> tool_route_post(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                   std::string_view tool, const IpcRequest& request);
// POST /api/v1/tool/{name}: `encoded_name` is the path segment as sent. Not UTF-8 once
// percent-decoded: 400 "Invalid URL: ..." before the body is read.
boost::asio::awaitable<HttpAnswer> tool_by_name(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                std::string_view encoded_name, const IpcRequest& request);

}  // namespace tavrel::zizaru
