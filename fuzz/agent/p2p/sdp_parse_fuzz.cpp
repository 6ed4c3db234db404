// A session description from a peer: every text either reads or is refused with a text, and what
// reads is written in our form and reads back as the same description.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/p2p/rtc/sdp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::p2p::rtc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = parse_sdp(SdpType::kOffer, text);
  if (!read) {
    if (read.error().empty()) std::abort();
    return 0;
  }
  // Our writer always states a setup; an absent one is written as actpass.
  if (!read->setup) read->setup = DtlsSetup::kActpass;
  const auto again = parse_sdp(SdpType::kOffer, write_sdp(*read));
  if (!again || !(*again == *read)) std::abort();
  for (const auto& candidate : read->candidates) {
    const auto endpoint = candidate.usable_endpoint();
    if (endpoint && (!endpoint->is_ipv4() || endpoint->port != candidate.port)) std::abort();
  }
  return 0;
}
