// Process-list lines from any user's programs: the gateway test and the program-name reduction
// never crash, and a profile name that comes out of a line is always one that is safe in a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "zizaru/config/openclaw_profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string base = tavrel::zizaru::executable_basename(bytes);
  if (base.size() > bytes.size() || base.find_first_of("/\\") != std::string::npos) std::abort();

  const std::string text = tavrel::base::to_utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (const auto name = tavrel::zizaru::gateway_line_profile(line);
        name && !tavrel::zizaru::is_valid_openclaw_profile_name(*name)) {
      std::abort();
    }
  }
  return 0;
}
