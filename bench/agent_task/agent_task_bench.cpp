// The agent-task and personal-task benchmarks: each row file registers its benchmarks and their ratio
// checks; this program runs them all, medians of five interleaved repetitions, and exits 1 when a
// ratio misses its target.
#include <signal.h>
#include <sodium.h>

#include "base/alloc/process_allocator.hpp"
#include "bench/support/ratio.hpp"

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  // Every benchmark builds its own agents, so no subject keeps anything warm that its floor lacks,
  // and a burst of load on a shared machine falls on both.
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
