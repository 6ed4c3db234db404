#pragma once
// The fifteen agent-task tools (names beginning "tavrel_agent_task_") behind one entry, and the
// argument readers they share.
//
// A tool that acts on a task reads the task, the local agent's rows, asks the state machine and
// records what it did in one transaction under one hold of the database lock, so a step is never
// decided on a state another writer has changed meanwhile. The envelopes go out after the commit,
// without the lock, one recipient after the other, each as a Json message bounded by the send path:
// a call takes as long as its sends together and adds no time limit of its own.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::agent_task {

// How deep a JSON text given as an argument (metadata_json, parts_json, sla_result_json) may nest.
inline constexpr std::size_t kArgumentJsonMaxDepth = 128;

// Runs the tool `name` (one of the fifteen, byte for byte) with `args`. Any other name, one with the
// prefix included, is Messaging "agent_task handlers do not own tool '{}'" and no argument is read.
// Results are JSON objects; refusals are AgentError::Messaging with the tools' texts, store and
// send failures come as they are.
boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_agent_task_tool(std::shared_ptr<AgentCore> core,
                                                                              std::string_view name,
                                                                              nlohmann::ordered_json args);

// The member's text when it is a non-empty string; else Messaging "missing required argument '{}'".
Result<std::string> required_string_arg(const nlohmann::ordered_json& args, std::string_view name);

// The text split at every comma, each piece trimmed of Unicode white space, empty pieces dropped;
// order and repeats kept. None gives the empty list.
std::vector<std::string> split_id_list(const std::optional<std::string>& text);

// A JSON number written as an integer that fits a signed 64-bit value; anything else (3.0, 1e3, a
// string, 2^63) reads as absent.
std::optional<std::int64_t> optional_integer_arg(const nlohmann::ordered_json& args, std::string_view name);

// True only for the JSON value true.
bool optional_flag_arg(const nlohmann::ordered_json& args, std::string_view name);

// `text` read as one JSON value (repeated members keep the last, at most kArgumentJsonMaxDepth
// deep); else Messaging "{what} {reader's message}", e.g. what = "parts_json must be JSON:".
Result<nlohmann::ordered_json> json_text_arg(std::string_view text, std::string_view what);

}  // namespace tavrel::agent::agent_task
