#pragma once
// The help, self-check and repair tools over one real agent.db (ToolFixture), with the relay
// connection state set as the relay client sets it, and a state service whose reads or writes
// fail, standing in for a state store that cannot answer.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/core/connection_state.hpp"
#include "agent/services/state.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {

// Forwards to the real service except for the connection-state calls it is told to fail.
class FailingStateService final : public agent::StateService {
 public:
  FailingStateService(std::shared_ptr<agent::StateService> real, bool fail_read, bool fail_write)
      : real_(std::move(real)), fail_read_(fail_read), fail_write_(fail_write) {}

  static agent::AgentError failure() { return {agent::AgentErrorKind::kDatabase, "state store unavailable"}; }

  boost::asio::awaitable<agent::Result<agent::ConnectionState>> connection_state() override {
    if (fail_read_) co_return agent::fail(failure());
    co_return co_await real_->connection_state();
  }
  boost::asio::awaitable<agent::Result<void>> set_connection_state(agent::ConnectionState state) override {
    if (fail_write_) co_return agent::fail(failure());
    co_return co_await real_->set_connection_state(std::move(state));
  }
  boost::asio::awaitable<agent::Result<agent::AgentStatus>> status() override { return real_->status(); }
  boost::asio::awaitable<agent::Result<std::optional<std::chrono::nanoseconds>>> auth_failed_for() override {
    return real_->auth_failed_for();
  }
  boost::asio::awaitable<agent::Result<std::optional<agent::StoredTurnCredentials>>> turn_credentials() override {
    return real_->turn_credentials();
  }
  boost::asio::awaitable<agent::Result<void>> set_turn_credentials(protocol::TurnCredentials credentials,
                                                                   std::uint64_t now_unix_secs) override {
    return real_->set_turn_credentials(std::move(credentials), now_unix_secs);
  }
  boost::asio::awaitable<agent::Result<bool>> turn_credentials_expiring() override {
    return real_->turn_credentials_expiring();
  }
  boost::asio::awaitable<agent::Result<void>> set_relay_node_id(std::optional<std::string> node_id) override {
    return real_->set_relay_node_id(std::move(node_id));
  }
  boost::asio::awaitable<agent::Result<std::optional<std::string>>> relay_node_id() override {
    return real_->relay_node_id();
  }

 private:
  std::shared_ptr<agent::StateService> real_;
  bool fail_read_;
  bool fail_write_;
};

class MaintenanceToolFixture : public ToolFixture {
 protected:
  void set_state(agent::ConnectionState state) {
    auto done = block_on(runtime_, core_->state->set_connection_state(std::move(state)));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  agent::ConnectionState state() {
    auto read = block_on(runtime_, core_->state->connection_state());
    EXPECT_TRUE(read.has_value());
    return read ? *read : agent::ConnectionState{};
  }
  void create_identity() {
    auto done = block_on(runtime_, core_->identity->create_identity(std::string("Ada")));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // From here on the core's connection-state reads and/or writes fail.
  void break_state_service(bool fail_read, bool fail_write) {
    core_->state = std::make_shared<FailingStateService>(core_->state, fail_read, fail_write);
  }
  void set_metadata(const std::string& key, const std::string& value) {
    auto done = agent::metadata_upsert(*core_->db, key, value);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  ordered_json answer(const std::string& name, const ordered_json& args = ordered_json::object()) {
    auto result = call(name, args);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? *result : ordered_json();
  }
};

}  // namespace tavrel::test
