// The dispatcher benchmarks: each row is measured beside its floor in the same run, medians of
// interleaved repetitions (five unless a row takes its own), and the program fails when a ratio
// misses its target.

#include "base/alloc/process_allocator.hpp"
#include "bench/support/ratio.hpp"

#include <signal.h>
#include <sodium.h>

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
