// Message bodies from peers read back as inline files: a view, when there is one, has its seven
// members in order, carries the content only below the cap and then with exactly the size it
// reports, and otherwise a hint naming that size.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/mcp/dispatcher/file_risk.hpp"
#include "agent/mcp/dispatcher/inline_file_view.hpp"
#include "base/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::mcp;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto view = decode_file_inline(body, "msg-1");
  if (!view) return 0;
  static const char* const kMembers[] = {"kind", "filename", "content_type", "decoded_bytes",
                                         "bytes_b64", "oversize", "read_hint"};
  if (view->size() != 7) std::abort();
  std::size_t i = 0;
  for (const auto& member : view->items()) {
    if (member.key() != kMembers[i++]) std::abort();
  }
  if ((*view)["filename"].get<std::string>().empty()) std::abort();
  const auto decoded_bytes = (*view)["decoded_bytes"].get<std::uint64_t>();
  const bool oversize = (*view)["oversize"].get<bool>();
  if (oversize != (decoded_bytes >= kInlineFileLimit)) std::abort();
  if (oversize) {
    const auto& hint = (*view)["read_hint"];
    if (!(*view)["bytes_b64"].is_null() || !hint.is_string()) std::abort();
    if (hint.get<std::string>().find("Attachment " + std::to_string(decoded_bytes) + " bytes") != 0) std::abort();
    return 0;
  }
  const auto& content = (*view)["bytes_b64"];
  if (!content.is_string() || !(*view)["read_hint"].is_null()) std::abort();
  const auto exact = tavrel::base::base64_strict_decoded_size(content.get<std::string>());
  if (!exact || *exact != decoded_bytes) std::abort();
  return 0;
}
