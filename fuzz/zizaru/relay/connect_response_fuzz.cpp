// Any proxy answer head is either accepted (status 200) or refused with one of the fixed texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zizaru/relay/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto checked = tavrel::zizaru::check_connect_response(head);
  if (checked) {
    if (!head.starts_with("HTTP/1.0 200") && !head.starts_with("HTTP/1.1 200")) std::abort();
    return 0;
  }
  const std::string& text = checked.error();
  if (!text.starts_with("HTTP parse error: ") && !text.starts_with("The HTTP code is not equal 200: ") &&
      text != "No HTTP code was found in the response") {
    std::abort();
  }
  return 0;
}
