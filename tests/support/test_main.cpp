#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with EPIPE in tests exactly as it does in the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) {
    std::fputs("libsodium failed to initialise\n", stderr);
    return EXIT_FAILURE;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
