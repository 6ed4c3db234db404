#pragma once
// Small edits of JSON objects whose member order is seen by the host: removal that moves the last
// member into the hole, and the removal of the confirmation marker from a call's arguments.
// Pure functions on values the caller owns; safe from any thread.

#include <nlohmann/json.hpp>

#include <string_view>

namespace tavrel::agent::mcp {

// The member the tool-call entry sets, with the value true, on a call it replays itself after a
// confirmation. A call that comes from outside must never carry it.
inline constexpr std::string_view kConfirmedViaPendingId = "__tavrel_confirmed_via_pending_id";

namespace json_object {

// Removes the member `name` from `object` (an object) by moving its last member into the removed
// member's place; the others keep their order. Returns whether a member was removed.
bool swap_remove(nlohmann::ordered_json& object, std::string_view name);

}  // namespace json_object

// Removes the confirmation marker, whatever its value, when `arguments` is an object; nested
// objects and every other value are left as they are.
void strip_confirmed_via_pending_id(nlohmann::ordered_json& arguments);

}  // namespace tavrel::agent::mcp
