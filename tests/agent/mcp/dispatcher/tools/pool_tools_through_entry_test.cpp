// The tools that the tool-call entry runs as one unit on the blocking pool, as the daemon's tool
// route reaches them: the real tools of this build on a real agent.db, each answer checked against
// the tool run directly and each audit row counted around the answer.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <set>
#include <string>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/confirmation/scrub.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "base/runtime/after_answer.hpp"
#include "tests/agent/mcp/dispatcher/tools/entry_fixture.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/linked_rows.hpp"

namespace tavrel::test {
namespace pool_tools_through_entry_test {

using nlohmann::ordered_json;

class PoolToolsThroughEntry : public EntryFixture {
 protected:
  // Runs `task` on the fixture's runtime; a task that would never end (a step waiting for an event
  // loop the pool does not have) fails the test instead of hanging it.
  template <class T>
  T bounded(boost::asio::awaitable<T> task) {
    auto done = boost::asio::co_spawn(runtime_.executor(), as_optional(std::move(task)), boost::asio::use_future);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the call did not end within 30 s";
      std::abort();
    }
    return std::move(*done.get());
  }
  boost::asio::awaitable<bool> run_after(base::AfterAnswer& after) {
    co_await after.run();
    co_return true;
  }
  std::int64_t audit_rows() { return query_count(*core_, "SELECT COUNT(*) FROM tool_audit_log"); }
};

// Each tool answers through the entry as it does when run directly, scrubbed and with the unread
// summary; given an AfterAnswer the audit row waits for it, and without one it is committed before
// the entry returns.
TEST_F(PoolToolsThroughEntry, AnswerAsRunDirectlyAndAuditOnceAroundTheAnswer) {
  auto filled = fill_linked_rows(*core_->db, 2);
  ASSERT_TRUE(filled) << filled.error().display();
  struct Case {
    std::string tool;
    ordered_json args;
  };
  const Case cases[] = {
      {"tavrel_alerts", ordered_json::object()},
      {"tavrel_contact_get", {{"contact_id", "k0"}}},
      {"tavrel_contact_get", {{"contact_id", "no-such-contact"}}},  // the tool's error, audited as one
      {"tavrel_contact_list", ordered_json::object()},
      {"tavrel_help", ordered_json::object()},
      {"tavrel_identity_info", ordered_json::object()},
      {"tavrel_message_inbox", {{"limit", 5}}},
      {"tavrel_notify_pending", ordered_json::object()},
      {"tavrel_notify_policy_get", {{"contact_id", "k1"}}},
      {"tavrel_request_list", ordered_json::object()},
      {"tavrel_route", {{"user_message", "show my contacts"}}},
      {"tavrel_settings_get_language", ordered_json::object()},
      {"tavrel_tavrel_id", ordered_json::object()},
  };
  // A tool added to the list is added here too.
  std::set<std::string> covered;
  for (const Case& c : cases) covered.insert(c.tool);
  for (auto* list : {agent::mcp::tool_catalogue, agent::mcp::supplementary_tool_catalogue}) {
    for (const auto& tool : list()) {
      if (agent::mcp::runs_whole_on_pool(tool.name)) {
        EXPECT_TRUE(covered.contains(tool.name)) << tool.name;
      }
    }
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    ASSERT_TRUE(agent::mcp::runs_whole_on_pool(c.tool));
    const auto direct = call(c.tool, c.args);
    const std::int64_t before = audit_rows();

    base::AfterAnswer after;
    auto answer = bounded(agent::mcp::handle_tools_call_on(services_, core_, c.tool, c.args, "ipc_http", after));
    EXPECT_EQ(audit_rows(), before) << "committed before the answer";
    bounded(run_after(after));
    EXPECT_EQ(audit_rows(), before + 1);

    ASSERT_EQ(answer.has_value(), direct.has_value()) << (answer ? answer->dump() : answer.error().display());
    if (answer) {
      ordered_json expected = *direct;
      agent::mcp::scrub_tool_result(expected, c.tool);
      if (expected.is_object()) {
        ASSERT_TRUE(answer->contains("_meta") && (*answer)["_meta"].contains("unread_summary")) << answer->dump();
        expected["_meta"]["unread_summary"] = (*answer)["_meta"]["unread_summary"];
      }
      EXPECT_EQ(answer->dump(), expected.dump());
    } else {
      EXPECT_EQ(answer.error().display(), direct.error().display());
    }

    auto again = bounded(agent::mcp::handle_tools_call_on(services_, core_, c.tool, c.args, "ipc_http"));
    EXPECT_EQ(again.has_value(), direct.has_value());
    EXPECT_EQ(audit_rows(), before + 2);
  }
}

}  // namespace pool_tools_through_entry_test
}  // namespace tavrel::test
