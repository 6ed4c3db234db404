// Runs once before the first input, under libFuzzer and under the replay driver alike.
#include <sodium.h>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Secure memory and the random source need libsodium initialised, as the program's main does.
  if (sodium_init() < 0) std::abort();
  return 0;
}
