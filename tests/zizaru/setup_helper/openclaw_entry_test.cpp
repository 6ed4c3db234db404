// The "tavrel" MCP entry put into and taken out of OpenClaw configuration texts, in place.
#include "zizaru/setup_helper/openclaw_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zizaru/relay/relay_build_config.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
using nlohmann::ordered_json;

// The put tests insert this entry and also build their expected text from it, so both sides follow
// any change in mcp_server_entry.
ordered_json entry_fixture() { return mcp_server_entry("/opt/t/tavrel-zizaru", "/srv/d"); }

// Compares the compact dump as text, which pins the member order: command, args, env. The relay
// address is taken from the build constant, so the test follows its value.
TEST(NativeInstall, McpEntryNamesExecutableDataDirAndRelay) {
  EXPECT_EQ(entry_fixture().dump(),
            std::string(R"({"command":"/opt/t/tavrel-zizaru","args":["mcp-server"],"env":{"TAVREL_DATA_DIR":"/srv/d",)") +
                R"("TAVREL_RELAY_URL":")" + std::string(kBuiltInRelayUrl) + "\"}}");
}

// One edit: the text before, the layout that selects the map, and the tree wanted after.
struct PutEntryCase {
  const char* name;
  const char* before;
  McpLayout layout;
  const char* after;  // the expected tree with "E" standing for the entry
};

TEST(NativeInstall, EntryIsPutInPlaceKeepingEverythingElse) {
  // Empty text counts as a new file, and a null container is replaced by an object. An existing
  // "tavrel" is overwritten in its position, between "a" and "b", while a missing one is added
  // after the last member.
  const PutEntryCase cases[] = {
      {"new file", "", McpLayout::kNested, R"({"mcp":{"servers":{"tavrel":"E"}}})"},
      {"flat members keep their order", R"({"mcpServers":{"a":1,"b":2},"x":true})", McpLayout::kFlat,
       R"({"mcpServers":{"a":1,"b":2,"tavrel":"E"},"x":true})"},
      {"existing entry replaced where it was", R"({"mcpServers":{"a":1,"tavrel":{"old":1},"b":2}})", McpLayout::kFlat,
       R"({"mcpServers":{"a":1,"tavrel":"E","b":2}})"},
      {"null mcp becomes an object", R"({"token":"s3cret","mcp":null})", McpLayout::kNested,
       R"({"token":"s3cret","mcp":{"servers":{"tavrel":"E"}}})"},
      {"null servers becomes an object", R"({"mcp":{"servers":null,"y":1}})", McpLayout::kNested,
       R"({"mcp":{"servers":{"tavrel":"E"},"y":1}})"},
      {"missing servers added last", R"({"mcp":{"y":1}})", McpLayout::kNested,
       R"({"mcp":{"y":1,"servers":{"tavrel":"E"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edited = put_mcp_entry(c.before, c.layout, entry_fixture());
    ASSERT_TRUE(edited) << edited.error();
    std::string expected = c.after;
    // Replaces three characters, the letter with its quotes, so that the entry lands as an object
    // and not inside a string. Each expected text must contain "E" in quotes, or find() gives npos
    // and replace() throws.
    expected.replace(expected.find("\"E\""), 3, entry_fixture().dump());
    // Whitespace is ignored here, but member order counts, because ordered_json compares objects
    // in sequence.
    EXPECT_EQ(ordered_json::parse(*edited), ordered_json::parse(expected));
  }
}

TEST(NativeInstall, EntryEditLeavesOtherBytesAlone) {
  // The space before the colon and the two after it are deliberate: parsing and dumping the whole
  // file would lose them.
  const std::string before = "{\n    \"token\" :  \"abc\",\n    \"mcpServers\": {\n        \"a\": 1\n    }\n}\n";
  const auto edited = put_mcp_entry(before, McpLayout::kFlat, entry_fixture());
  ASSERT_TRUE(edited) << edited.error();
  // Only the head and the tail are fixed. The existing member gains a comma, and the layout of the
  // inserted entry itself is left open.
  EXPECT_TRUE(edited->starts_with("{\n    \"token\" :  \"abc\",\n    \"mcpServers\": {\n        \"a\": 1,\n"))
      << *edited;
  EXPECT_TRUE(edited->ends_with("\n    }\n}\n")) << *edited;
}

TEST(NativeInstall, EntryWithoutAPlaceIsRefused) {
  struct RefusedCase {
    const char* before;
    McpLayout layout;
    const char* error;  // the whole text, or its start when it ends with "..."
  };
  // Unlike null, a value of another type is not replaced: the edit is refused and the error names
  // the member. In the last case the bad byte has index 6, after the six characters {"a":" at 0 to
  // 5.
  const RefusedCase cases[] = {
      {R"({"mcp":5})", McpLayout::kNested, "`mcp` is not an object"},
      {R"({"mcp":{"servers":[]}})", McpLayout::kNested, "`servers` is not an object"},
      {R"({"mcpServers":"x"})", McpLayout::kFlat, "`mcpServers` is not an object"},
      {R"([1])", McpLayout::kFlat, "`(top level)` is not an object"},
      {R"({"mcp":)", McpLayout::kNested, "failed to parse config: ..."},
      {"{\"a\":\"\xff\"}", McpLayout::kNested, "failed to parse config: invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto edited = put_mcp_entry(c.before, c.layout, entry_fixture());
    ASSERT_FALSE(edited);
    const std::string expected = c.error;
    // The three dots are cut off before comparing, so only "failed to parse config: " has to match
    // and the parser's wording may vary.
    if (expected.ends_with("...")) {
      EXPECT_TRUE(edited.error().starts_with(expected.substr(0, expected.size() - 3))) << edited.error();
    } else {
      EXPECT_EQ(edited.error(), expected);
    }
  }
}

// One removal: the layout names the server map to clean, and the other map must come through
// unchanged.
struct RemoveEntriesCase {
  const char* name;
  const char* before;
  McpLayout layout;
  const char* after;  // nullptr: nothing removed
};

TEST(NativeUninstall, EntriesAreRemovedInPlace) {
  // The two layout cases mirror each other: both texts hold "tavrel" in both maps, and only the
  // map of the given layout loses it. A top-level array is no error; it just has nothing to
  // remove.
  const RemoveEntriesCase cases[] = {
      {"nested file keeps its flat map",
       R"({"mcp":{"servers":{"a":1,"tavrel":{}}},"mcpServers":{"tavrel":{}}})", McpLayout::kNested,
       R"({"mcp":{"servers":{"a":1}},"mcpServers":{"tavrel":{}}})"},
      {"flat file keeps its nested map", R"({"mcp":{"servers":{"tavrel":{}}},"mcpServers":{"tavrel":{},"b":2}})",
       McpLayout::kFlat, R"({"mcp":{"servers":{"tavrel":{}}},"mcpServers":{"b":2}})"},
      {"plugin members and every allow element",
       R"({"plugins":{"allow":["tavrel","other","tavrel"],"entries":{"tavrel":{},"x":{}},"installs":{"tavrel":1}}})",
       McpLayout::kNested, R"({"plugins":{"allow":["other"],"entries":{"x":{}},"installs":{}}})"},
      {"a container of another type is skipped", R"({"mcp":"off","plugins":{"allow":["tavrel"]}})",
       McpLayout::kNested, R"({"mcp":"off","plugins":{"allow":[]}})"},
      {"nothing to remove", R"({"mcp":{"servers":{"a":1}},"plugins":{"allow":["Tavrel"]}})", McpLayout::kNested,
       nullptr},
      {"top level no object", R"(["tavrel"])", McpLayout::kNested, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cleaned = remove_tavrel_entries(c.before, c.layout);
    ASSERT_TRUE(cleaned) << cleaned.error();
    // A successful call with an empty inner value means that no new text was produced. That is
    // distinct from a returned text equal to the input.
    if (c.after == nullptr) {
      EXPECT_FALSE(*cleaned);
      continue;
    }
    ASSERT_TRUE(*cleaned);
    EXPECT_EQ(ordered_json::parse(**cleaned), ordered_json::parse(c.after));
  }
}

TEST(NativeUninstall, RemovalKeepsTheLayoutAndRefusesBadText) {
  const std::string before = "{\n  \"plugins\": {\n    \"allow\": [\"a\", \"tavrel\", \"b\"]\n  }\n}\n";
  const auto cleaned = remove_tavrel_entries(before, McpLayout::kNested);
  ASSERT_TRUE(cleaned && *cleaned);
  // The exact text shows that one separator goes with the element: "a", "tavrel", "b" becomes "a",
  // "b".
  EXPECT_EQ(**cleaned, "{\n  \"plugins\": {\n    \"allow\": [\"a\", \"b\"]\n  }\n}\n");

  const auto not_json = remove_tavrel_entries("{\"plugins\":", McpLayout::kNested);
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("failed to parse config: ")) << not_json.error();
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
