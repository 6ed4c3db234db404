#pragma once
// Random bytes from the operating system. A failure of the system source aborts the process:
// no caller can do anything sensible without randomness, and a silent fallback would be worse.

#include <cstdint>
#include <functional>
#include <span>

namespace tavrel::base {

// Fills `out` from getentropy, in requests of at most 256 bytes.
void random_bytes(std::span<std::uint8_t> out);

// A source of random bytes, injectable for tests.
using RandomSource = std::function<void(std::span<std::uint8_t>)>;

// Uniform in [0, bound), drawn by rejection so that no value is favoured. `bound` must be > 0.
std::uint64_t random_uniform_u64(std::uint64_t bound, const RandomSource& source = random_bytes);

}  // namespace tavrel::base
