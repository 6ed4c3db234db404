#pragma once
// How every tool reads its arguments. A key reads the member of that name, or JSON null when the
// arguments are not an object or lack it; an accessor then yields a value only for a member of its
// own JSON type (an integer accessor also wants a number without a fraction that fits its range),
// so a number written as a text, "true", 2.0 or 1e3 reads as absent and the tool takes its default.
//
// A missing required argument ends a tool with a fixed error whose variant and text hosts already
// match on; those live in one table here, consulted by the require_* readers, so that a later tool
// reuses its row rather than spelling the text again.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"

namespace tavrel::agent::mcp {

// The member `key` of `args`, or JSON null.
const nlohmann::ordered_json& arg_member(const nlohmann::ordered_json& args, std::string_view key);

std::optional<std::string> arg_text(const nlohmann::ordered_json& args, std::string_view key);
std::optional<bool> arg_bool(const nlohmann::ordered_json& args, std::string_view key);
// The member itself when it is a list (or an object); borrowed from `args`.
const nlohmann::ordered_json* arg_list(const nlohmann::ordered_json& args, std::string_view key);
const nlohmann::ordered_json* arg_object(const nlohmann::ordered_json& args, std::string_view key);
// A whole number in the signed 64-bit range.
std::optional<std::int64_t> arg_i64(const nlohmann::ordered_json& args, std::string_view key);
// A whole number in 0 ..= 2^64-1.
std::optional<std::uint64_t> arg_u64(const nlohmann::ordered_json& args, std::string_view key);
// The low 32 bits of arg_u64: 2^32+5 reads as 5 (the limits that have always been read this way).
std::optional<std::uint32_t> arg_u32_low(const nlohmann::ordered_json& args, std::string_view key);
// arg_u64 capped at `max`.
std::optional<std::uint32_t> arg_u32_clamped(const nlohmann::ordered_json& args, std::string_view key,
                                             std::uint32_t max);

// One row of the required-argument table: the tool, the key whose absence it reports, the error.
struct RequiredArgument {
  std::string_view tool;
  std::string_view key;
  AgentErrorKind variant;
  std::string_view text;
};

// Every row, in a stable order.
std::span<const RequiredArgument> required_argument_table();
// The row of (tool, key), when there is one.
const RequiredArgument* find_required_argument(std::string_view tool, std::string_view key);
// The error of that row; a pair without a row (a tool reading a key the table does not know) gets
// Messaging "missing {key}", the commonest form.
AgentError missing_argument(std::string_view tool, std::string_view key);

// arg_text / arg_i64 of a required argument: the value, or the row's error.
Result<std::string> require_text(const nlohmann::ordered_json& args, std::string_view tool, std::string_view key);
Result<std::int64_t> require_i64(const nlohmann::ordered_json& args, std::string_view tool, std::string_view key);

}  // namespace tavrel::agent::mcp
