// Any bytes as a user message: the router always answers an object that holds `should_handle` (a
// boolean) and `confidence` (one of three), uses only its own member names, and writes out as JSON
// that reads back the same.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/intent_router.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::array<std::string_view, 12> kMembers = {
    "should_handle", "intent",       "tool",   "tool_args", "category",   "answer",
    "confirm_prompt", "clarification_prompt", "option_tools", "option_args", "hint", "confidence"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto decision = tavrel::agent::mcp::route_intent(message);
  require(decision.is_object());
  require(decision.contains("should_handle") && decision["should_handle"].is_boolean());
  require(decision.contains("confidence") && decision["confidence"].is_string());
  const auto confidence = decision["confidence"].get<std::string>();
  require(confidence == "high" || confidence == "medium" || confidence == "low");
  for (const auto& [name, value] : decision.items()) {
    require(std::find(kMembers.begin(), kMembers.end(), name) != kMembers.end());
  }
  const auto again = nlohmann::ordered_json::parse(decision.dump(), nullptr, false);
  require(again == decision);
  return 0;
}
