#pragma once
// An agent core on a fresh SQLCipher file in a temp directory, on a manual clock and a small
// runtime, for the agent-task tests: raw SQL, one-value reads and running the store's operations
// under the database lock.

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/agent_task/handlers.hpp"
#include "agent/agent_task/store.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::agent_task_support {

class TaskCore : public ::testing::Test {
 protected:
  TaskCore() {
    auto opened = AgentCore::open(dir_.path() / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false,
                                  {std::nullopt, &clock_});
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    if (!opened) std::abort();
    core_ = std::move(*opened);
  }

  Database& db() { return *core_->db; }
  void sql(const std::string& statement) {
    auto done = core_->db->with_connection([&](Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().display();
  }
  std::int64_t count(const std::string& query) { return test::query_count(*core_, query); }
  std::string text(const std::string& query) { return test::query_text(*core_, query); }
  std::int64_t now() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }
  void advance_seconds(int s) { clock_.advance(std::chrono::seconds(s)); }

  // A contact of this agent with a fresh key pair; its contact id.
  std::string add_peer(const std::string& name) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    auto id = run(core_->contacts->add_contact(pk, name, "test"));
    EXPECT_TRUE(id.has_value());
    if (!id) std::abort();
    return *id;
  }

  // A task in `state` with the given participant rows (in that order) and round counter.
  std::string task_with(std::initializer_list<std::pair<const char*, agent_task::ParticipantRole>> participants,
                        agent_task::AgentTaskState state, std::optional<std::int64_t> max_rounds = std::nullopt,
                        std::int64_t current_round = 0) {
    auto id = core_->db->with_connection([&](Connection& c) -> Result<std::string> {
      auto task = agent_task::insert_agent_task(c, clock_, "k", "t", max_rounds, std::nullopt, "{}");
      if (!task) return task;
      for (const auto& [contact, role] : participants) {
        if (auto p = agent_task::insert_participant(c, clock_, *task, contact, role); !p) return fail(p.error());
      }
      if (auto s = agent_task::set_agent_task_state(c, clock_, *task, state); !s) return fail(s.error());
      const SqlValue round[] = {current_round, *task};
      if (auto r = c.execute("UPDATE agent_tasks SET current_round = ?1 WHERE task_id = ?2", round); !r) {
        return fail(r.error());
      }
      return task;
    });
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }
  // One agent-task tool call on this core.
  Result<nlohmann::ordered_json> tool(std::string_view name, nlohmann::ordered_json args) {
    return run(agent_task::handle_agent_task_tool(core_, name, std::move(args)));
  }

  template <class F>
  auto locked(F&& f) {
    return core_->db->with_connection(std::forward<F>(f));
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::block_on(runtime_, std::move(task));
  }

  base::ManualClock clock_;
  base::Runtime runtime_{2};
  test::TempDir dir_;
  std::shared_ptr<AgentCore> core_;
};

}  // namespace tavrel::agent::agent_task_support
