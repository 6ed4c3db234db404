// The status-line reader of the health probe on arbitrary answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zizaru/cli/health_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tavrel::zizaru::parse_status_line(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
