// Any reply body gives exit status 0, 2 or 3, and the raw excerpt never exceeds 400 code points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.hpp"
#include "zizaru/cli/one_shot.hpp"
#include "zizaru/cli/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const int status = tavrel::zizaru::repair_exit_status(body);
  if (status != 0 && status != 2 && status != 3) std::abort();
  const std::string raw = tavrel::zizaru::first_code_points(tavrel::base::to_utf8_lossy(body), 400);
  std::size_t points = 0;
  for (const char c : raw) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (points > 400) std::abort();
  return 0;
}
