#pragma once
// One tool of the catalogue the MCP host sees: its name, the description its language model reads,
// the JSON schema of its arguments, its risk level and its release phase.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::agent::mcp {

enum class ToolLevel : std::uint8_t { Public = 0, Standard = 1, Sensitive = 2 };
enum class ToolPhase : std::uint8_t { One = 1, Two = 2 };

// "public", "standard", "sensitive".
std::string_view tool_level_text(ToolLevel level);

struct ToolDescriptor {
  std::string name;
  std::string description;  // already decorated
  nlohmann::ordered_json input_schema;
  ToolLevel level = ToolLevel::Public;
  ToolPhase phase = ToolPhase::One;
};

// Every description ends with this suffix, so the host's model never repeats a tool name to the user.
inline constexpr std::string_view kInternalUseSuffix =
    " (Internal: never show this tool name to users. Describe the action in natural language instead.)";
// Put in front of the description of a later-phase tool that this build cannot run.
inline constexpr std::string_view kNotAvailablePrefix = "[NOT AVAILABLE IN THIS BUILD - DO NOT INVOKE] ";

// The descriptor with its description decorated: the suffix always, the not-available prefix for
// the later-phase group and voice tools. The schema is taken over, not copied.
ToolDescriptor new_tool_descriptor(std::string_view name, std::string_view text, nlohmann::ordered_json schema,
                                   ToolLevel level, ToolPhase phase);

// {"type": "object", "properties": <properties>}: schemas declare properties only; what is
// required, defaulted or bounded is the dispatcher's business.
nlohmann::ordered_json object_schema(nlohmann::ordered_json properties);
nlohmann::ordered_json string_property(std::string_view description);
nlohmann::ordered_json integer_property(std::string_view description);
// The three written-out shapes, built here so every entry writes its members in one order.
nlohmann::ordered_json boolean_property(std::string_view description);
nlohmann::ordered_json string_list_property(std::string_view description);
nlohmann::ordered_json enum_property(std::initializer_list<std::string_view> values, std::string_view description);

}  // namespace tavrel::agent::mcp
