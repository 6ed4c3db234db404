// Arbitrary bytes as a message body, with an arbitrary cut length and content type, through the
// inbox's body, image and file views: every answer serialises as valid UTF-8, and a cut preview is
// a prefix of the shown text that ends on a character boundary.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/dispatcher/inline_file_view.hpp"
#include "agent/mcp/dispatcher/tools/inbox_body_view.hpp"
#include "base/utf8.hpp"

namespace {

void must_serialise(const nlohmann::ordered_json& value) {
  try {
    const std::string text = value.dump();
    if (!tavrel::base::is_valid_utf8(text)) std::abort();
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::mcp;
  if (size < 5) return 0;
  // Byte 0: the view and whether a cut length is given; bytes 1-4: the cut length.
  const std::uint8_t mode = data[0];
  std::uint32_t raw_length = 0;
  std::memcpy(&raw_length, data + 1, sizeof raw_length);
  const std::optional<std::uint64_t> preview_length =
      (mode & 1) ? std::optional<std::uint64_t>(raw_length % 70'000) : std::nullopt;
  const std::string body(reinterpret_cast<const char*>(data + 5), size - 5);

  nlohmann::ordered_json out;
  add_inbox_body_view(out, (mode & 2) ? std::nullopt : std::optional<std::string>(body), preview_length, "m");
  must_serialise(out);
  const std::string shown = tavrel::base::is_valid_utf8(body) ? body : tavrel::base::to_utf8_lossy(body);
  if (out.contains("body_full")) {
    if (out["body_full"].get<std::string>() != shown) std::abort();
  } else {
    const std::string preview = out["body_preview"].get<std::string>();
    if (!(mode & 2) && shown.compare(0, preview.size(), preview) != 0) std::abort();
    if (!tavrel::base::is_valid_utf8(preview)) std::abort();
  }
  switch ((mode >> 2) % 3) {
    case 0:
      must_serialise(inbox_image_view(body, "m"));
      break;
    case 1:
      if (auto file = decode_file_inline(body, "m")) must_serialise(*file);
      break;
    default:
      break;
  }
  return 0;
}
