/*
 * Test helpers write connection state, identity and metadata directly through the core's services
 * and database, so a test can prepare what a tool will find without using the tools themselves.
 * The tool is then called by name and its JSON compared. The setters check with ASSERT, which
 * leaves just the helper on failure, so the test body still runs on.
 */
#pragma once
// The help, self-check and repair tools over one real agent.db (ToolFixture), with the relay
// connection state set as the relay client sets it.

#include <string>
#include <utility>

#include "agent/core/connection_state.hpp"
#include "agent/services/state.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {

class MaintenanceToolFixture : public ToolFixture {
 protected:
  void set_state(agent::ConnectionState state) {
    auto done = block_on(runtime_, core_->state->set_connection_state(std::move(state)));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  agent::ConnectionState state() {
    auto read = block_on(runtime_, core_->state->connection_state());
    EXPECT_TRUE(read.has_value());
    // After a failed read the caller gets a default state, and the EXPECT above has already failed
    // the test.
    return read ? *read : agent::ConnectionState{};
  }
  void create_identity() {
    auto done = block_on(runtime_, core_->identity->create_identity(std::string("Ada")));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  void set_metadata(const std::string& key, const std::string& value) {
    auto done = agent::metadata_upsert(*core_->db, key, value);
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // A failed call is recorded as a test failure and gives a null JSON value, so the caller has
  // something to compare without dereferencing an error.
  ordered_json answer(const std::string& name, const ordered_json& args = ordered_json::object()) {
    auto result = call(name, args);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? *result : ordered_json();
  }
};

}  // namespace tavrel::test
