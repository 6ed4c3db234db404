#pragma once
// The fuzz targets one replay program holds, by name. Each program's registry is generated with its
// batches (tavrel_add_fuzz_replay_programs() in cmake/TavrelTargets.cmake).

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::fuzz {

struct ReplayTarget {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);  // the target's LLVMFuzzerTestOneInput
};

std::span<const ReplayTarget> replay_targets();

}  // namespace tavrel::fuzz
