#pragma once
// The answer to the first call of a two-turn tool: the Chinese and English previews of what the
// call will do, the id to confirm, its lifetime and the instructions for the host. Pure functions.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel::agent::mcp {

// The (Chinese, English) preview of the call, read from the arguments as received.
std::pair<std::string, std::string> confirmation_preview(std::string_view tool_name,
                                                         const nlohmann::ordered_json& arguments);

// The first-turn answer object, its members in their fixed order.
nlohmann::ordered_json first_turn_answer(std::string_view id, std::string_view tool_name,
                                         const nlohmann::ordered_json& arguments, std::uint64_t ttl_seconds,
                                         std::uint64_t expires_at_unix);

}  // namespace tavrel::agent::mcp
