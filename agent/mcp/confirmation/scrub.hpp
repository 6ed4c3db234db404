#pragma once
// The steps a tool result passes before it reaches the host model, each in place and in this
// order: members carrying key material or relay secrets removed at every depth; any other text of
// exactly 64 hex digits replaced, unless its member names an identifier the user may need; then
// every other text rewritten into plain language, except the paths, URLs and commands the user is
// to act on. Pure functions on values the caller owns; safe
// from any thread (the rewrite patterns are compiled once per process).

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace tavrel::agent::mcp {

// Removes the ten secret members from every object at any depth, in their fixed order; a removal
// moves the object's last member into the hole.
void scrub_secret_keys(nlohmann::ordered_json& value);

// Replaces each text of exactly 64 ASCII hex digits by "[redacted-id]", except a direct value of one
// of the seventeen identifier members. Array elements have no member name, so they are always
// judged. `name` is the member holding `value`; callers pass none.
void contains_stray_hex64(nlohmann::ordered_json& value, std::optional<std::string_view> name = std::nullopt);

// Rewrites each text through security::plain_language_rewrite, except what the user needs as it
// stands: a direct value of the identifier members, `setup_state` and `canonical_state`; every text
// under a member that carries paths, URLs or commands (a name ending in path, dir, url, sidecar,
// command, step or action, or their plurals), at any depth; and inside guidance (a name with the
// word "hint", `user_message`, `display`, `instructions`) the `quoted` commands, URLs and file
// paths, while the narrative around them is rewritten stretch by stretch. Member names are never
// rewritten.
void rewrite_result_strings(nlohmann::ordered_json& value, std::optional<std::string_view> name = std::nullopt);

// Whether the result of `tool_name` goes through rewrite_result_strings: not the admin blocklist
// tools, whose 32-hex mailbox hash the rewrite would turn into "[id]".
bool rewrites_result_of(std::string_view tool_name);

// The three steps over the result of `tool_name` (the executed tool, a replay's own name), then
// the redaction once more over what the rewrite produced: a text the rewrite left as exactly 64 hex
// digits is redacted too. Texts the rewrite leaves alone are unchanged by that second pass.
void scrub_tool_result(nlohmann::ordered_json& result, std::string_view tool_name);

}  // namespace tavrel::agent::mcp
