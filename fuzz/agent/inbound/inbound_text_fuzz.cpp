// Untrusted message text: the scans and the preview sanitiser never crash, and what they return is
// framed and valid UTF-8 whatever bytes arrive.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/security/content_scan.hpp"
#include "agent/security/safe_text.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::security;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string safe = markdown_to_safe_text(bytes);
  if (!tavrel::base::is_valid_utf8(safe)) std::abort();
  if (!safe.starts_with(std::string(kBeginMarker) + "\n") || !safe.ends_with("\n" + std::string(kEndMarker))) {
    std::abort();
  }
  if (tavrel::base::is_valid_utf8(bytes)) {
    const auto screened = sanitize_inbound_text(bytes);
    if (screened.layers.size() != 2 || !tavrel::base::is_valid_utf8(screened.text)) std::abort();
    if (screened.blocked != screened.block_reason.has_value()) std::abort();
  }
  return 0;
}
