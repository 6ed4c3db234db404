// The command line's benchmarks: each row is measured beside its floor in the same run, medians of
// five interleaved repetitions, and the program fails when a ratio misses its target.

#include <sodium.h>

#include "bench/support/ratio.hpp"

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
