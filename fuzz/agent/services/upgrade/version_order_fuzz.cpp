// The version order is a strict order on any pair of texts: irreflexive and asymmetric.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/services/upgrade/evaluation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto split = in.find('\n');
  const std::string_view a = in.substr(0, split);
  const std::string_view b = split == std::string_view::npos ? std::string_view() : in.substr(split + 1);
  if (tavrel::agent::version_is_older(a, a) || tavrel::agent::version_is_older(b, b)) std::abort();
  if (tavrel::agent::version_is_older(a, b) && tavrel::agent::version_is_older(b, a)) std::abort();
  return 0;
}
