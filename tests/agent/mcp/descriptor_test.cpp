#include "agent/mcp/tools/descriptor.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrel::agent::mcp {
namespace {

const std::string kSuffix(kInternalUseSuffix);
const std::string kPrefix(kNotAvailablePrefix);

TEST(ToolDescriptor, DecorationTable) {
  struct Case {
    const char* name;
    std::string text;
    ToolPhase phase;
    std::string expected;
  };
  const Case cases[] = {
      // Later-phase group and voice tools are announced as unavailable, with exactly one space after the tag,
      // whatever white space (an ideographic space here) followed it.
      {"tavrel_group_x", "Tavrel:\u3000  X", ToolPhase::Two, "Tavrel: " + kPrefix + "X" + kSuffix},
      {"tavrel_voice_x", "Tavrel: X", ToolPhase::Two, "Tavrel: " + kPrefix + "X" + kSuffix},
      // Without the exact tag the prefix goes in front.
      {"tavrel_group_x", "tavrel: X", ToolPhase::Two, kPrefix + "tavrel: X" + kSuffix},
      // Other later-phase families, the same names in phase 1, and a name too short for the test keep their text.
      {"tavrel_task_x", "Tavrel: X", ToolPhase::Two, "Tavrel: X" + kSuffix},
      {"tavrel_memory_x", "Tavrel: X", ToolPhase::Two, "Tavrel: X" + kSuffix},
      {"tavrel_backup_x", "Tavrel: X", ToolPhase::Two, "Tavrel: X" + kSuffix},
      {"tavrel_group_x", "Tavrel: X", ToolPhase::One, "Tavrel: X" + kSuffix},
      {"tavrel_group", "Tavrel: X", ToolPhase::Two, "Tavrel: X" + kSuffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.text);
    const ToolDescriptor d =
        new_tool_descriptor(c.name, c.text, object_schema(nlohmann::ordered_json::object()), ToolLevel::Standard, c.phase);
    EXPECT_EQ(d.description, c.expected);
    EXPECT_EQ(d.name, c.name);
  }
  EXPECT_EQ(kSuffix.size(), 97u);
  EXPECT_EQ(kPrefix.size(), 46u);
}

TEST(ToolDescriptor, PropertyShapesKeepTheirMemberOrder) {
  nlohmann::ordered_json properties = nlohmann::ordered_json::object();
  properties["s"] = string_property("a");
  properties["i"] = integer_property("b");
  properties["e"] = enum_property({"x", "y"}, "c");
  properties["b"] = boolean_property("d");
  properties["l"] = string_list_property("e");
  EXPECT_EQ(object_schema(std::move(properties)).dump(),
            R"({"type":"object","properties":{"s":{"type":"string","description":"a"},)"
            R"("i":{"type":"integer","description":"b"},"e":{"type":"string","enum":["x","y"],"description":"c"},)"
            R"("b":{"type":"boolean","description":"d"},)"
            R"("l":{"type":"array","items":{"type":"string"},"description":"e"}}})");
}

}  // namespace
}  // namespace tavrel::agent::mcp
