#pragma once
// Two "processes" on one data directory: the core's own database connection and a second
// connection to the same file, each under its own confirmation store (so each has its own map), on
// one manual clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {

class ConfirmationFixture : public ::testing::Test {
 protected:
  ConfirmationFixture() {
    auto opened = agent::AgentCore::open(dir_ / "agent.db", keystore_, false);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    if (!opened) std::abort();
    core_ = std::move(*opened);
    auto key = keystore_->load_master_key();
    auto other = agent::Database::open(dir_ / "agent.db", agent::derive_db_key(key->span()).span());
    EXPECT_TRUE(other.has_value()) << (other ? "" : other.error().display());
    if (!other) std::abort();
    other_db_ = std::move(*other);
    a_ = std::make_unique<agent::mcp::PendingConfirmationStore>(core_->db, keystore_, clock_);
    b_ = std::make_unique<agent::mcp::PendingConfirmationStore>(other_db_, keystore_, clock_);
  }

  // The value of a metadata row read with SQL, or "" when there is none.
  std::string row(const std::string& key) {
    auto value = agent::metadata_get(*core_->db, key);
    EXPECT_TRUE(value.has_value());
    return value && *value ? **value : std::string();
  }
  std::string row_of(const std::string& id) { return row("confirmation:" + id); }

  void sql(const std::string& statement) {
    auto done = core_->db->with_connection([&](agent::Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  static std::string id_of(const nlohmann::ordered_json& answer) {
    return answer.at("pending_confirmation_id").get<std::string>();
  }

  TempDir dir_;
  base::ManualClock clock_;
  std::shared_ptr<InMemoryKeyStore> keystore_ = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<agent::AgentCore> core_;
  std::shared_ptr<agent::Database> other_db_;
  // "Process A" records on the core's connection; "process B" works on the second connection.
  std::unique_ptr<agent::mcp::PendingConfirmationStore> a_;
  std::unique_ptr<agent::mcp::PendingConfirmationStore> b_;
};

}  // namespace tavrel::test
