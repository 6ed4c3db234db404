// The JSON a contact's IceCandidate signal carries: every text either reads or is refused with a
// text naming its place, and what reads survives being written back as an object and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/p2p/rtc/sdp.hpp"
#include "agent/p2p/signal.hpp"
#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::p2p;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto info = read_candidate_info(text);
  if (!info) {
    if (info.error().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  nlohmann::json object = nlohmann::json::object();
  object["candidate"] = info->candidate;
  object["usernameFragment"] = info->username_fragment ? nlohmann::json(*info->username_fragment) : nlohmann::json();
  const auto again = read_candidate_info(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Text that is not UTF-8 is replaced on writing; everything else must come back unchanged.
  if (!again) std::abort();
  const bool utf8 = tavrel::base::is_valid_utf8(info->candidate) &&
                    (!info->username_fragment || tavrel::base::is_valid_utf8(*info->username_fragment));
  if (utf8 && !(*again == *info)) std::abort();
  // The candidate line itself is the stack's to read: it reads or is refused, never crashes.
  (void)tavrel::agent::p2p::rtc::parse_candidate(info->candidate);
  return 0;
}
