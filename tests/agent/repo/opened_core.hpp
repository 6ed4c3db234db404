#pragma once
// A real agent core on a fresh SQLCipher file in a temp directory, for the push routes and the push
// bus, with a way to run raw SQL against its database.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {

class OpenedCore : public ::testing::Test {
 protected:
  OpenedCore() {
    auto opened = AgentCore::open(dir_.path() / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    if (!opened) std::abort();
    core_ = std::move(*opened);
  }

  Database& db() { return *core_->db; }
  void sql(const std::string& statement) {
    auto done = core_->db->with_connection([&](Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  test::TempDir dir_;
  std::shared_ptr<AgentCore> core_;
};

}  // namespace tavrel::agent
