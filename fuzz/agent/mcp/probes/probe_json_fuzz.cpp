// The host-detection and OpenClaw probes on any document: both read it the same way (Unknown for
// both or for neither), they answer only on JSON that nlohmann's parser accepts too, and a document
// they read, placed as our server's entry, makes OpenClaw's configuration register it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/setup_probes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::agent::mcp::ProbeAnswer;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ProbeAnswer host = tavrel::agent::mcp::host_detection_answer(text);
  const ProbeAnswer openclaw = tavrel::agent::mcp::openclaw_registration_answer(text);
  if ((host == ProbeAnswer::Unknown) != (openclaw == ProbeAnswer::Unknown)) std::abort();
  if (host == ProbeAnswer::Unknown) return 0;
  if (!nlohmann::ordered_json::accept(text)) std::abort();

  const std::string wrapped = R"({"mcp":{"servers":{"tavrel":)" + std::string(text) + "}}}";
  // Three more levels may pass the nesting limit; any other answer than Yes is a fault.
  if (tavrel::agent::mcp::openclaw_registration_answer(wrapped) == ProbeAnswer::No) std::abort();
  return 0;
}
