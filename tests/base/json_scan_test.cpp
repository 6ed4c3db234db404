// The strict scanner: each refusal with its place, the nesting limit, repeated names per object, and
// spans that nest and cover the text.
#include "base/json_scan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::base::json {
namespace {

struct FaultCase {
  const char* name;
  std::string text;
  std::string message;
  std::size_t max_depth = 128;
};

TEST(JsonScan, EachFaultIsNamedAtTheLastByteConsumed) {
  // The column counts bytes up to and including the one that settled the refusal: in "nul]" that
  // is the ']' in column 4. At the end of the text it is the last byte there is, so an empty text
  // gives column 0. Broken UTF-8 is placed at its first byte, even when a later one shows the
  // fault: "\xE2\x82" cut off by a quote reports column 2. In "01" the 0 is already a whole
  // number, so the 1 is refused for want of a separator.
  const FaultCase cases[] = {
      {"value after a comma", "[\n1,\n  ]", "expected value at line 3 column 3"},
      {"misspelled literal", "[\n1,\nnul]", "expected value at line 3 column 4"},
      {"colon", "{\n\"a\": 1,\n\"b\" 2}", "expected `:` at line 3 column 5"},
      {"object separator", "{\n\"a\": 1,\n\"b\": 2 \"c\"}", "expected `,` or `}` at line 3 column 8"},
      {"array separator", "[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
      {"key not a string", "{\n\"a\": 1,\n 7: 2}", "key must be a string at line 3 column 2"},
      {"trailing comma in an object", "{\n\"a\": 1,\n}", "key must be a string at line 3 column 1"},
      {"EOF inside an array", "[\n1,\n2,", "EOF while parsing a value at line 3 column 2"},
      {"EOF inside a string", "[\n1,\n\"ab", "EOF while parsing a value at line 3 column 3"},
      {"EOF after a name", "{\n\"a\": 1,\n\"b\"", "EOF while parsing a value at line 3 column 3"},
      {"EOF in a fraction", "[\n1,\n1.", "EOF while parsing a value at line 3 column 2"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"whitespace only", " \n", "EOF while parsing a value at line 1 column 2"},
      {"unknown escape", "[\n\"a\",\n\"b\\x\"]", "invalid escape at line 3 column 4"},
      {"bad hex digit", "[\n\"a\",\n\"\\u12G4\"]", "invalid escape at line 3 column 6"},
      {"lone low surrogate", "[\n\"a\",\n\"\\uDC00\"]", "invalid escape at line 3 column 7"},
      {"high surrogate alone", "[\n\"a\",\n\"\\uD800x\"]", "invalid escape at line 3 column 8"},
      {"high surrogate then no low", "[\n\"a\",\n\"\\uD800\\u0041\"]", "invalid escape at line 3 column 13"},
      {"minus without digits", "[\n1,\n-x]", "invalid number at line 3 column 2"},
      {"fraction without digits", "[\n1,\n1.e5]", "invalid number at line 3 column 3"},
      {"exponent without digits", "[\n1,\n1e+]", "invalid number at line 3 column 4"},
      {"overlong UTF-8", "[\n\"a\",\n\"\xC0\x80\"]", "invalid unicode code point at line 3 column 2"},
      {"UTF-8 surrogate", "[\n\"a\",\n\"\xED\xA0\x80\"]", "invalid unicode code point at line 3 column 2"},
      {"truncated UTF-8", "[\n\"a\",\n\"\xE2\x82\"]", "invalid unicode code point at line 3 column 2"},
      {"tab in a string", "[\n\"a\",\n\"b\tc\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 3"},
      {"line feed in a string", "[\n\"a\",\n\"b\nc\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 3 column 3"},
      {"text after the value", "{\n}\n  x", "trailing characters at line 3 column 3"},
      {"leading zero", "[1,\n2,\n01]", "expected `,` or `]` at line 3 column 2"},
      {"second value", "1\n\n2", "trailing characters at line 3 column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"one level too deep", "[\n[\n[]]]", "recursion limit exceeded at line 3 column 1", 2},
  };
  // Accepts every event, so that a refusal comes from the text or the depth limit and not from the
  // handler.
  struct Ignore final : ScanHandler {
    bool null_value(Span) override { return true; }
    bool bool_value(Span, bool) override { return true; }
    bool number_value(Span, NumberForm) override { return true; }
    bool string_value(Span, std::string_view) override { return true; }
    bool begin_object(std::size_t) override { return true; }
    bool member_name(Span, std::string_view, bool) override { return true; }
    bool end_object(Span) override { return true; }
    bool begin_array(std::size_t) override { return true; }
    bool end_array(Span) override { return true; }
  } ignore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = scan(c.text, c.max_depth, ignore);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// Nested arrays and objects `depth` deep around a number.
std::string nested(std::size_t depth) {
  std::string text;
  // Even levels open an array, odd ones an object, and the second loop closes them in reverse:
  // nested(3) is [{"k":[0]}] and nested(0) just 0.
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += "0";
  for (std::size_t i = depth; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
  return text;
}

TEST(JsonScan, NestingUpToTheLimitIsAcceptedAndOneMoreRefused) {
  // Limit 0 admits a bare number and no container. Each container here holds one value, so a text
  // at the limit yields one entry per level plus the number, limit + 1 in all.
  for (const std::size_t limit : {0u, 1u, 2u, 127u, 128u}) {
    SCOPED_TRACE(limit);
    const auto at_limit = scan_tree(nested(limit), limit);
    ASSERT_TRUE(at_limit) << at_limit.error().message();
    EXPECT_EQ(at_limit->values.size(), limit + 1);
    const auto over = scan_tree(nested(limit + 1), limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().reason, "recursion limit exceeded");
    // The opening byte that goes one level too deep.
    const std::string text = nested(limit + 1);
    // consumed includes the refused byte, which therefore sits at consumed - 1. With limit 1 the
    // text is [{"k":0}] and the brace is refused; an even limit ends at a bracket.
    EXPECT_EQ(text[over.error().consumed - 1], limit % 2 == 0 ? '[' : '{');
  }
  // Depth counts open containers, not values seen: many siblings stay at one level.
  std::string flat = "[";
  // Each inner "[]" is at depth 2. A depth that was not lowered on closing would pass the limit at
  // the second sibling.
  for (int i = 0; i < 1000; ++i) flat += i == 0 ? "[]" : ",[]";
  flat += "]";
  EXPECT_TRUE(scan_tree(flat, 2));
}

struct RepeatCase {
  const char* name;
  std::string text;
  std::vector<std::string> repeated;  // the repeated names' spans as text, in order
};

TEST(JsonScan, RepeatedNamesAreReportedPerObject) {
  // Forty distinct names, m0 to m39, then m17 once more, so the repeat must be found among many.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  wide += "\"m17\":0}";
  const RepeatCase cases[] = {
      {"depth 1", R"({"a":1,"b":2,"a":3})", {R"("a")"}},
      {"depth 3", R"({"x":{"y":{"a":1,"a":2}},"a":0})", {R"("a")"}},
      {"twice in one object", R"({"a":1,"a":2,"a":3})", {R"("a")", R"("a")"}},
      {"escaped spelling of the same name", R"({"ab":1,"\u0061b":2})", {R"("\u0061b")"}},
      {"same name in sibling objects", R"([{"a":1},{"a":2}])", {}},
      {"inner name equal to an outer one", R"({"a":{"a":1}})", {}},
      {"after a closed inner object", R"({"a":{"b":1},"b":2})", {}},
      {"in a wide object", wide, {R"("m17")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = scan_tree(c.text, 128);
    ASSERT_TRUE(tree) << tree.error().message();
    std::vector<std::string> repeated;
    for (const auto& r : tree->repeated) {
      repeated.push_back(c.text.substr(r.name.begin, r.name.size()));
      EXPECT_EQ(c.text[r.object_begin], '{');
    }
    EXPECT_EQ(repeated, c.repeated);
  }
  // At depth 3 the object named is the innermost one.
  const std::string deep = R"({"x":{"y":{"a":1,"a":2}}})";
  const auto tree = scan_tree(deep, 128);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->repeated.size(), 1u);
  // The three objects begin at offsets 0, 5 and 10; the repeat is in the one at 10.
  EXPECT_EQ(tree->repeated[0].object_begin, deep.find("{\"a\""));
}

// Checks that every value's span sits inside its parent's, after its name, in text order, and
// that what lies between them is only whitespace and the punctuation the grammar puts there.
void expect_spans_nest_and_cover(const std::string& text, const ScanTree& tree) {
  // True when the bytes in [from, to) are whitespace or listed in allowed. An empty range passes,
  // so adjacent spans need nothing between them.
  const auto only = [&](std::size_t from, std::size_t to, std::string_view allowed) {
    for (std::size_t i = from; i < to; ++i) {
      if (std::string_view(" \t\r\n").find(text[i]) == std::string_view::npos &&
          allowed.find(text[i]) == std::string_view::npos) {
        return false;
      }
    }
    // With from past to the loop does not run; this comparison makes overlapping spans fail
    // instead of passing unseen.
    return from <= to;
  };
  ASSERT_FALSE(tree.values.empty());
  const Span root = tree.values[0].span;
  EXPECT_TRUE(only(0, root.begin, "")) << text;
  EXPECT_TRUE(only(root.end, text.size(), "")) << text;
  EXPECT_EQ(tree.values[0].subtree_size, tree.values.size());
  // Values stand in pre-order: a container is followed at once by its first child, and
  // subtree_size counts the value itself and everything under it.
  for (std::size_t i = 0; i < tree.values.size(); ++i) {
    const ValueSpan& v = tree.values[i];
    const std::string_view bytes(text.data() + v.span.begin, v.span.size());
    switch (v.kind) {
      case ValueKind::kNull: EXPECT_EQ(bytes, "null"); break;
      case ValueKind::kBoolean: EXPECT_TRUE(bytes == "true" || bytes == "false") << bytes; break;
      case ValueKind::kNumber: EXPECT_NE(std::string_view("-0123456789").find(bytes.front()), std::string_view::npos);
        break;
      // The size is checked too, since a lone quote would be both front and back.
      case ValueKind::kString: EXPECT_TRUE(bytes.size() >= 2 && bytes.front() == '"' && bytes.back() == '"'); break;
      case ValueKind::kArray: EXPECT_TRUE(bytes.front() == '[' && bytes.back() == ']') << bytes; break;
      case ValueKind::kObject: EXPECT_TRUE(bytes.front() == '{' && bytes.back() == '}') << bytes; break;
    }
    if (v.kind != ValueKind::kArray && v.kind != ValueKind::kObject) {
      EXPECT_EQ(v.subtree_size, 1u);
      continue;
    }
    const bool object = v.kind == ValueKind::kObject;
    // The cursor marks the end of what has been accounted for, starting just after the opening
    // bracket. Each child moves it to its own end, and the last gap runs up to the closing bracket
    // at span.end - 1.
    std::size_t cursor = v.span.begin + 1;
    std::size_t child = i + 1;
    std::size_t count = 0;
    while (child < i + v.subtree_size) {
      const ValueSpan& c = tree.values[child];
      const std::string_view separator = count == 0 ? "" : ",";
      if (object) {
        ASSERT_FALSE(c.name.empty()) << text;
        EXPECT_TRUE(only(cursor, c.name.begin, separator)) << text;
        EXPECT_EQ(text[c.name.begin], '"');
        EXPECT_EQ(text[c.name.end - 1], '"');
        EXPECT_TRUE(only(c.name.end, c.span.begin, ":")) << text;
      } else {
        // An empty name span marks an array element. It cannot be confused with a member named "",
        // whose span still holds the two quotes.
        EXPECT_TRUE(c.name.empty());
        EXPECT_TRUE(only(cursor, c.span.begin, separator)) << text;
      }
      EXPECT_LE(c.span.end, v.span.end - 1);
      cursor = c.span.end;
      // Adding a child's subtree_size skips its descendants and lands on the next sibling. For
      // {"k": [10, "v"], "e": {}} the root has size 5: its children are entries 1 (size 3) and 4
      // (size 1), and the walk ends at 5.
      child += c.subtree_size;
      ++count;
    }
    // A child whose subtree ran past its parent's would overshoot this sum.
    EXPECT_EQ(child, i + v.subtree_size);
    EXPECT_TRUE(only(cursor, v.span.end - 1, "")) << text;
  }
}

TEST(JsonScan, SpansNestAndCoverTheText) {
  const std::string texts[] = {
      "0",
      " \"a\\nb\" ",
      "\t[ ]\r\n",
      R"({"a" : [1, -2.5e3, true, false, null, "x"], "b":{ "c" : {} , "d":[[],[[]]] } })",
      "[\n  {\"\\u00e9\\ud83d\\ude00\": \"\xC3\xA9\xF0\x9F\x98\x80\"},\n  0.5E-7\n]\n",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto tree = scan_tree(text, 128);
    ASSERT_TRUE(tree) << tree.error().message();
    expect_spans_nest_and_cover(text, *tree);
  }
  // The names and values are the ones written, in order.
  const std::string text = R"({"k": [10, "v"], "e": {}})";
  const auto tree = scan_tree(text, 128);
  ASSERT_TRUE(tree);
  std::vector<std::string> seen;
  for (const auto& v : tree->values) {
    // The spans are cut from the source, so a name keeps its quotes and a container its full text.
    seen.push_back((v.name.empty() ? "" : text.substr(v.name.begin, v.name.size()) + "=") +
                   text.substr(v.span.begin, v.span.size()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{text, R"("k"=[10, "v"])", "10", R"("v")", R"("e"={})"}));
}

TEST(JsonScan, StringsArriveDecoded) {
  struct Strings final : ScanHandler {
    // Names and string values share one list, which also fixes their order: a name arrives before
    // its value.
    std::vector<std::string> seen;
    bool null_value(Span) override { return true; }
    bool bool_value(Span, bool) override { return true; }
    bool number_value(Span, NumberForm) override { return true; }
    bool string_value(Span, std::string_view s) override {
      seen.emplace_back(s);
      return true;
    }
    bool begin_object(std::size_t) override { return true; }
    bool member_name(Span, std::string_view s, bool) override {
      seen.emplace_back(s);
      return true;
    }
    bool end_object(Span) override { return true; }
    bool begin_array(std::size_t) override { return true; }
    bool end_array(Span) override { return true; }
  } strings;
  const std::string text =
      R"({"plain":"\"\\\/\b\f\n\r\t","\u00e9":"\ud83d\ude00 \u20AC","":"\u0000"})";
  ASSERT_TRUE(scan(text, 128, strings));
  EXPECT_EQ(strings.seen, (std::vector<std::string>{"plain", "\"\\/\b\f\n\r\t", "\xC3\xA9", "\xF0\x9F\x98\x80 \xE2\x82\xAC",
                                                    "", std::string(1, '\0')}));
}

TEST(JsonScan, PositionsCountLinesAndBytes) {
  const std::string text = "ab\ncd\xC3\xA9\n\nx";
  const std::pair<std::size_t, Position> cases[] = {
      {0, {1, 0}}, {1, {1, 1}}, {3, {1, 3}}, {4, {2, 1}}, {7, {2, 4}}, {9, {3, 1}}, {10, {4, 1}},
  };
  for (const auto& [consumed, position] : cases) {
    EXPECT_EQ(position_after(text, consumed), position) << consumed;
  }
  EXPECT_EQ(position_suffix({3, 7}), " at line 3 column 7");
}

}  // namespace
}  // namespace tavrel::base::json
