// Any JSON value as the arguments of every read-only tool: no crash, and every result is an object
// or an AgentError. The argument readers agree with each other on every member of an object.
// One core, opened once per process on a temporary data directory with an in-memory key store.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "fuzz/support/tool_world.hpp"

namespace {

namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;

constexpr std::string_view kReadOnlyTools[] = {
    "tavrel_help",           "tavrel_route",           "tavrel_status",        "tavrel_message_inbox",
    "tavrel_message_inbox_since", "tavrel_message_get", "tavrel_message_history", "tavrel_message_search",
    "tavrel_receipt_list",
};

void check_readers(const ordered_json& args) {
  if (!args.is_object()) return;
  for (const auto& [key, member] : args.items()) {
    const auto i64 = mcp::arg_i64(args, key);
    const auto u64 = mcp::arg_u64(args, key);
    const auto low = mcp::arg_u32_low(args, key);
    const auto clamped = mcp::arg_u32_clamped(args, key, 200);
    if (u64.has_value() != low.has_value() || u64.has_value() != clamped.has_value()) std::abort();
    if (u64 && (*low != static_cast<std::uint32_t>(*u64) || *clamped != std::min<std::uint64_t>(*u64, 200))) std::abort();
    if (i64 && u64 && static_cast<std::uint64_t>(*i64) != *u64) std::abort();
    if ((i64 || u64) && member.is_number_float()) std::abort();
    if (mcp::arg_text(args, key).has_value() != member.is_string()) std::abort();
    if (mcp::arg_bool(args, key).has_value() != member.is_boolean()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (args.is_discarded()) return 0;
  check_readers(args);
  // No Hermes on the probes' search path; HOME is the data folder.
  auto& w = tavrel::fuzz::process_world(tavrel::fuzz::ToolWorldSetup{.host_probes = true, .home_is_data_dir = true});
  for (const auto name : kReadOnlyTools) {
    const auto result = w.run(name, args);
    if (result && !result->is_object()) std::abort();
  }
  return 0;
}
