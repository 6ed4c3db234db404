// An invite fragment from another agent, as the plain Base64 text and as raw MessagePack: every
// input reads or is refused; a fragment that reads writes back into bytes that read as itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "agent/services/invite_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto plain = decode_invite_fragment(text)) (void)check_invite_fragment(*plain, 1'780'000'000);

  auto fragment = read_invite_fragment(std::span(data, size));
  if (fragment) {
    const auto bytes = encode_invite_fragment_bytes(*fragment);
    auto again = read_invite_fragment(bytes);
    if (!again || !(*again == *fragment)) std::abort();
    (void)check_invite_fragment(*fragment, fragment->timestamp);
  }
  return 0;
}
