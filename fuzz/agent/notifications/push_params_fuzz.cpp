// PushParams from another process: every text either reads or is refused with a text, and what
// reads writes back into JSON that reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/notifications/push_params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::notifications;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto params = read_push_params(text);
  if (!params) {
    if (params.error().empty()) std::abort();
    return 0;
  }
  const auto again = read_push_params(push_params_to_json(*params).dump());
  if (!again || !(*again == *params)) std::abort();
  if (params->preview && truncate_preview(truncate_preview(*params->preview)) != truncate_preview(*params->preview)) {
    std::abort();
  }
  return 0;
}
