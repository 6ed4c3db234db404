#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/alloc/process_allocator.hpp"
#include "base/log/exit.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/cli/entry.hpp"

int main(int argc, char** argv) {
  // First of all: a write to a closed pipe or socket must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) {
    std::fputs("fatal: libsodium failed to initialise\n", stderr);
    return EXIT_FAILURE;
  }
  // Before any thread exists: nothing may read the environment while it changes.
  tavrel::zizaru::seed_auth_token_cache(tavrel::zizaru::process_auth_token_cache());
  tavrel::base::Runtime runtime;
  runtime.block_on(tavrel::zizaru::run_cli(argc, argv));
  // Static destructors must not run while runtime or blocking threads still do.
  if (!runtime.shutdown(std::chrono::seconds(2)) || !tavrel::base::shutdown_blocking_pool()) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  return 0;
}
