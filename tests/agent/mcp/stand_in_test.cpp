// The tool-call entry as this build has it: every catalogued name answers the not-available object,
// any other name is refused as unknown, and no call leaves a row behind.
#include "agent/mcp/dispatcher/tool_call_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

using ordered_json = nlohmann::ordered_json;

// Builds the expected compact JSON by hand, with the name in both the message and the feature. The
// name is inserted unescaped, so it must not need JSON escaping.
std::string not_available(const std::string& name) {
  return R"({"status":"not_available","message":")" + name +
         R"( is not available in this build yet.","feature":")" + name + R"(","available_in":"upcoming release"})";
}

TEST(ToolCallStandIn, CataloguedNamesAreNotAvailableOthersUnknown) {
  // Declared before the runtime and the core. Locals are destroyed in reverse order, so the
  // directory object outlives the core that has its database there.
  test::TempDir dir;
  base::Runtime runtime(2);
  auto opened = AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  std::shared_ptr<AgentCore> core = std::move(*opened);

  struct Case {
    std::string name;
    ordered_json arguments;
    std::string session;
    std::string expected;  // the value's compact text, or the error's display
  };
  // The name alone decides the answer: null arguments, a confirmation flag or another session kind
  // change nothing. Names are matched exactly, so upper case, a trailing space and the empty name
  // are all refused.
  const Case cases[] = {
      {"tavrel_status", ordered_json::object(), "mcp_stdio", not_available("tavrel_status")},
      {"tavrel_message_send", {{"contact_id", "c"}, {"text", "hi"}}, "ipc_http", not_available("tavrel_message_send")},
      {"tavrel_group_create", nullptr, "mcp_stdio", not_available("tavrel_group_create")},  // a later phase
      {"tavrel_reconcile", ordered_json::object(), "mcp_stdio", not_available("tavrel_reconcile")},  // never listed
      {"tavrel_confirm", {{"pending_confirmation_id", "p"}, {"__tavrel_confirmed_via_pending_id", true}}, "mcp_stdio",
       not_available("tavrel_confirm")},
      {"", ordered_json::object(), "mcp_stdio", "not found: unknown tool: "},
      {"TAVREL_HELP", ordered_json::object(), "mcp_stdio", "not found: unknown tool: TAVREL_HELP"},
      {"tavrel_help ", ordered_json::object(), "mcp_stdio", "not found: unknown tool: tavrel_help "},
      {"tavrel_nope", ordered_json::array(), "other", "not found: unknown tool: tavrel_nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler's result is awaited here, so each call has finished before the next begins and
    // before the audit rows are counted.
    auto result = test::block_on(runtime, handle_tools_call(core, c.name, c.arguments, c.session));
    // One expected text can serve both branches, because a value's text starts with a brace and an
    // error's with "not found".
    if (result) {
      EXPECT_EQ(result->dump(), c.expected);
    } else {
      EXPECT_EQ(result.error().kind(), AgentErrorKind::kNotFound);
      EXPECT_EQ(result.error().display(), c.expected);
    }
  }
  // Counted once after the loop, so it covers answered and refused calls alike.
  EXPECT_EQ(test::query_count(*core, "SELECT COUNT(*) FROM tool_audit_log"), 0);
}

TEST(ToolCallStandIn, NotAvailableResponseKeepsItsMemberOrder) {
  // The parameters are feature and then message, while the object puts the message before the
  // feature. Swapped arguments would therefore show up here.
  EXPECT_EQ(not_available_response("f", "m").dump(),
            R"({"status":"not_available","message":"m","feature":"f","available_in":"upcoming release"})");
}

}  // namespace
}  // namespace tavrel::agent::mcp
