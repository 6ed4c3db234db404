// The cut never fails, and the result is the input with one contiguous range removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/services/upgrade/manifest_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string out = tavrel::agent::split_manifest_signature(in);
  if (out.size() > in.size()) std::abort();
  std::size_t prefix = 0;
  while (prefix < out.size() && out[prefix] == in[prefix]) ++prefix;
  const std::size_t suffix = out.size() - prefix;
  if (in.compare(in.size() - suffix, suffix, out, prefix, suffix) != 0) std::abort();
  return 0;
}
