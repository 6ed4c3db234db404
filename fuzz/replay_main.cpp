// Runs one fuzz target of this program over every file of the corpus folders given on the command
// line, so the corpus is re-checked on every test run even where libFuzzer is unavailable.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/replay_registry.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <fuzz target> <corpus folder>...\n", argv[0]);
    return 1;
  }
  const tavrel::fuzz::ReplayTarget* target = nullptr;
  for (const auto& known : tavrel::fuzz::replay_targets()) {
    if (std::strcmp(known.name, argv[1]) == 0) target = &known;
  }
  // A misspelt name must fail, not replay nothing.
  if (target == nullptr) {
    std::fprintf(stderr, "unknown fuzz target: %s; this program holds:", argv[1]);
    for (const auto& known : tavrel::fuzz::replay_targets()) std::fprintf(stderr, " %s", known.name);
    std::fputc('\n', stderr);
    return 1;
  }
  LLVMFuzzerInitialize(&argc, &argv);
  std::size_t inputs = 0;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    if (!fs::is_directory(argv[i], ec)) {
      std::fprintf(stderr, "corpus folder not found: %s\n", argv[i]);
      return 1;
    }
    for (const auto& entry : fs::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target->run(bytes.data(), bytes.size());
      ++inputs;
    }
  }
  // An empty corpus would make the replay a check that cannot fail.
  if (inputs == 0) {
    std::fputs("no corpus inputs replayed\n", stderr);
    return 1;
  }
  std::printf("replayed %zu inputs\n", inputs);
  return 0;
}
