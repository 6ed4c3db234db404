// A short invite token or URL as a user pastes it: every text parses or is refused; a token that
// parses encodes to 34 characters that parse back to the same token.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "agent/services/short_token.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto token = ShortToken::parse(text);
  if (!token) {
    if (token.error().detail().empty()) std::abort();
    return 0;
  }
  const std::string encoded = token->encode();
  if (encoded.size() != 34) std::abort();
  auto again = ShortToken::parse(encoded);
  if (!again || again->version != token->version || again->lookup_id != token->lookup_id ||
      !std::equal(again->link_secret.span().begin(), again->link_secret.span().end(),
                  token->link_secret.span().begin())) {
    std::abort();
  }
  return 0;
}
