// A pending-confirmation row's value as any process may find it: the reader accepts only an object
// with a text tool name and a non-negative integer creation second; opening its sealed members
// never crashes; and arguments sealed for the row open back to themselves under the same id.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/mcp/confirmation/pending_confirmation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::mcp;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  constexpr std::array<std::uint8_t, 32> kKey{7, 1, 9};
  auto row = read_confirmation_row(value);
  if (!row) return 0;
  const auto parsed = nlohmann::ordered_json::parse(value, nullptr, false);
  if (!parsed.is_object() || parsed.at("tool_name") != row->tool_name) std::abort();

  nlohmann::ordered_json as_stored = row->tool_args;
  (void)open_confirmation_args(kKey, "conf-fuzz", row->tool_name, as_stored);

  // Every tool that seals, over these arguments.
  for (const std::string_view tool : {"tavrel_backup_restore", "tavrel_task_schedule_message"}) {
    nlohmann::ordered_json sealed = row->tool_args;
    if (!seal_confirmation_args(kKey, "conf-fuzz", tool, sealed)) std::abort();
    nlohmann::ordered_json other_id = sealed;
    if (!open_confirmation_args(kKey, "conf-fuzz", tool, sealed) || sealed != row->tool_args) std::abort();
    const bool had_secret = row->tool_args.is_object() && !sealed_confirmation_args(tool).empty() &&
                            row->tool_args.contains(sealed_confirmation_args(tool)[0]);
    if (had_secret && open_confirmation_args(kKey, "conf-other", tool, other_id)) std::abort();
  }
  return 0;
}
