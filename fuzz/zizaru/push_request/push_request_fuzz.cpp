// The push hook's two request bodies: any bytes either read as a record or are refused with a
// text; a record read writes back into JSON that reads as the same record, and a window ping's
// observation always leaves room for its 24-hour window.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "zizaru/ipc/push_routes_requests.hpp"

namespace {

using namespace tavrel;
using ordered_json = nlohmann::ordered_json;

base::json::ReadOptions options() {
  return {.max_depth = 127, .repeated = base::json::RepeatedMembers::kReport};
}

template <class Read, class Write>
void check(const base::json::StrictDocument& document, Read read, Write write) {
  const auto record = read(document);
  if (!record) {
    if (record.error().empty()) std::abort();
    return;
  }
  const std::string again = write(*record).dump();
  const auto reread = base::json::read_strict(again, options());
  if (!reread) std::abort();
  const auto same = read(*reread);
  if (!same || !(*same == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = base::json::read_strict(text, options());
  if (!document) return 0;
  check(document.value(), zizaru::read_auto_register_request, [](const zizaru::PushAutoRegisterRequest& r) {
    ordered_json out{{"proof_code", r.proof_code}, {"host", r.host}, {"platform", r.platform}, {"chat_id", r.chat_id}};
    if (r.scope) out["scope"] = *r.scope;
    return out;
  });
  check(document.value(), zizaru::read_window_ping_request, [](const zizaru::WhatsappWindowPingRequest& r) {
    if (r.observed_at_ms > zizaru::kMaxObservedAtMs) std::abort();
    return ordered_json{{"chat_id", r.chat_id}, {"observed_at_ms", r.observed_at_ms}};
  });
  return 0;
}
