/*
 * Flushes the log writer, then the C++ streams, then stdio, because _exit flushes none of them.
 */
#include "base/log/exit.hpp"

#include "base/log/init.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tavrel::base {

void exit_process(int status) {
  log::flush_installed_writer();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tavrel::base
