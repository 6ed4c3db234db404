#pragma once
// How the message tools present what they answer. For now: the uniform answer of a feature that
// this build does not offer. Pure; safe from any thread.

#include <nlohmann/json.hpp>

#include <string_view>

namespace tavrel::agent::mcp {

// {"status": "not_available", "message": message, "feature": feature, "available_in": "upcoming
// release"}, members in that order.
nlohmann::ordered_json not_available_response(std::string_view feature, std::string_view message);

}  // namespace tavrel::agent::mcp
