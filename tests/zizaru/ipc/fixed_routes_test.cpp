// The thirty fixed tool routes on a real Unix socket: each runs its one tool with {} (GET, whatever
// the request carries) or the body as sent (POST), and no other method.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "base/time.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/zizaru/ipc/ipc_test_support.hpp"
#include "tests/zizaru/ipc/test_core.hpp"
#include "zizaru/ipc/ipc.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using test_ipc::Answer;
using test_ipc::round_trip;

struct Row {
  std::string path;
  std::string method;
  std::string tool;
};

const Row kRows[] = {
    {"/api/v1/system/status", "GET", "tavrel_status"},
    {"/api/v1/system/self-check", "GET", "tavrel_self_check"},
    {"/api/v1/system/alerts", "GET", "tavrel_alerts"},
    {"/api/v1/system/upgrade-check", "GET", "tavrel_upgrade_check"},
    {"/api/v1/system/repair-relay-auth", "POST", "tavrel_repair_relay_auth"},
    {"/api/v1/identity/info", "GET", "tavrel_identity_info"},
    {"/api/v1/contact/list", "GET", "tavrel_contact_list"},
    {"/api/v1/contact/get", "POST", "tavrel_contact_get"},
    {"/api/v1/contact/set-alias", "POST", "tavrel_contact_set_alias"},
    {"/api/v1/contact/set-tags", "POST", "tavrel_contact_set_tags"},
    {"/api/v1/contact/delete", "POST", "tavrel_contact_delete"},
    {"/api/v1/pairing/invite-create", "POST", "tavrel_pairing_invite_create"},
    {"/api/v1/pairing/invite-link", "POST", "tavrel_pairing_invite_link_create"},
    {"/api/v1/pairing/accept", "POST", "tavrel_pairing_accept"},
    {"/api/v1/pairing/check", "GET", "tavrel_pairing_check"},
    {"/api/v1/pairing/code-create", "POST", "tavrel_pairing_code_create"},
    {"/api/v1/message/send", "POST", "tavrel_message_send"},
    {"/api/v1/message/inbox", "GET", "tavrel_message_inbox"},
    {"/api/v1/message/read", "POST", "tavrel_message_read"},
    {"/api/v1/message/reply", "POST", "tavrel_message_reply"},
    {"/api/v1/message/history", "POST", "tavrel_message_history"},
    {"/api/v1/request/list", "GET", "tavrel_request_list"},
    {"/api/v1/request/accept", "POST", "tavrel_request_accept"},
    {"/api/v1/request/reject", "POST", "tavrel_request_reject"},
    {"/api/v1/request/block", "POST", "tavrel_request_block"},
    {"/api/v1/notify/pending", "GET", "tavrel_notify_pending"},
    {"/api/v1/notify/policy-get", "POST", "tavrel_notify_policy_get"},
    {"/api/v1/notify/policy-set", "POST", "tavrel_notify_policy_set"},
    {"/api/v1/help", "GET", "tavrel_help"},
    {"/api/v1/route", "POST", "tavrel_route"},
};

// Each request carries a JSON body and a query, whatever its method.
std::string request(std::string_view method, const std::string& path, const std::string& body) {
  return std::string(method) + " " + path + "?q=1 HTTP/1.1\r\nConnection: close\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class FixedRoutes : public ::testing::Test {
 protected:
  void serve(ToolFront tool_front) {
    router = build_router(core.core, RouterOptions{.data_dir = core.dir(), .tool_front = std::move(tool_front)});
    listener.emplace([this](base::CancellationToken t) { return ipc_uds_server_task(sock, router, t, core.dir()); });
    test_ipc::wait_for_path(sock);
  }

  test::TestCore core;
  const std::filesystem::path sock = core.dir() / "ipc.sock";
  Router router;
  std::optional<test_ipc::Listener> listener;
};

TEST_F(FixedRoutes, EachRouteRunsItsToolWithItsArgumentsAndNoOtherMethod) {
  ASSERT_EQ(std::size(kRows), 30u);
  test_ipc::RecordingFront front;
  serve(front.front());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.method + " " + row.path);
    const std::string body = R"({"path":")" + row.path + R"(","n":[1,{"b":null}]})";
    front.clear();
    const Answer a = round_trip(sock, request(row.method, row.path, body));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"data":{"ran":")" + row.tool + R"("}})");
    auto calls = front.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, row.tool);
    EXPECT_EQ(calls[0].session_type, "ipc_http");
    EXPECT_EQ(calls[0].arguments.dump(), row.method == "GET" ? "{}" : body);

    front.clear();
    const std::string other = row.method == "GET" ? "POST" : "GET";
    for (const std::string& method : {other, std::string("PUT"), std::string("DELETE")}) {
      EXPECT_EQ(round_trip(sock, request(method, row.path, body)).status, 405) << method;
    }
    EXPECT_TRUE(front.calls().empty());
  }
}

// The work a tool route leaves for after its answer (the audit row's commit) runs once the answer
// is written and the connection closed, so a client reading to the close is not kept waiting; the
// listener's stop still waits for it.
asio::awaitable<void> gated_work(base::CancellationToken release, std::shared_ptr<std::atomic<bool>> done) {
  co_await release.cancelled();
  *done = true;
}

TEST_F(FixedRoutes, WorkLeftForAfterTheAnswerRunsOnceTheConnectionIsClosed) {
  base::CancellationToken release;
  auto done = std::make_shared<std::atomic<bool>>(false);
  serve([&release, done](std::shared_ptr<agent::AgentCore>, std::string name, ordered_json, std::string,
                         base::AfterAnswer& after) -> asio::awaitable<agent::Result<ordered_json>> {
    after.then(gated_work(release, done));
    co_return ordered_json{{"ran", name}};
  });
  struct Release {
    base::CancellationToken token;
    ~Release() { token.cancel(); }  // before the listener ends, whatever the case's outcome
  } released{release};

  test_ipc::RawClient client(sock, request("GET", "/api/v1/help", ""));
  ASSERT_TRUE(client.read_until("", std::chrono::seconds(10))) << "no close before the work: " << client.received;
  const Answer a = test_ipc::parse_answer(client.received);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"data":{"ran":"tavrel_help"}})");
  EXPECT_FALSE(*done);

  listener->request_stop();
  release.cancel();
  listener->stop();
  EXPECT_TRUE(*done) << "the stop did not wait for the work";
}

// With the daemon's own tool front every route answers an envelope, and each route whose tool ran
// leaves exactly one audit row of the session type "ipc_http", whose result is the answer's. The
// tools the entry holds back for the user's confirmation run nothing and leave none. The front is
// the daemon's entry on the process's services but for a rate-limit bucket of the test's, filled
// before each request: thirty calls in a row would otherwise outrun the caller's budget.
TEST_F(FixedRoutes, DaemonFrontAnswersEveryRouteWithAnEnvelope) {
  const std::set<std::string> held_back = {"tavrel_contact_delete", "tavrel_request_block"};
  base::ManualClock bucket_clock;
  agent::mcp::RateLimitBuckets buckets(bucket_clock);
  serve([&buckets](std::shared_ptr<agent::AgentCore> c, std::string name, ordered_json args, std::string session,
                   base::AfterAnswer& after) -> boost::asio::awaitable<agent::Result<ordered_json>> {
    agent::mcp::ToolCallServices services = agent::mcp::process_tool_call_services(*c);
    services.buckets = &buckets;
    co_return co_await agent::mcp::handle_tools_call_on(services, std::move(c), std::move(name), std::move(args),
                                                        std::move(session), after);
  });
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.path);
    bucket_clock.advance(std::chrono::minutes(1));
    const Answer a = round_trip(sock, request(row.method, row.path, "{}"));
    const auto body = ordered_json::parse(a.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << a.body;
    EXPECT_EQ(body.size(), 1u) << a.body;
    if (a.status == 200) {
      EXPECT_TRUE(body.contains("data")) << a.body;
    } else {
      EXPECT_TRUE(body.contains("error")) << a.body;
    }
    const auto rows = [&] {
      return test::query_text(
          *core.core,
          "SELECT COALESCE(group_concat(session_type || '|' || result_status || '|' || caller_info, ';'), '') FROM "
          "tool_audit_log WHERE tool_name = '" + row.tool + "'");
    };
    if (held_back.contains(row.tool)) {
      EXPECT_EQ(rows(), "") << a.body;
    } else {
      // The row is committed once the answer is out.
      const std::string expected = std::string("ipc_http|") + (a.status == 200 ? "success" : "error") + "|pid:" +
                                   std::to_string(::getpid());
      EXPECT_TRUE(test_ipc::eventually([&] { return rows() == expected; })) << rows() << "\n" << a.body;
    }
  }
  EXPECT_EQ(test::query_count(*core.core, "SELECT COUNT(*) FROM tool_audit_log"),
            static_cast<std::int64_t>(std::size(kRows) - held_back.size()));
}

}  // namespace
}  // namespace tavrel::zizaru
