// Any input line: reading it as a request never crashes; an accepted request nests no deeper than
// the bound, and written back out (as its members and as an answer carrying them) it reads again
// as the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/jsonrpc.hpp"

namespace {

namespace mcp = tavrel::agent::mcp;
using ordered_json = nlohmann::ordered_json;

void require(bool condition) {
  if (!condition) std::abort();
}

// Levels of `value`, a scalar counting as none and each container as one.
std::size_t depth(const ordered_json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

ordered_json as_object(const mcp::JsonRpcRequest& request) {
  ordered_json out = ordered_json::object();
  out["jsonrpc"] = request.jsonrpc;
  if (request.id) out["id"] = *request.id;
  out["method"] = request.method;
  if (request.params) out["params"] = *request.params;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto request = mcp::parse_request(tavrel::agent::trim_unicode_whitespace(line));
  if (!request) return 0;

  // The request object is the first level.
  if (request->id) require(depth(*request->id) < mcp::kMaxRequestDepth);
  if (request->params) require(depth(*request->params) < mcp::kMaxRequestDepth);

  const std::string text = mcp::compact_text(as_object(*request));
  const auto again = mcp::parse_request(text);
  require(again.has_value());
  require(again->jsonrpc == request->jsonrpc && again->method == request->method);
  require(again->id == request->id && again->params == request->params);

  // The answer that echoes the id and carries the params is one line of JSON.
  const std::string answer = mcp::compact_text(
      mcp::JsonRpcResponse{request->id.value_or(nullptr), request->params.value_or(nullptr)}.to_json());
  require(answer.find('\n') == std::string::npos);
  require(ordered_json::parse(answer, nullptr, false).is_object());
  return 0;
}
