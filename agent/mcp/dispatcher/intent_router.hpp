#pragma once
// The intent router: one free-text message of the user in, a routing decision out — the tool that
// should handle it and how sure the router is, a fixed answer to a how-to question, or a clarifying
// question. Deterministic: fixed Chinese and English phrase tables tried in a fixed order, the first
// hit deciding. It only decides; the host's assistant makes the call it names.
//
// Behind the tool tavrel_route and the route-intent command. Safe from any thread; reads no database.

#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::agent::mcp {

// The decision as a JSON object whose members are in their fixed order; it always holds
// `should_handle` and `confidence`. Never fails: every message, the empty one included, is routed.
// Bytes that are not UTF-8 are read as U+FFFD.
nlohmann::ordered_json route_intent(std::string_view message);

// Whether the lower-cased message reads as product feedback.
bool is_feedback_message(std::string_view lowered);

}  // namespace tavrel::agent::mcp
