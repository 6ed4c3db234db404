#pragma once
// Seeded generators of hostile inputs: random bytes and mutations of valid encodings. The same seed
// gives the same inputs on every run.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "protocol/frame.hpp"
#include "tests/protocol/sample_values.hpp"

namespace tavrel::protocol::test {

inline std::vector<std::vector<std::uint8_t>> valid_binary_seeds() {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& f : sample_frames()) seeds.push_back(*encode_frame(f));
  for (unsigned mask : {0u, 5u, 31u}) seeds.push_back(*encode_envelope(sample_envelope(mask)));
  return seeds;
}

// Bytes that matter to the format: headers of every width, nil, extension and the reserved byte.
inline constexpr std::uint8_t kSpecialBytes[] = {0x00, 0x7f, 0x80, 0x81, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1,
                                                 0xc2, 0xc4, 0xc6, 0xc7, 0xca, 0xcb, 0xcc, 0xcf, 0xd0, 0xd3, 0xd4,
                                                 0xd9, 0xdb, 0xdc, 0xdd, 0xde, 0xdf, 0xe0, 0xff};

template <class Container>
Container mutate(const Container& seed, std::mt19937_64& rng) {
  Container out = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t pos = out.empty() ? 0 : rng() % out.size();
    using V = typename Container::value_type;
    switch (rng() % 6) {
      case 0:
        if (!out.empty()) out[pos] = static_cast<V>(out[pos] ^ (1u << (rng() % 8)));
        break;
      case 1:
        if (!out.empty()) out[pos] = static_cast<V>(kSpecialBytes[rng() % std::size(kSpecialBytes)]);
        break;
      case 2:
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), static_cast<V>(rng()));
        break;
      case 3:
        if (!out.empty()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(pos));
        break;
      case 4:
        out.resize(pos);
        break;
      default:
        if (!out.empty()) {
          // Claim a huge length right here.
          const std::uint8_t huge[] = {0xdd, 0xff, 0xff, 0xff, 0xff};
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(pos), std::begin(huge), std::end(huge));
        }
        break;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t max_len) {
  std::vector<std::uint8_t> out(rng() % (max_len + 1));
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  if (!out.empty() && rng() % 2) out[0] = 0x81;  // get past the first check half of the time
  return out;
}

}  // namespace tavrel::protocol::test
