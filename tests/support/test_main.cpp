#include <gtest/gtest.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with EPIPE in tests exactly as it does in the program.
  std::signal(SIGPIPE, SIG_IGN);
  // A tool that runs "this program" as its setup helper starts the test program itself: answer as
  // a helper that cannot help, rather than running every test again in a child (and so on).
  if (argc >= 2 && std::strcmp(argv[1], "setup-helper") == 0) {
    std::fputs("{\"status\":\"failed\",\"message\":\"a test program is not a setup helper\"}\n", stdout);
    return EXIT_FAILURE;
  }
  if (sodium_init() < 0) {
    std::fputs("libsodium failed to initialise\n", stderr);
    return EXIT_FAILURE;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
