// Any bytes as a message body: neither view fails; a body with a card always has a summary; the
// card's kind is one of the four shown kinds; the summary holds its five members in order; a
// hand-off's payload is shown exactly as sent, member order included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/session_envelope.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mcp = tavrel::agent::mcp;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto card = mcp::render_session_envelope(body);
  const auto summary = mcp::session_envelope_summary(body);
  if (card) require(summary.has_value());
  if (summary) {
    require(summary->size() == 5);
    auto it = summary->begin();
    for (const char* name : {"topic", "current_round", "max_rounds", "state", "current_message"}) {
      require(it.key() == name);
      ++it;
    }
    require((*summary)["topic"].is_string() && (*summary)["state"].is_string());
    require((*summary)["current_round"].is_number_unsigned());
  }
  if (card) {
    const auto kind = (*card)["kind"].get<std::string>();
    require(kind == "task" || kind == "handoff" || kind == "review" || kind == "debate_legacy");
    if (kind == "handoff") {
      const auto envelope = nlohmann::ordered_json::parse(body);
      const auto payload = envelope.find("payload");
      require((*card)["payload"].dump() == (payload == envelope.end() ? "null" : payload->dump()));
    }
    require(nlohmann::ordered_json::parse(card->dump(), nullptr, false) == *card);
  }
  return 0;
}
