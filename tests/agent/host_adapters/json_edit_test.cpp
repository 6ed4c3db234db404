// The in-place JSON editor: each layout keeps every byte the edit does not concern, new members are
// laid out like their siblings, removals take one comma, equal values leave the text alone, repeated
// names on the edited path are refused, and the self-check stops a spoiled result.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/host_adapters/json_edit.hpp"

namespace tavrel::agent::host_adapters {
namespace {
using nlohmann::ordered_json;

// Literal JSON texts go through the json_* editors here, and the returned text is compared byte
// for byte, so spaces, line ends and a missing final newline are all part of each expectation.
// Most tests walk a table under SCOPED_TRACE, which names the failing row. Editors return either
// the new text or an error with a kind and a message, so a result is tested before it is
// dereferenced. The self-check tests also pass a JsonEditSeams hook, which alters the edited text
// before the editor verifies it.
const ordered_json& jsonedit_entry() {
  // ordered_json keeps insertion order, so the expected texts can rely on command coming before
  // args. The inner braces around the single string make a one-element array, not a plain string.
  static const ordered_json entry = {{"command", "/bin/z"}, {"args", {"mcp-server"}}};
  return entry;
}

// The name is only for the failure trace, except in the array removal table, where it also picks
// the index. A row whose before and after are the same text expects a successful edit that changes
// nothing.
struct JsonEditRow {
  const char* name;
  const char* before;
  const char* after;
};

// Path and value are the same for all rows, so any difference in the inserted text comes from the
// layout of the input. With four spaces, for instance, mcpServers lands at column offset 4, tavrel
// at 8, command at 12 and the array element at 16. A container that is absent is created on the
// way.
TEST(JsonEdit, SetMemberFollowsEachLayout) {
  // In the compact rows the separators around the new member copy its siblings, while the inserted
  // value itself is written without spaces: {"x": 1} gains a comma, a space and "tavrel": with a
  // space after the colon, then {"command":"/bin/z",...}. An empty object has no siblings to copy,
  // so the document around it decides whether it opens onto lines.
  const JsonEditRow rows[] = {
      {"two spaces, mcpServers present",
       "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"other\": {}\n  }\n}\n",
       "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"other\": {},\n    \"tavrel\": {\n      \"command\": \"/bin/z\",\n"
       "      \"args\": [\n        \"mcp-server\"\n      ]\n    }\n  }\n}\n"},
      {"four spaces, mcpServers absent",
       "{\n    \"a\": 1\n}",
       "{\n    \"a\": 1,\n    \"mcpServers\": {\n        \"tavrel\": {\n            \"command\": \"/bin/z\",\n"
       "            \"args\": [\n                \"mcp-server\"\n            ]\n        }\n    }\n}"},
      {"tabs",
       "{\n\t\"a\": 1\n}\n",
       "{\n\t\"a\": 1,\n\t\"mcpServers\": {\n\t\t\"tavrel\": {\n\t\t\t\"command\": \"/bin/z\",\n"
       "\t\t\t\"args\": [\n\t\t\t\t\"mcp-server\"\n\t\t\t]\n\t\t}\n\t}\n}\n"},
      {"compact document",
       "{\"a\":1}",
       "{\"a\":1,\"mcpServers\":{\"tavrel\":{\"command\":\"/bin/z\",\"args\":[\"mcp-server\"]}}}"},
      {"compact object with spaced separators",
       "{\"a\": 1, \"b\": 2}",
       "{\"a\": 1, \"b\": 2, \"mcpServers\": {\"tavrel\":{\"command\":\"/bin/z\",\"args\":[\"mcp-server\"]}}}"},
      {"compact object inside a multi-line document",
       "{\n  \"mcpServers\": {\"x\": 1}\n}\n",
       "{\n  \"mcpServers\": {\"x\": 1, \"tavrel\": {\"command\":\"/bin/z\",\"args\":[\"mcp-server\"]}}\n}\n"},
      {"empty object in a multi-line document opens onto lines",
       "{\n  \"mcpServers\": {}\n}\n",
       "{\n  \"mcpServers\": {\n    \"tavrel\": {\n      \"command\": \"/bin/z\",\n      \"args\": [\n"
       "        \"mcp-server\"\n      ]\n    }\n  }\n}\n"},
      {"CRLF line ends",
       "{\r\n  \"a\": 1\r\n}\r\n",
       "{\r\n  \"a\": 1,\r\n  \"mcpServers\": {\r\n    \"tavrel\": {\r\n      \"command\": \"/bin/z\",\r\n"
       "      \"args\": [\r\n        \"mcp-server\"\r\n      ]\r\n    }\r\n  }\r\n}\r\n"},
      {"existing entry replaced in place, neighbours untouched",
       "{\n  \"mcpServers\": {\n    \"tavrel\": null,\n    \"z\": 2\n  }\n}\n",
       "{\n  \"mcpServers\": {\n    \"tavrel\": {\n      \"command\": \"/bin/z\",\n      \"args\": [\n"
       "        \"mcp-server\"\n      ]\n    },\n    \"z\": 2\n  }\n}\n"},
      {"white space only becomes a whole new document",
       " \n",
       "{\n  \"mcpServers\": {\n    \"tavrel\": {\n      \"command\": \"/bin/z\",\n      \"args\": [\n"
       "        \"mcp-server\"\n      ]\n    }\n  }\n}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto edited = json_set_member(row.before, {"mcpServers", "tavrel"}, jsonedit_entry());
    // ASSERT_TRUE leaves the whole test, so rows after a refused edit do not run; a mere text
    // mismatch below lets the loop go on.
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(*edited, row.after);
  }
}

// The odd spacing of the input, with a blank before a colon and a line break between two members,
// is what gives this test its force: writing the equal value again in any regular layout would
// change the bytes.
TEST(JsonEdit, EqualValueLeavesBytesIdentical) {
  const std::string text = "{\"mcpServers\" : {\"tavrel\":{ \"command\": \"/bin/z\",\n\"args\":[\"mcp-server\"]}}}";
  auto edited = json_set_member(text, {"mcpServers", "tavrel"}, jsonedit_entry());
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, text);

  // Member order counts: the same members in another order are a change.
  const std::string swapped = "{\"mcpServers\":{\"tavrel\":{\"args\":[\"mcp-server\"],\"command\":\"/bin/z\"}}}";
  auto reordered = json_set_member(swapped, {"mcpServers", "tavrel"}, jsonedit_entry());
  ASSERT_TRUE(reordered);
  // Only the fact of a change is asserted here, not the resulting layout.
  EXPECT_NE(*reordered, swapped);
}

// Which comma goes depends on the position: the first member takes the one after it, the last
// takes the one before it, so "b": 2 loses its comma when tavrel behind it is removed. In the
// compact row one comma and one space remain between a and c. Removing the only member also drops
// the line breaks, leaving {}.
TEST(JsonEdit, RemoveMemberTakesOneCommaAndKeepsOrder) {
  const JsonEditRow rows[] = {
      {"first of three", "{\n  \"t\": {\n    \"tavrel\": 1,\n    \"b\": 2,\n    \"c\": 3\n  }\n}\n",
       "{\n  \"t\": {\n    \"b\": 2,\n    \"c\": 3\n  }\n}\n"},
      {"middle of three", "{\n  \"t\": {\n    \"a\": 1,\n    \"tavrel\": 2,\n    \"c\": 3\n  }\n}\n",
       "{\n  \"t\": {\n    \"a\": 1,\n    \"c\": 3\n  }\n}\n"},
      {"last of three", "{\n  \"t\": {\n    \"a\": 1,\n    \"b\": 2,\n    \"tavrel\": 3\n  }\n}\n",
       "{\n  \"t\": {\n    \"a\": 1,\n    \"b\": 2\n  }\n}\n"},
      {"only member", "{\n  \"t\": {\n    \"tavrel\": [1, 2]\n  }\n}\n", "{\n  \"t\": {}\n}\n"},
      {"compact middle", "{\"t\":{\"a\":1, \"tavrel\":{\"x\":[]}, \"c\":3}}", "{\"t\":{\"a\":1, \"c\":3}}"},
      {"absent member: unchanged", "{\"t\":{\"a\":1}}", "{\"t\":{\"a\":1}}"},
      {"absent container: unchanged", "{ \"a\" : 1 }", "{ \"a\" : 1 }"},
      {"white space only: unchanged", "\n", "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto edited = json_remove_member(row.before, {"t", "tavrel"});
    // Removal is idempotent: an absent member, an absent container and a blank document must
    // succeed as well, so this assertion holds for every row.
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(*edited, row.after);
  }
}

// The reported column is that of the closing quote of the second occurrence. In the first case the
// second line starts with "mcpServers", which is 10 letters and 2 quotes, hence column 12.
TEST(JsonEdit, RepeatedNamesOnThePathAreRefusedOthersKept) {
  const auto repeated_top = json_set_member("{\"mcpServers\":{},\n\"mcpServers\":{}}", {"mcpServers", "tavrel"},
                                            jsonedit_entry());
  ASSERT_FALSE(repeated_top);
  EXPECT_EQ(repeated_top.error().kind, JsonEditError::Kind::kParse);
  EXPECT_EQ(repeated_top.error().message, "duplicate field `mcpServers` at line 2 column 12");

  // The repeat may also be the last name of the path. The second "tavrel" fills columns 18 to 25
  // of this line, and the removal is refused instead of choosing one of the two.
  const auto repeated_target = json_remove_member("{\"t\":{\"tavrel\":1,\"tavrel\":2}}", {"t", "tavrel"});
  ASSERT_FALSE(repeated_target);
  EXPECT_EQ(repeated_target.error().message, "duplicate field `tavrel` at line 1 column 25");

  // Here the repeated x lies off the edited path, so the edit goes through and both copies must
  // survive in the output.
  const std::string elsewhere = "{\"other\":{\"x\":1,\"x\":2},\"t\":{}}";
  auto kept = json_set_member(elsewhere, {"t", "tavrel"}, 1);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, "{\"other\":{\"x\":1,\"x\":2},\"t\":{\"tavrel\":1}}");
}

// A container of the wrong kind is refused, never replaced, in contrast to an absent one, which is
// created. Shape messages start with the offending member's name, except for the root, which has
// none. The cut-off text is 16 characters long, which is the column its parse error reports.
TEST(JsonEdit, ShapeAndParseFailuresAreReported) {
  struct Row {
    const char* text;
    JsonEditError::Kind kind;
    const char* message;
  };
  const Row rows[] = {
      {"[1]", JsonEditError::Kind::kShape, "top-level JSON must be an object"},
      {"{\"mcpServers\": []}", JsonEditError::Kind::kShape, "mcpServers: expected an object"},
      {"{\"mcpServers\": {", JsonEditError::Kind::kParse, "EOF while parsing a value at line 1 column 16"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto edited = json_set_member(row.text, {"mcpServers", "tavrel"}, 1);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().kind, row.kind);
    EXPECT_EQ(edited.error().message, row.message);
  }
}

TEST(JsonEdit, ArrayElementsAreRemovedAndAppendedInPlace) {
  const JsonEditRow removals[] = {
      {"first", "{\n  \"h\": [\n    1,\n    {\"x\": 2},\n    3\n  ]\n}\n", "{\n  \"h\": [\n    {\"x\": 2},\n    3\n  ]\n}\n"},
      {"last", "{\"h\": [1, 2, 3]}", "{\"h\": [1, 2]}"},
      {"only", "{\n  \"h\": [\n    1\n  ]\n}", "{\n  \"h\": []\n}"},
  };
  for (const auto& row : removals) {
    SCOPED_TRACE(row.name);
    // The index is derived from the row's name, so renaming the "last" row would silently make it
    // remove element 0. Comparing through string_view compares the characters and not the
    // pointers.
    const std::size_t index = std::string_view(row.name) == "last" ? 2 : 0;
    auto edited = json_remove_element(row.before, {"h"}, index);
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(*edited, row.after);
  }
  // All rows append the same object, whose own empty array must stay [] even where the object
  // around it is spread over lines.
  const JsonEditRow appends[] = {
      {"multi-line", "{\n  \"h\": [\n    1\n  ]\n}\n", "{\n  \"h\": [\n    1,\n    {\n      \"a\": []\n    }\n  ]\n}\n"},
      {"compact", "{\"h\":[1, 2]}", "{\"h\":[1, 2, {\"a\":[]}]}"},
      {"empty in a multi-line document", "{\n  \"h\": []\n}", "{\n  \"h\": [\n    {\n      \"a\": []\n    }\n  ]\n}"},
  };
  for (const auto& row : appends) {
    SCOPED_TRACE(row.name);
    // The doubled braces make an object with the one member a, and array() states the empty array
    // explicitly.
    auto edited = json_append_element(row.before, {"h"}, ordered_json{{"a", ordered_json::array()}});
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(*edited, row.after);
  }
  auto not_array = json_append_element("{\"h\": {}}", {"h"}, 1);
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().message, "h: expected an array");
  // An index past the end is an error, even for an empty array, whereas removing an absent object
  // member succeeds.
  EXPECT_FALSE(json_remove_element("{\"h\": []}", {"h"}, 0));
}

TEST(JsonEdit, ElementOfANestedArrayIsRemovedInPlace) {
  const std::string text =
      "{\"hooks\": {\"UserPromptSubmit\": [\n  {\"matcher\": \"\", \"hooks\": [{\"a\": 1}, {\"b\": 2}, {\"c\": 3}]}\n]}}";
  // A path step is either a member name or an array position, and the explicit types say which.
  // This one goes through hooks and UserPromptSubmit to element 0 and ends at that element's inner
  // hooks array, where index 1 is {"b": 2}.
  const JsonPath group = {std::string("hooks"), std::string("UserPromptSubmit"), std::size_t{0}, std::string("hooks")};
  auto middle = json_remove_element_at(text, group, 1);
  ASSERT_TRUE(middle) << middle.error().message;
  EXPECT_EQ(*middle,
            "{\"hooks\": {\"UserPromptSubmit\": [\n  {\"matcher\": \"\", \"hooks\": [{\"a\": 1}, {\"c\": 3}]}\n]}}");

  // Each message begins with the step that failed, not with the whole path. Position 1 fails
  // because the outer array has one element; element 0 exists but is an object; index 3 is one
  // past the last of the three inner elements. A missing member on the path is refused here as
  // well.
  const struct {
    JsonPath path;
    std::size_t index;
    const char* message;
  } refusals[] = {
      {{std::string("hooks"), std::string("UserPromptSubmit"), std::size_t{1}, std::string("hooks")}, 0,
       "1: no such element"},
      {{std::string("hooks"), std::string("Other")}, 0, "Other: no such member"},
      {{std::string("hooks"), std::string("UserPromptSubmit"), std::size_t{0}}, 0, "0: expected an array"},
      {group, 3, "hooks: no element 3"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.message);
    auto refused = json_remove_element_at(text, refusal.path, refusal.index);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, JsonEditError::Kind::kShape);
    EXPECT_EQ(refused.error().message, refusal.message);
  }
}

// A string with an unpaired surrogate escape and a number too large for a double are kept as they
// were written: edits beside them, and edits that drop them with their member, pass; a value handed
// back to an editor that holds one is refused with its kind and place.
TEST(JsonEdit, ValuesKeptAsWrittenPassThroughButAreNeverRewritten) {
  // Selects the editor for a row. kSet and kRemove work on mcpServers.tavrel, kAppend on the array
  // h, so a row's text must suit its operation.
  enum class Op { kSet, kRemove, kAppend };
  // The surrogate escapes must come out as the same escapes, including the well-formed pair in the
  // second row, which is not turned into its character. In the append row [1] holds no comma whose
  // spacing could be copied, and [1,1] is expected without a space.
  const struct {
    const char* name;
    Op op;
    const char* before;
    const char* after;
  } passes[] = {
      {"lone high surrogate beside the edit", Op::kSet, "{\"s\": \"\\ud800\", \"mcpServers\": {}}",
       "{\"s\": \"\\ud800\", \"mcpServers\": {\"tavrel\":1}}"},
      {"lone low and doubled high surrogates beside the edit", Op::kSet,
       "{\"s\": \"a\\udc00b\\ud800\\ud800x\\ud83d\\ude00\"}",
       "{\"s\": \"a\\udc00b\\ud800\\ud800x\\ud83d\\ude00\", \"mcpServers\": {\"tavrel\":1}}"},
      {"huge number beside the edit", Op::kAppend, "{\"n\": 1e400, \"h\": [1]}", "{\"n\": 1e400, \"h\": [1,1]}"},
      {"huge negative number beside a removal", Op::kRemove, "{\"n\": -1e400, \"mcpServers\": {\"tavrel\": 1}}",
       "{\"n\": -1e400, \"mcpServers\": {}}"},
      {"lone surrogate inside the replaced member", Op::kSet, "{\"mcpServers\": {\"tavrel\": {\"x\": \"\\udfff\"}}}",
       "{\"mcpServers\": {\"tavrel\": 1}}"},
      {"huge number inside the removed member", Op::kRemove, "{\"a\": 1, \"mcpServers\": {\"tavrel\": [1e999]}}",
       "{\"a\": 1, \"mcpServers\": {}}"},
  };
  for (const auto& row : passes) {
    SCOPED_TRACE(row.name);
    // Starts as a successful empty string that the switch replaces. No row expects an empty text,
    // so an operation without a case would fail the comparison below.
    JsonEditResult<std::string> edited = std::string();
    switch (row.op) {
      case Op::kSet: edited = json_set_member(row.before, {"mcpServers", "tavrel"}, 1); break;
      case Op::kRemove: edited = json_remove_member(row.before, {"mcpServers", "tavrel"}); break;
      case Op::kAppend: edited = json_append_element(row.before, {"h"}, 1); break;
    }
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(*edited, row.after);
  }

  // The place in the message is where the value starts: column 10 of the third line is the opening
  // quote of the string, and column 8 in the second row is the first digit of the number.
  const struct {
    const char* name;
    const char* text;
    const char* message;
  } refusals[] = {
      {"lone surrogate", "{\n  \"a\": {\n    \"s\": \"\\ud800\"\n  }\n}",
       "cannot rewrite the string with an unpaired surrogate escape at line 3 column 10"},
      {"huge number", "{\"a\": [1e400]}", "cannot rewrite the number out of range at line 1 column 8"},
  };
  for (const auto& row : refusals) {
    SCOPED_TRACE(row.name);
    // Reading such a text must succeed; the refusal comes only once the value is to be written.
    auto tree = read_host_json(row.text);
    ASSERT_TRUE(tree) << tree.error().message;
    // The copy is a container with the unwritable value nested inside, so the editor has to look
    // below the top level of what it is given.
    ordered_json handed_back = (*tree)["a"];
    auto set = json_set_member(row.text, {"b"}, handed_back);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, JsonEditError::Kind::kKeptValue);
    EXPECT_EQ(set.error().message, row.message);
    // Only the huge number row is an array. Its element 0 is the number itself, which covers the
    // case where the refused value is handed over directly and through the appending editor.
    if (handed_back.is_array()) {
      auto appended = json_append_element(row.text, {"a"}, handed_back[0]);
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().message, row.message);
    }
  }
}

TEST(JsonEdit, SpoiledResultFailsTheSelfCheck) {
  // The extra member goes in before the last brace, so {"a":1,"b":2} becomes
  // {"a":1,"b":2,"extra":0}. That is still valid JSON, so a check that merely parsed the result
  // would let it through.
  const JsonEditSeams spoil{[](std::string& text) { text.insert(text.rfind('}'), ",\"extra\":0"); }};
  auto set = json_set_member("{\"a\":1}", {"b"}, 2, spoil);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, JsonEditError::Kind::kSelfCheck);
  auto removed = json_remove_member("{\"a\":1,\"b\":2}", {"b"}, spoil);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, JsonEditError::Kind::kSelfCheck);
}

// The self-check reads the edited text back value by value against the tree it must give: every
// way a text can differ from it fails, a text that reads to the same tree passes, and what the
// value-by-value read leaves open (repeated names, values kept as written) is settled by a whole read.
TEST(JsonEdit, SelfCheckAcceptsExactlyTheTextsThatReadToTheExpectedTree) {
  // Each row performs one and the same edit on this text, so the expected tree is fixed: these
  // members in this order, with tavrel set to 1 inside mcpServers.
  const std::string before =
      "{\"n\": [1, -2, 0.5, true, null], \"s\": \"x\\u00e9\", \"o\": {\"k\": {}}, \"mcpServers\": {}}";
  // The input spells the accented letter as a JSON escape, while the rows hold the character
  // itself, since there the C++ compiler resolves the escape; both read to the same string.
  // Numbers compare by value, so 5e-1 matches 0.5 and 1.0 matches 1. For a repeated name the last
  // one counts: k as 7 and then {} gives the expected {}, the reverse order gives 7.
  const struct {
    const char* name;
    const char* text;  // given to the check in place of the edit's result
    bool passes;
  } rows[] = {
      {"the edit's own result", nullptr, true},
      {"other white space, escapes and number spellings",
       "{ \"n\" : [ 1 , -2 , 5e-1 , true , null ] , \"s\" : \"x\u00e9\" , \"o\" : { \"k\" : { } } , "
       "\"mcpServers\" : { \"tavrel\" : 1.0 } }", true},
      {"a repeated name that reads to the same tree",
       "{\"n\": [1, -2, 0.5, true, null], \"s\": \"x\u00e9\", \"o\": {\"k\": 7, \"k\": {}}, \"mcpServers\": {\"tavrel\":1}}",
       true},
      {"a repeated name that changes the tree",
       "{\"n\": [1, -2, 0.5, true, null], \"s\": \"x\u00e9\", \"o\": {\"k\": {}, \"k\": 7}, \"mcpServers\": {\"tavrel\":1}}",
       false},
      {"members in another order",
       "{\"s\": \"x\u00e9\", \"n\": [1, -2, 0.5, true, null], \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"an element changed", "{\"n\": [1, -2, 0.25, true, null], \"s\": \"x\u00e9\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"an element more", "{\"n\": [1, -2, 0.5, true, null, 0], \"s\": \"x\u00e9\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"an element fewer", "{\"n\": [1, -2, 0.5, true], \"s\": \"x\u00e9\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"a member fewer", "{\"n\": [1, -2, 0.5, true, null], \"s\": \"x\u00e9\", \"o\": {}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"a kind changed", "{\"n\": [1, -2, 0.5, false, \"\"], \"s\": \"x\u00e9\", \"o\": {\"k\": []}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"a string changed", "{\"n\": [1, -2, 0.5, true, null], \"s\": \"x\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"a lone surrogate where a string was",
       "{\"n\": [1, -2, 0.5, true, null], \"s\": \"\\ud800\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"a number out of range", "{\"n\": [1e400, -2, 0.5, true, null], \"s\": \"x\u00e9\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}}", false},
      {"cut short", "{\"n\": [1, -2, 0.5, true, null], \"s\": \"x\u00e9\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}", false},
      {"trailing bytes", "{\"n\": [1, -2, 0.5, true, null], \"s\": \"x\u00e9\", \"o\": {\"k\": {}}, \"mcpServers\": {\"tavrel\":1}} x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A null text leaves the edit's own result in place, which proves that the hook alone does not
    // cause a failure.
    const JsonEditSeams seams{[&](std::string& text) {
      if (row.text != nullptr) text = row.text;
    }};
    auto set = json_set_member(before, {"mcpServers", "tavrel"}, 1, seams);
    if (row.passes) {
      EXPECT_TRUE(set) << set.error().message;
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().kind, JsonEditError::Kind::kSelfCheck);
    }
  }

  // Values kept as written are compared as written by the whole read.
  const std::string kept = "{\"s\": \"\\ud800\", \"n\": 1e400}";
  // 1e400 and 2e400 both exceed the range of a double, so only their written form can tell them
  // apart; the same goes for the two unpaired surrogates, neither of which is a character.
  const struct {
    const char* name;
    const char* text;
    bool passes;
  } kept_rows[] = {
      {"as written", "{\"s\": \"\\ud800\", \"n\": 1e400, \"b\": 1}", true},
      {"another lone surrogate", "{\"s\": \"\\ud801\", \"n\": 1e400, \"b\": 1}", false},
      {"another huge number", "{\"s\": \"\\ud800\", \"n\": 2e400, \"b\": 1}", false},
  };
  for (const auto& row : kept_rows) {
    SCOPED_TRACE(row.name);
    // The hook replaces the whole text, so every row, even the passing one, is judged on its own
    // literal and not on what the editor produced.
    auto set = json_set_member(kept, {"b"}, 1, JsonEditSeams{[&](std::string& text) { text = row.text; }});
    EXPECT_EQ(static_cast<bool>(set), row.passes);
    if (!set) {
      EXPECT_EQ(set.error().kind, JsonEditError::Kind::kSelfCheck);
    }
  }
}

}  // namespace
}  // namespace tavrel::agent::host_adapters
