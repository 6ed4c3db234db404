// The body reader's JSON step on arbitrary bytes: an accepted value is at most 127 deep and reads
// back equal from its own compact text; a refusal is a 400 or 422 plain-text answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zizaru/ipc/body_reader.hpp"

namespace {

std::size_t depth(const nlohmann::ordered_json& value) {
  std::size_t deepest = 0;
  if (!value.is_structured()) return 0;
  for (const auto& child : value) deepest = std::max(deepest, depth(child));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  using tavrel::base::json::RepeatedMembers;
  for (const RepeatedMembers repeated : {RepeatedMembers::kKeepLast, RepeatedMembers::kFail}) {
    auto read = tavrel::zizaru::parse_json_body(bytes, repeated);
    if (!read) {
      const auto& answer = read.error();
      if (answer.status != 400 && answer.status != 422) std::abort();
      if (answer.content_type != "text/plain; charset=utf-8") std::abort();
      continue;
    }
    if (depth(*read) > tavrel::zizaru::kMaxJsonDepth) std::abort();
    const std::string text = read->dump();
    auto again = tavrel::zizaru::parse_json_body(text, repeated);
    if (!again || *again != *read) std::abort();
  }
  return 0;
}
