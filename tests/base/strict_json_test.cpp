// The strict reader: the values it builds, what it does with a repeated member, the spans kept beside
// the values, and the record field readers with the place of each refusal.
#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel::base::json {
namespace {

using ordered_json = nlohmann::ordered_json;

// Every value's span, reparsed on its own, gives that very value: the spans follow the values in
// document order and cover exactly their bytes.
void expect_spans_match_values(const StrictDocument& document) {
  // Position in the flat span list, advanced once per value, a container before its children: for
  // [1,[2]] the entries are the whole text, 1, [2] and 2.
  std::size_t index = 0;
  // The lambda takes itself as an argument because it cannot name itself while being defined. It
  // returns void, as ASSERT_LT demands, and a failed assertion leaves only the current call, not
  // the whole walk.
  const auto walk = [&](const auto& self, const ordered_json& value) -> void {
    ASSERT_LT(index, document.spans().size());
    const Span span = document.spans()[index++].span;
    const auto bytes = document.text().substr(span.begin, span.size());
    // Dumps are compared because they tell 1 from 1.0, which nlohmann's == treats as equal.
    EXPECT_EQ(ordered_json::parse(bytes).dump(), value.dump()) << bytes;
    if (value.is_structured()) {
      for (const auto& child : value) self(self, child);
    }
  };
  walk(walk, document.json());
  // Entries left over would belong to values that are no longer in the tree, such as those of a
  // replaced member.
  EXPECT_EQ(index, document.spans().size());
}

// An object wider than the room it starts with, whose members hold containers, strings and names
// too long to live inline, nested: members and elements keep their values and order as they grow.
std::string wide_nested_text() {
  std::string inner = "{";
  for (int i = 0; i < 12; ++i) {
    inner += (i == 0 ? "\"" : ",\"") + std::string(i % 2 == 0 ? "a_member_name_longer_than_inline_" : "k") +
             std::to_string(i) + "\":[" + std::to_string(i) + ",\"v" + std::to_string(i) + "\",{\"x\":[1,2,3,4,5,6]}]";
  }
  inner += "}";
  std::string text = "{";
  // Twenty members cycle through three shapes by i % 3: m0 is the inner object, m1 a long string,
  // m2 an array of the inner object and null, and m3 starts over.
  for (int i = 0; i < 20; ++i) {
    text += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":" +
            (i % 3 == 0 ? inner : i % 3 == 1 ? "\"a string value longer than inline\"" : "[" + inner + ",null]");
  }
  return text + "}";
}

TEST(StrictJson, BuildsWhatNlohmannBuildsInTextOrder) {
  // The first number list straddles the 64-bit limits: 18446744073709551615 is the largest
  // unsigned value and -9223372036854775808 the smallest signed one, and nlohmann turns the next
  // integer beyond either into a double. In the second, 1e-400 is too small for a double, yet it
  // is read rather than refused.
  const std::string texts[] = {
      wide_nested_text(),
      R"({"z":1,"a":2,"m":{"y":[],"b":null,"c":{}}})",
      R"([0,-0,7,-7,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
      R"([1.5,-0.0,1e5,1E-5,2.5e+3,1e-400,123456789.123456789e-3,0.1])",
      R"(["", "a\"b\\c\/d\be\ff\ng\rh\ti", "\u00e9\u20AC\ud83d\ude00", "é€😀", "\u0000x"])",
      " \r\n\t{ \"k\" : [ true , false , null ] } \n",
      "\"top\"",
      "42",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto document = read_strict(text);
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->json().dump(), ordered_json::parse(text).dump());
    EXPECT_EQ(document->json(), ordered_json::parse(text));
    expect_spans_match_values(*document);
  }
}

struct FailCase {
  const char* name;
  std::string text;
  std::string message;
  ReadOptions options = {};
};

TEST(StrictJson, RefusesWithThePlaceOfTheFault) {
  const FailCase cases[] = {
      {"duplicate at depth 1", "{\"a\":1,\n\"b\":2,\n\"a\":3}", "duplicate field `a` at line 3 column 3"},
      {"duplicate at depth 3", "{\"a\":1,\n\"b\":{\"c\":{\"d\":1,\n  \"d\":2}},\n\"a\":3}",
       "duplicate field `d` at line 3 column 5"},
      {"escaped duplicate", "{\"ab\":1,\n\n\"\\u0061b\":2}", "duplicate field `ab` at line 3 column 9"},
      {"number too large for a double", "[1,\n2,\n-1e400]", "number out of range at line 3 column 6"},
      {"syntax fault", "[1,\n2,\n]", "expected value at line 3 column 1"},
      {"deeper than asked", "[[\n\n[]]]", "recursion limit exceeded at line 3 column 1", {2, RepeatedMembers::kFail}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto document = read_strict(c.text, c.options);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error(), c.message);
  }
}

TEST(StrictJson, RepeatedMemberKeepsItsPlaceWithTheLastValueWhenAsked) {
  const std::string text = R"({"a":{"b":1,"b":[2]},"x":0,"a":{"c":{"d":1,"d":2}}})";
  for (const auto mode : {RepeatedMembers::kKeepLast, RepeatedMembers::kReport}) {
    const auto document = read_strict(text, {128, mode});
    ASSERT_TRUE(document) << document.error();
    EXPECT_EQ(document->json().dump(), R"({"a":{"c":{"d":2}},"x":0})");
    EXPECT_EQ(document->json(), ordered_json::parse(text));
    // The spans must be rearranged along with the values: those of the first a are gone, and those
    // of the second stand before the span of x, despite their higher offsets.
    expect_spans_match_values(*document);
    const auto a = document->root().member("a");
    ASSERT_TRUE(a);
    // The place is that of the surviving member: its name is the second "a", at offset 27, not the
    // first at offset 1.
    EXPECT_EQ(a->place().name.begin, text.rfind("\"a\""));

    std::vector<std::string> reported;
    for (const auto& r : document->repeated()) {
      reported.push_back(text.substr(r.object_begin, 1) + "@" + std::to_string(r.object_begin) + " " +
                         text.substr(r.name.begin, r.name.size()));
    }
    if (mode == RepeatedMembers::kKeepLast) {
      EXPECT_TRUE(reported.empty());
    } else {
      // Repeats come in the order in which their second names are met, so a precedes the d inside
      // its new value. The repeated b is listed although the object holding it is then replaced.
      EXPECT_EQ(reported, (std::vector<std::string>{"{@5 \"b\"", "{@0 \"a\"", "{@36 \"d\""}));
    }
  }
}

TEST(StrictJson, SpansAreReachableFromEachValue) {
  const std::string text = "{\"list\": [1, {\"in\": \"v\"}],\n \"flag\": true}";
  const auto document = read_strict(text);
  ASSERT_TRUE(document);
  const auto spelled = [&](Span span) { return text.substr(span.begin, span.size()); };
  const auto list = document->root().member("list");
  ASSERT_TRUE(list);
  EXPECT_EQ(spelled(list->place().name), "\"list\"");
  EXPECT_EQ(spelled(list->place().span), R"([1, {"in": "v"}])");
  const auto elements = list->children();
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_EQ(spelled(elements[1].place().span), R"({"in": "v"})");
  EXPECT_EQ(spelled(elements[1].member("in")->place().span), R"("v")");
  EXPECT_EQ(spelled(document->root().member("flag")->place().span), "true");
  EXPECT_FALSE(document->root().member("absent"));
  // Element 0 is the number 1: asking a value that is no object for a member yields nothing rather
  // than failing.
  EXPECT_FALSE(elements[0].member("list"));
}

// The order matters: a record given as an array is read in this order, and the optional note
// stands last so that an array may leave it off.
constexpr std::string_view kFields[] = {"name", "kind", "count", "note"};
constexpr std::string_view kKinds[] = {"small", "large"};

// "name/kind/count[/note][ +extras]", or the reader's message.
std::string read_item(const std::string& text, RecordForm form) {
  const auto document = read_strict(text);
  if (!document) return document.error();
  // The reader's calls report failure by their result and put the message here, also those that
  // are not passed this string, so it must outlive the reader.
  std::string error;
  auto in = RecordReader::open(document->root(), "struct Item", kFields, error, form);
  if (!in) return error;
  std::string name;
  std::size_t kind = 0;
  // Fields are asked for in this order whatever their order in the text, so an empty object is
  // refused for name. The || stops at the first failure, which keeps its message from being
  // followed by a second one.
  if (!in->text("name", name) || !in->variant("kind", kKinds, kind)) return error;
  const auto count = in->required("count");
  if (!count) return error;
  // The type check is the caller's: mistyped() writes the message, with "u32" as the expected
  // type, and returns false.
  if (!count->json().is_number_unsigned()) {
    EXPECT_FALSE(in->mistyped(*count, "u32"));
    return error;
  }
  std::string out = name + "/" + std::string(kKinds[kind]) + "/" + count->json().dump();
  // A null counts as present: "note":null adds /null, while a missing note adds nothing.
  if (const auto note = in->optional("note")) out += "/" + note->json().dump();
  if (const auto extras = in->extras(); !extras.empty()) out += " +" + extras.dump();
  return out;
}

struct RecordCase {
  const char* name;
  std::string text;
  RecordForm form;
  std::string result;
};

TEST(StrictJson, RecordReadersNameTheFieldAndItsPlace) {
  constexpr auto kObject = RecordForm::kObject;
  constexpr auto kEither = RecordForm::kObjectOrArray;
  // A mistyped value is placed at its last byte: -1.5 in columns 36 to 39 gives 39, and {} in
  // columns 20 and 21 gives 21. A missing field has no bytes of its own, so the closing brace
  // stands in for it, as the closing bracket does for a short array. A surplus element is placed
  // at its first byte instead: {} in columns 3 and 4 gives 3. Three elements are enough because
  // note is optional, though the length message counts all four fields.
  const RecordCase cases[] = {
      {"object with extras in order", R"({"z":0,"name":"n","kind":"large","count":3,"a":[1]})", kObject,
       R"(n/large/3 +{"z":0,"a":[1]})"},
      {"optional field present", R"({"name":"n","kind":"small","count":0,"note":null})", kObject, "n/small/0/null"},
      {"missing field at the closing brace", "{\"name\":\"x\",\n\"kind\":\"small\",\n\"note\":1}", kObject,
       "missing field `count` at line 3 column 9"},
      {"missing field of an empty object", "\n\n  {  }", kObject, "missing field `name` at line 3 column 6"},
      {"mistyped string", "{\"kind\":\"small\",\n\n\"name\":5}", kObject,
       "invalid type: integer `5`, expected a string at line 3 column 8"},
      {"mistyped number", "{\"name\":\"x\",\"kind\":\"small\",\n\n\"count\":\"7\"}", kObject,
       "invalid type: string \"7\", expected u32 at line 3 column 11"},
      {"negative number", R"({"name":"x","kind":"small","count":-1.5})", kObject,
       "invalid type: floating point `-1.5`, expected u32 at line 1 column 39"},
      {"unknown variant at its closing quote", "{\"name\":\"x\",\n\n\"kind\":\"tiny\"}", kObject,
       "unknown variant `tiny`, expected `small` or `large` at line 3 column 13"},
      {"variant that is no string", R"({"name":"x","kind":{}})", kObject,
       "invalid type: map, expected a string at line 1 column 21"},
      {"array where only objects are taken", "[\"x\",\"small\",1]", kObject,
       "invalid type: sequence, expected struct Item at line 1 column 15"},
      {"null", "null", kEither, "invalid type: null, expected struct Item at line 1 column 4"},
      {"array in field order", R"(["x","large",3])", kEither, "x/large/3"},
      {"array with the optional field", R"(["x","large",3,true])", kEither, "x/large/3/true"},
      {"array too short at its closing bracket", "[\"x\",\n\"large\"\n]", kEither,
       "invalid length 2, expected struct Item with 4 elements at line 3 column 1"},
      {"array too long at its first surplus element", "[\"x\",\"large\",3,\n\"n\",\n  {}]", kEither,
       "invalid length 5, expected struct Item with 4 elements at line 3 column 3"},
      {"array element mistyped", R"(["x",2,3])", kEither, "invalid type: integer `2`, expected a string at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_item(c.text, c.form), c.result);
  }
}

// The duplicate policy refuses only the listed names, and only in the top-level object; every other
// repetition keeps the first member's place with the last value. The default refuses them all.
TEST(StrictJsonDuplicatePolicy, RefusesListedNamesAtTheTopOnly) {
  static constexpr std::string_view kListed[] = {"jsonrpc", "id", "method", "params"};
  const ReadOptions policy{128, RepeatedMembers::kRefuseListedAtTop, kListed};
  struct Case {
    const char* name;
    std::string text;
    std::string with_policy;  // the dump when read, else the error
    std::string by_default;
  };
  // Top means the outermost value being the object itself: in [{"id":1,"id":2}] the object sits
  // one level down, so its id may repeat and 2 wins.
  const Case cases[] = {
      {"listed name at the top", "{\"id\":1,\n\"x\":2,\n\"id\":3}", "duplicate field `id` at line 3 column 4",
       "duplicate field `id` at line 3 column 4"},
      {"last listed name at the top", "{\"method\":\"a\",\"params\":{},\n \"params\":[]}",
       "duplicate field `params` at line 2 column 9", "duplicate field `params` at line 2 column 9"},
      {"unlisted name at the top", "{\"a\":1,\"id\":0,\n\"a\":{\"b\":2}}", R"({"a":{"b":2},"id":0})",
       "duplicate field `a` at line 2 column 3"},
      {"listed name a level down", "{\"params\":{\"id\":1,\"z\":0,\n\"id\":[2]}}", R"({"params":{"id":[2],"z":0}})",
       "duplicate field `id` at line 2 column 4"},
      {"listed name in an object inside a top-level array", "[{\"id\":1,\"id\":2}]", R"([{"id":2}])",
       "duplicate field `id` at line 1 column 13"},
      {"listed name repeated twice a level down", R"({"p":{"method":1,"method":2,"method":3}})", R"({"p":{"method":3}})",
       "duplicate field `method` at line 1 column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_strict(c.text, policy);
    // Either outcome is checked against the same member. A text wrongly accepted or refused fails
    // as well, because a dump would then be compared with an error message.
    if (read) {
      EXPECT_EQ(read->json().dump(), c.with_policy);
      expect_spans_match_values(*read);
    } else {
      EXPECT_EQ(read.error(), c.with_policy);
    }
    const auto strict = read_strict(c.text);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), c.by_default);
  }
}

}  // namespace
}  // namespace tavrel::base::json

namespace tavrel::base::json {
namespace {

// With byte_arrays, lists of integers 0 to 255 become one binary value each; any other list keeps
// its elements and their places, also one that began like bytes.
TEST(StrictJsonByteArrays, SmallIntegerListsBecomeBytesOthersStayArrays) {
  // One member for each way a list can go: a is all bytes, b is empty, c meets 256, d meets a
  // string, e begins with a list, and f holds a number that is in range but written as a float.
  const std::string text = R"({"a":[0, 7,255],"b":[],"c":[1,2,256],"d":[3,"x",[4]],"e":[[5,6],-1],"f":[1.0]})";
  auto document = read_strict(text, {.byte_arrays = true});
  ASSERT_TRUE(document.has_value()) << document.error();
  const auto& json = document->json();
  ASSERT_TRUE(json["a"].is_binary());
  EXPECT_EQ(std::vector<std::uint8_t>(json["a"].get_binary()), (std::vector<std::uint8_t>{0, 7, 255}));
  EXPECT_TRUE(json["b"].is_array());
  EXPECT_EQ(json["c"].dump(), "[1,2,256]");
  EXPECT_EQ(json["d"][0], 3);  // began like bytes, then met a string
  EXPECT_EQ(json["d"][1], "x");
  EXPECT_TRUE(json["d"][2].is_binary());
  EXPECT_TRUE(json["e"][0].is_binary());
  EXPECT_EQ(json["e"][1], -1);
  EXPECT_EQ(json["f"].dump(), "[1.0]");
  // Places: the byte list is one value; the expanded lists' elements have theirs.
  const auto c = document->root().member("c");
  ASSERT_TRUE(c.has_value());
  const auto elements = c->children();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(text.substr(elements[1].place().span.begin, elements[1].place().span.size()), "2");
  EXPECT_EQ(text.substr(elements[2].place().span.begin, elements[2].place().span.size()), "256");
  const auto d = document->root().member("d")->children();
  EXPECT_EQ(text.substr(d[1].place().span.begin, d[1].place().span.size()), "\"x\"");
  // The byte list keeps the span of its whole text, [5,6], which is five bytes long.
  EXPECT_EQ(document->root().member("e")->children()[0].place().span.size(), 5u);
  // A byte list is still described as a sequence, the word that refusals use for an ordinary
  // array.
  EXPECT_EQ(describe_json(json["a"]), "sequence");
  // Without the option nothing changes.
  auto plain = read_strict(text);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->json()["a"].is_array());
  // Only the plain document goes through this check: reparsing [0, 7,255] gives an array, whose
  // dump differs from that of a binary value.
  expect_spans_match_values(*plain);
}

// Without places the reader builds the same tree, reports the same repeats and fails the same way;
// only the root's place is left. The repeats here come after closed siblings and replace containers
// with leaves and back, so a sibling walk that still counted the dropped entries would go astray.
TEST(StrictJsonWithoutPlaces, SameTreeRepeatsAndErrorsRootPlaceOnly) {
  // In the second text p turns from list to object, s from object to number, and w from list to
  // object to number, leaving {"p":{"u":[4,5]},"s":7,"v":{"w":0}} when the last value wins. The
  // last text breaks off after a colon, so it fails in each mode.
  const std::vector<std::string> texts = {
      R"({"a":{"b":1,"b":[2]},"x":0,"a":{"c":{"d":1,"d":2}}})",
      R"({"p":[{"q":[1,{"r":2}]},3],"s":{"t":{}},"p":{"u":[4,5]},"s":7,"v":{"w":[6],"w":{"x":[1]},"w":0}})",
      R"([{"k":[0,1,2],"k":[300,"y"]},[[1,2],[3,{"z":1,"z":{"z":[]}}]],{"k":{},"m":1,"k":[]}])",
      R"("just a string")",
      R"({"a":1,"a":)",
  };
  for (const auto mode : {RepeatedMembers::kKeepLast, RepeatedMembers::kReport, RepeatedMembers::kFail}) {
    for (const bool bytes : {false, true}) {
      for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto full = read_strict(text, {.repeated = mode, .byte_arrays = bytes});
        const auto bare = read_strict(text, {.repeated = mode, .byte_arrays = bytes, .places = false});
        ASSERT_EQ(full.has_value(), bare.has_value());
        // Under kFail the first three texts are refused for their repeats, so this branch compares
        // duplicate messages as well as syntax errors.
        if (!full) {
          EXPECT_EQ(bare.error(), full.error());
          continue;
        }
        EXPECT_EQ(bare->json().dump(), full->json().dump());
        EXPECT_EQ(bare->json(), full->json());
        ASSERT_EQ(bare->repeated().size(), full->repeated().size());
        for (std::size_t i = 0; i < full->repeated().size(); ++i) {
          EXPECT_EQ(bare->repeated()[i].object_begin, full->repeated()[i].object_begin);
          EXPECT_EQ(bare->repeated()[i].name, full->repeated()[i].name);
        }
        // A single entry stays whatever the size of the tree, and it must match the root entry of
        // the full read.
        ASSERT_EQ(bare->spans().size(), 1u);
        EXPECT_EQ(bare->spans()[0].span, full->spans()[0].span);
      }
    }
  }
}

}  // namespace
}  // namespace tavrel::base::json
