// The dispatch frame over a real agent.db: name resolution in rule order, the stand-ins of the
// catalogue tools not built yet, the agent-task seam, and the argument readers with the
// required-argument table.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// The compact answer of a catalogued tool that has no handler yet, with the tool's own name as its
// feature. The tests compare it as text, so the member order here must match the order in which
// the registry builds the object.
std::string stand_in(const std::string& name) {
  return R"({"status":"not_available","message":")" + name + R"( is not available in this build yet.","feature":")" +
         name + R"(","available_in":"upcoming release"})";
}
// The answer for a name that matches only a family prefix: same shape as stand_in, but the feature
// names the family and the message differs for each one. Both strings are pasted into the JSON
// unescaped, so a quote or backslash in them would spoil the comparison.
std::string family(const std::string& feature, const std::string& message) {
  return R"({"status":"not_available","message":")" + message + R"(","feature":")" + feature +
         R"(","available_in":"upcoming release"})";
}
const std::string kGroups =
    family("groups", "Group messaging is coming soon. For now, you can chat one-on-one with your contacts.");

class DispatchFrame : public test::ToolFixture {};

// The rows pair exact names with names that share only their prefix. For example, tavrel_task_list
// reaches its own handler and answers an empty list, while tavrel_task_x falls through to the
// family's coming-soon answer. Changes of case, a trailing blank or a dropped prefix must all end
// as unknown tool.
TEST_F(DispatchFrame, NamesResolveByteForByteInRuleOrder) {
  const struct {
    std::string name;
    std::string expected;  // the answer compact, or "error: " and the display
    // Read only when the call fails, so rows that expect an answer leave it at the default. The
    // default fits the unknown-tool rows; rows with another kind of error must name it.
    AgentErrorKind kind = AgentErrorKind::kNotFound;
  } cases[] = {
      {"tavrel_help", value_of("tavrel_help")},  // checked below to be the help object
      {"TAVREL_HELP", "error: not found: unknown tool: TAVREL_HELP"},
      {"tavrel_help ", "error: not found: unknown tool: tavrel_help "},
      {"help", "error: not found: unknown tool: help"},
      {"", "error: not found: unknown tool: "},
      {"tavrel_confirm", "error: not found: unknown tool: tavrel_confirm"},
      {"tavrel_group_vote_cast", kGroups},
      {"tavrel_group_x", kGroups},
      {"tavrel_voice_list",
       family("voice", "Voice messages are coming soon. You can send text messages to your contacts right now.")},
      {"tavrel_task_list", R"({"tasks":[]})"},
      {"tavrel_task_x",
       family("tasks", "Task management is coming soon. You can set reminders by telling me what to remember.")},
      {"tavrel_backup_list", R"({"backups":[]})"},
      {"tavrel_memory_x", family("memory", "Enhanced memory features are coming soon.")},
      {"tavrel_transfer_send", "error: p2p: missing contact_id", AgentErrorKind::kP2P},
      {"tavrel_transfer_x",
       family("transfer", "Large file transfer (P2P) is coming soon. You can send files under 256KB right now.")},
      {"tavrel_agent_task_status", "error: messaging: missing required argument 'task_id'",
       AgentErrorKind::kMessaging},
      {"tavrel_agent_task_", "error: messaging: agent_task handlers do not own tool 'tavrel_agent_task_'",
       AgentErrorKind::kMessaging},
      {"tavrel_agent_task_x", "error: messaging: agent_task handlers do not own tool 'tavrel_agent_task_x'",
       AgentErrorKind::kMessaging},
      {"tavrel_skill_subscribe_status", "error: messaging: missing subscription_id",
       AgentErrorKind::kMessaging},  // supplementary, never listed
  };
  // The first row takes its expected text from the very call it tests, so by itself it proves
  // nothing about the content. This check ties it to the real help object.
  EXPECT_TRUE(value_of("tavrel_help").starts_with(R"({"features":["Send and receive encrypted messages")"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each name is dispatched twice, here for the error kind and below through value_of for the
    // text. A row therefore needs a tool that gives the same answer on a second call.
    auto result = call(c.name);
    EXPECT_EQ(value_of(c.name), c.expected);
    if (!result) {
      EXPECT_EQ(result.error().kind(), c.kind);
    }
  }
}

// A name passes if it yields an object or an error of its own. None of the three argument shapes
// carries a named argument, so tools with required arguments are expected to fail here, and that
// is accepted.
TEST_F(DispatchFrame, EveryCatalogueNameButConfirmResolves) {
  std::vector<std::string> names;
  for (const auto& list : {tool_catalogue(), supplementary_tool_catalogue()}) {
    for (const auto& tool : list) names.push_back(tool.name);
  }
  // Keeps the loop from passing on an empty or shortened catalogue: at least 130 names must be
  // present.
  ASSERT_GT(names.size(), 129u);
  for (const auto& name : names) {
    // The frame answers this name as unknown, as a row of the test above expects, so it would fail
    // the check below.
    if (name == "tavrel_confirm") continue;
    SCOPED_TRACE(name);
    // An empty object, null and a list: the last two are not objects, yet a handler must still
    // return normally for them.
    for (const ordered_json& args : {ordered_json::object(), ordered_json(nullptr), ordered_json::array({1})}) {
      auto result = call(name, args);
      if (result) {
        EXPECT_TRUE(result->is_object());
      } else {
        // Whatever else goes wrong is the tool's own affair. Only unknown tool would mean that the
        // name was catalogued but not resolved.
        EXPECT_EQ(result.error().display().find("unknown tool"), std::string::npos) << result.error().display();
      }
    }
  }
}

// The tools of the catalogue that no family has registered yet. A family that lands removes its
// names here.
const std::set<std::string> kUnbuiltTools = {
#include "tests/agent/mcp/dispatcher/tools/unbuilt_tools.inc"
};

TEST_F(DispatchFrame, StandInsAreExactlyTheUnbuiltTools) {
  const auto stand_ins = registry_.stand_in_names();
  EXPECT_EQ(std::set<std::string>(stand_ins.begin(), stand_ins.end()), kUnbuiltTools);
}

TEST_F(DispatchFrame, RegisteringAToolReplacesItsStandIn) {
  // Every catalogued tool of this build is registered, so the stand-ins are seen in a registry that
  // holds nothing else.
  registry_ = ToolRegistry();
  registry_.add_stand_ins();
  EXPECT_EQ(value_of("tavrel_setup_status", {{"a", 1}}), stand_in("tavrel_setup_status"));
  registry_.add("tavrel_setup_status", [](ToolContext&, const ordered_json& args) -> boost::asio::awaitable<Result<ordered_json>> {
    co_return ordered_json{{"ran", "setup_status"}, {"args", args}};
  });
  EXPECT_EQ(value_of("tavrel_setup_status", {{"a", 1}}), R"({"ran":"setup_status","args":{"a":1}})");
  const auto stand_ins = registry_.stand_in_names();
  EXPECT_EQ(std::count(stand_ins.begin(), stand_ins.end(), "tavrel_setup_status"), 0);
}

// Covers a listed name, a made-up name and the bare prefix. The handler holds a reference to the
// local vector seen while the registry belongs to the fixture, so no agent-task call may be made
// after the test body ends.
TEST_F(DispatchFrame, InstalledAgentTaskHandlerServesTheWholePrefixAndItsResultPassesUnchanged) {
  std::vector<std::string> seen;
  registry_.set_agent_task_handler([&seen](ToolContext& context, std::string_view name, const ordered_json& args)
                                       -> boost::asio::awaitable<Result<ordered_json>> {
    // Records the name, the arguments as the handler received them and whether the context carried
    // a core, all in one string, so that a single comparison at the end covers the three.
    seen.push_back(std::string(name) + " " + args.dump() + (context.core ? " core" : " none"));
    // Without an installed handler the first test expects a messaging error for this same name.
    // The task error seen below shows that the handler's own failure comes through without being
    // wrapped.
    if (name == "tavrel_agent_task_") co_return fail(AgentError(AgentErrorKind::kTask, "refused"));
    co_return ordered_json{{"handled", name}};
  });
  EXPECT_EQ(value_of("tavrel_agent_task_status", {{"task_id", "t"}}), R"({"handled":"tavrel_agent_task_status"})");
  EXPECT_EQ(value_of("tavrel_agent_task_made_up"), R"({"handled":"tavrel_agent_task_made_up"})");
  EXPECT_EQ(value_of("tavrel_agent_task_"), "error: task: refused");
  // Names outside the prefix never reach it.
  EXPECT_EQ(value_of("tavrel_group_list"), kGroups);
  // The exact list shows that each of the three calls reached the handler once, in order, and that
  // a call made without arguments arrives as an empty object.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(tavrel_agent_task_status {"task_id":"t"} core)",
                                            "tavrel_agent_task_made_up {} core", "tavrel_agent_task_ {} core"}));
}

TEST_F(DispatchFrame, ProcessEntryReadsNonObjectArgumentsAsEmpty) {
  // tavrel_route reads user_message; a list or text as arguments must behave as {}.
  const auto empty = test::block_on(runtime_, execute_tool(core_, "tavrel_route", ordered_json::object()));
  // The list holds a text that could pass for a user message, so an entry that looked inside it
  // might route differently from the empty call.
  for (const ordered_json& args : {ordered_json(nullptr), ordered_json::array({"reset tavrel"}), ordered_json("x")}) {
    SCOPED_TRACE(args.dump());
    const auto result = test::block_on(runtime_, execute_tool(core_, "tavrel_route", args));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->dump(), empty->dump());
  }
}

// A bare gtest fixture without agent or database, since the readers and the table work on JSON
// values alone.
class DispatchArgs : public ::testing::Test {};

// Each row: the member as JSON text, then what each integer reader yields ("-" for absent).
TEST_F(DispatchArgs, IntegerReadersTakeOnlyWholeNumbersInRange) {
  // The parser stores a number with a fraction or exponent as floating point, so 2.0 and 1e3 are
  // refused although their values are whole. Text, booleans and lists are not converted either.
  const struct {
    const char* member;
    // Signed range only: 9223372036854775807 is the largest value accepted, and one more is absent
    // here while the unsigned reader still yields it.
    const char* i64;
    const char* u64;
    // Keeps the low 32 bits of the unsigned value. 4294967301 is 2^32 + 5 and yields 5;
    // 9223372036854775808 is 2^63 and yields 0. A negative number is absent, not wrapped.
    const char* u32_low;
    // Caps at the limit instead of cutting bits, so 4294967301 gives 200 where the column before
    // gives 5, and 42 stays 42.
    const char* u32_clamped_200;
  } cases[] = {
      {"42", "42", "42", "42", "42"},
      {"0", "0", "0", "0", "0"},
      {"2.5", "-", "-", "-", "-"},
      {"2.0", "-", "-", "-", "-"},
      {"1e3", "-", "-", "-", "-"},
      {"-1", "-1", "-", "-", "-"},
      {"-9223372036854775808", "-9223372036854775808", "-", "-", "-"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807", "4294967295", "200"},
      {"9223372036854775808", "-", "9223372036854775808", "0", "200"},
      {"18446744073709551615", "-", "18446744073709551615", "4294967295", "200"},
      {"4294967301", "4294967301", "4294967301", "5", "200"},
      {"\"42\"", "-", "-", "-", "-"},
      {"true", "-", "-", "-", "-"},
      {"null", "-", "-", "-", "-"},
      {"[1]", "-", "-", "-", "-"},
  };
  // Tests presence, not value, so a zero that was read prints as "0" and stays distinct from the
  // "-" of an absent one.
  const auto text = [](const auto& value) { return value ? std::to_string(*value) : std::string("-"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    // The number is pasted in as text so that the JSON parser picks its storage type, as it would
    // for a real request.
    const auto args = ordered_json::parse(std::string(R"({"n":)") + c.member + "}");
    EXPECT_EQ(text(arg_i64(args, "n")), c.i64);
    EXPECT_EQ(text(arg_u64(args, "n")), c.u64);
    EXPECT_EQ(text(arg_u32_low(args, "n")), c.u32_low);
    EXPECT_EQ(text(arg_u32_clamped(args, "n", 200)), c.u32_clamped_200);
    EXPECT_EQ(text(arg_i64(args, "other")), "-");
  }
  // Values built in code rather than parsed carry the other integer type.
  const ordered_json built = {{"neg", std::int64_t{-3}}, {"pos", std::int64_t{7}}, {"big", std::uint64_t{1} << 63}};
  // Stored as a signed integer, yet the unsigned reader must accept it because the value is not
  // negative.
  EXPECT_EQ(text(arg_u64(built, "pos")), "7");
  EXPECT_EQ(text(arg_u64(built, "neg")), "-");
  EXPECT_EQ(text(arg_i64(built, "big")), "-");
}

// No key is accepted by more than one of the four readers. The text "true" is not a boolean, and a
// null member, a number and a missing key are refused by all four.
TEST_F(DispatchArgs, TypedReadersYieldOnlyTheirOwnJsonType) {
  const auto args = ordered_json::parse(
      R"({"s":"x","e":"","b":false,"bt":"true","l":[1],"o":{"k":1},"n":1,"z":null})");
  const struct {
    const char* key;
    bool text, boolean, list, object;
  } cases[] = {
      {"s", true, false, false, false},  {"e", true, false, false, false}, {"b", false, true, false, false},
      {"bt", true, false, false, false}, {"l", false, false, true, false}, {"o", false, false, false, true},
      {"n", false, false, false, false}, {"z", false, false, false, false}, {"absent", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(arg_text(args, c.key).has_value(), c.text);
    EXPECT_EQ(arg_bool(args, c.key).has_value(), c.boolean);
    // The list and object readers report a wrong type with a null pointer, where the text and
    // boolean readers return an empty optional.
    EXPECT_EQ(arg_list(args, c.key) != nullptr, c.list);
    EXPECT_EQ(arg_object(args, c.key) != nullptr, c.object);
  }
  // An empty optional equals neither "" nor false, so these two lines prove that an empty text and
  // a false are read as values and not as missing.
  EXPECT_EQ(arg_text(args, "e"), "");
  EXPECT_EQ(arg_bool(args, "b"), false);
  // Arguments that are not an object read as {}.
  for (const auto& not_object : {ordered_json(nullptr), ordered_json::array({"s"}), ordered_json("s"), ordered_json(3)}) {
    // The list and the text both contain the letter s, but not as a member name, so the lookup
    // must yield null for them too.
    EXPECT_TRUE(arg_member(not_object, "s").is_null());
    EXPECT_FALSE(arg_text(not_object, "s").has_value());
  }
}

// The error prefix depends on the tool and not on the key: contact_id is reported as messaging,
// contact, memory or p2p. The two keys of tavrel_message_reply share one message.
TEST_F(DispatchArgs, RequiredArgumentErrorsCarryTheirVariantAndText) {
  const struct {
    const char* tool;
    const char* key;
    const char* args;
    const char* display;
  } cases[] = {
      {"tavrel_message_send", "contact_id", R"({"contact_id":42,"text":"x"})", "messaging: missing contact_id"},
      {"tavrel_message_send", "text", R"({"contact_id":"c"})", "messaging: missing text"},
      {"tavrel_message_reply", "contact_id", "null", "messaging: missing contact_id or text"},
      {"tavrel_message_reply", "text", R"({"text":true})", "messaging: missing contact_id or text"},
      {"tavrel_message_read", "message_id", "[]", "messaging: missing message_id"},
      {"tavrel_message_mark_read", "message_id", R"({"message_id":null})", "messaging: missing message_id"},
      {"tavrel_message_send_image", "image_base64", "{}", "messaging: missing image_base64"},
      {"tavrel_message_send_file", "filename", "{}", "messaging: missing filename"},
      {"tavrel_message_send_file", "file_base64", "{}", "messaging: missing file_base64"},
      {"tavrel_message_history", "contact_id", "{}", "messaging: missing contact_id"},
      {"tavrel_receipt_list", "contact_id", "{}", "messaging: missing contact_id"},
      {"tavrel_contact_get", "contact_id", "{}", "contact: missing contact_id"},
      {"tavrel_memory_list", "contact_id", "{}", "memory: missing contact_id"},
      {"tavrel_transfer_send", "contact_id", "{}", "p2p: missing contact_id"},
      {"tavrel_feedback_send", "text", "{}", "group: missing text"},
      {"tavrel_pairing_revoke", "link_id", "{}", "invite link: missing link_id"},
      {"tavrel_task_update", "task_id", "{}", "task: missing task_id"},
      {"tavrel_quarantine_delete", "item_id", "{}", "quarantine: missing item_id"},
      {"tavrel_backup_restore", "file_path", "{}", "backup: missing file_path"},
      {"tavrel_push_register", "platform", "{}", "not found: platform required"},
      {"tavrel_task_schedule_message", "send_at", R"({"send_at":1.5})", "messaging: missing send_at unix epoch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.key);
    const auto args = ordered_json::parse(c.args);
    // Both required readers must give the same text for a row. A send_at of 1.5 fails here because
    // it is not text and below because it is not whole.
    auto text = require_text(args, c.tool, c.key);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().display(), c.display);
    // Of the rows above only the first, with contact_id 42, stops here.
    if (arg_member(args, c.key).is_number_integer()) continue;  // a whole number is an integer's value
    auto number = require_i64(args, c.tool, c.key);
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().display(), c.display);
  }
  const auto present = ordered_json::parse(R"({"contact_id":"c","send_at":5})");
  EXPECT_EQ(require_text(present, "tavrel_message_send", "contact_id").value(), "c");
  EXPECT_EQ(require_i64(present, "tavrel_task_schedule_message", "send_at").value(), 5);
}

// Every row must name a known tool, and a pair of tool and key may occur only once, or its error
// text would depend on which row was found first.
TEST_F(DispatchArgs, RequiredArgumentTableNamesCatalogueToolsOncePerKey) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& row : required_argument_table()) {
    SCOPED_TRACE(std::string(row.tool) + " " + std::string(row.key));
    EXPECT_TRUE(find_tool(row.tool).has_value());
    EXPECT_TRUE(seen.emplace(row.tool, row.key).second);
    // Compares addresses, so the lookup has to return the table's own row. The loop must bind by
    // reference, since a copy of the row would never match.
    EXPECT_EQ(find_required_argument(row.tool, row.key), &row);
  }
  // Both halves are known from the error rows above, but for different tools; a match needs tool
  // and key together.
  EXPECT_EQ(find_required_argument("tavrel_message_send", "image_base64"), nullptr);
}

}  // namespace
}  // namespace tavrel::agent::mcp
