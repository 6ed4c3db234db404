// JSON from other processes: every input either reads or is refused with an error text; a value
// that reads as a DaemonError writes back into an array that reads as the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/core/record_forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto error = read_optional_daemon_error(text);
  if (!error && error.error().empty()) std::abort();
  if (error && error->has_value()) {
    const std::string again = nlohmann::json::array({(*error)->code, (*error)->message}).dump();
    auto reread = read_optional_daemon_error(again);
    if (!reread || !reread->has_value() || **reread != **error) std::abort();
  }
  for (auto read : {+[](std::string_view t) { return read_profile_mode(t).has_value(); },
                    +[](std::string_view t) { return read_host_kind(t).has_value(); },
                    +[](std::string_view t) { return read_profile_scope(t).has_value(); },
                    +[](std::string_view t) { return read_proof_host_type(t).has_value(); },
                    +[](std::string_view t) { return read_p2p_signal_kind(t).has_value(); }}) {
    (void)read(text);
  }
  auto index = read_json_enum_index(text, kHostKindTexts);
  if (index && *index >= std::size(kHostKindTexts)) std::abort();
  return 0;
}
