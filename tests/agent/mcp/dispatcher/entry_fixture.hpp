#pragma once
// The tool-call entry over a real agent.db: fresh buckets and a fresh confirmation store on a
// manual clock, a recording executor in place of the tools, and a data directory for forwarding
// that holds no daemon unless the test starts a FakeDaemon there.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {

class EntryFixture : public ::testing::Test {
 protected:
  using ordered_json = nlohmann::ordered_json;
  using Answer = std::function<agent::Result<ordered_json>(const std::string& name, const ordered_json& args)>;

  struct ExecutedCall {
    std::string name;
    ordered_json args;
  };

  EntryFixture() {
    auto opened = agent::AgentCore::open(data_dir_ / "agent.db", keystore_, false);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      std::abort();
    }
    core_ = std::move(*opened);
    store_ = std::make_unique<agent::mcp::PendingConfirmationStore>(core_->db, keystore_, clock_);
    services_.buckets = &buckets_;
    services_.confirmations = store_.get();
    services_.executor = [this](std::shared_ptr<agent::AgentCore>, std::string name,
                                ordered_json args) -> boost::asio::awaitable<agent::Result<ordered_json>> {
      co_return record(std::move(name), std::move(args));
    };
    services_.forwarding.data_dir = daemon_dir_.path();
    services_.forwarding.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    services_.forwarding.clock = &clock_;
    services_.clock = &clock_;
  }

  agent::Result<ordered_json> call(const std::string& name, ordered_json args = ordered_json::object(),
                                   const std::string& session = "ipc_http") {
    return block_on(runtime_, agent::mcp::handle_tools_call_on(services_, core_, name, std::move(args), session));
  }
  // The value of a call that must succeed, compact.
  std::string value_of(const std::string& name, ordered_json args = ordered_json::object(),
                       const std::string& session = "ipc_http") {
    auto result = call(name, std::move(args), session);
    if (!result) return "error: " + result.error().display();
    return result->dump();
  }

  std::vector<ExecutedCall> executed() {
    std::lock_guard lock(mutex_);
    return executed_;
  }

  // Every audit row as "session|tool|level|hash|status|caller|created_at", one per line, in order.
  std::string audit_rows() { return query_text(
      "SELECT COALESCE(group_concat(line, char(10)), '') FROM (SELECT session_type || '|' || tool_name || '|' || tool_level || '|' "
      "|| parameters_hash || '|' || result_status || '|' || caller_info || '|' || created_at AS line "
      "FROM tool_audit_log ORDER BY rowid)"); }
  std::string query_text(const std::string& sql) {
    auto v = core_->db->with_connection([&](agent::Connection& c) { return c.query_value<std::string>(sql); });
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : std::string();
  }
  void sql(const std::string& statement) {
    auto done = core_->db->with_connection([&](agent::Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  static std::string pid_text() { return "pid:" + std::to_string(::getpid()); }
  std::string now_text() const { return std::to_string(clock_.unix_seconds_now()); }

  // Drains the bucket of `session` down to `left` tokens with calls of the weightless-looking
  // tavrel_help (cost 1), on a clock that does not move.
  void drain_to(double left, const std::string& session = "ipc_http") {
    const int calls = static_cast<int>(agent::mcp::kBucketCapacity - left);
    for (int i = 0; i < calls; ++i) ASSERT_FALSE(buckets_.charge(session, 1).has_value());
  }

  TempDir data_dir_;
  TempDir daemon_dir_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  std::shared_ptr<InMemoryKeyStore> keystore_ = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<agent::AgentCore> core_;
  agent::mcp::RateLimitBuckets buckets_{clock_};
  std::unique_ptr<agent::mcp::PendingConfirmationStore> store_;
  agent::mcp::ToolCallServices services_;
  // What the recording executor answers; {"ran": name} unless a test says otherwise.
  Answer answer_ = [](const std::string& name, const ordered_json&) -> agent::Result<ordered_json> {
    return ordered_json{{"ran", name}};
  };

 private:
  agent::Result<ordered_json> record(std::string name, ordered_json args) {
    {
      std::lock_guard lock(mutex_);
      executed_.push_back({name, args});
    }
    return answer_(name, args);
  }

  std::mutex mutex_;
  std::vector<ExecutedCall> executed_;
};

}  // namespace tavrel::test
