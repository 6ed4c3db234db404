// An accepted text, rebuilt as a JSON object from the returned fields, is accepted from that value
// with an equal result; a refused text gives exactly one of the three error kinds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/task_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::protocol;
  auto parsed = parse_task_envelope(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    const auto& reason = parsed.error().reason;
    if (reason.valueless_by_exception() || parsed.error().text().empty()) std::abort();
    return 0;
  }
  nlohmann::json rebuilt = {{"tr_agent_task", parsed->tr_agent_task}, {"event", parsed->event}, {"task_id", parsed->task_id}};
  if (parsed->semantic_intent) rebuilt["semantic_intent"] = semantic_intent_name(*parsed->semantic_intent);
  if (parsed->sla_terms) rebuilt["sla_terms"] = *parsed->sla_terms;
  if (parsed->sla_result) rebuilt["sla_result"] = *parsed->sla_result;
  auto again = task_envelope_from_value(rebuilt);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
