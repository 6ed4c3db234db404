// NO_PROXY matching on any host and list (split at the first NUL byte): no crash, and "*" in the
// list matches every host that is not blank.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zizaru/relay/proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view host = input.substr(0, split);
  const std::string_view list = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const bool matched = tavrel::zizaru::no_proxy_matches(host, list);
  const bool blank = host.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
  if (blank && matched) std::abort();
  if (!blank && !tavrel::zizaru::no_proxy_matches(host, std::string(list) + ",*")) std::abort();
  return 0;
}
