#include "base/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel::base {

void random_bytes(std::span<std::uint8_t> out) {
  constexpr std::size_t kMaxRequest = 256;  // getentropy refuses larger requests
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), kMaxRequest);
    if (::getentropy(out.data(), n) != 0) {
      std::fputs("fatal: the operating system's random source failed\n", stderr);
      std::abort();
    }
    out = out.subspan(n);
  }
}

std::uint64_t random_uniform_u64(std::uint64_t bound, const RandomSource& source) {
  if (bound <= 1) return 0;
  // Reject the top partial block so that every residue is equally likely.
  const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
  for (;;) {
    std::uint8_t buf[8];
    source(buf);
    std::uint64_t value = 0;
    std::memcpy(&value, buf, sizeof value);
    if (value < limit) return value % bound;
  }
}

}  // namespace tavrel::base
