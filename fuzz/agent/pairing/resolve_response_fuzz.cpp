// The relay's resolve answer: every body reads or is refused with a description, never both; a
// body that reads carries an i64 expiry and the ciphertext text as given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/services/short_link.hpp"
#include "agent/services/short_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = parse_resolve_body(text);
  if (!body) {
    if (body.error().empty()) std::abort();
    return 0;
  }
  if (auto bytes = base64url_decode(body->ciphertext)) {
    if (base64url_encode(*bytes) != body->ciphertext) std::abort();
  }
  return 0;
}
