#pragma once
// A real agent core on a SQLCipher file in its own temporary directory, for the router's handlers.
// A failure to open aborts: it is no outcome of the code under test.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agent/agent_core.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {

class TestCore {
 public:
  TestCore() {
    auto opened = agent::AgentCore::open(dir_ / "agent.db", std::make_shared<InMemoryKeyStore>(), false);
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
      std::abort();
    }
    core = std::move(*opened);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;

 public:
  // Declared last, so that the core closes before its folder goes.
  std::shared_ptr<agent::AgentCore> core;
};

}  // namespace tavrel::test
