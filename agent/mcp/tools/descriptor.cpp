/*
 * Builds the descriptor of a tool and the JSON Schema pieces for its arguments. The property
 * helpers give one argument each, object_schema wraps them, and new_tool_descriptor joins the
 * schema to the name, level, phase and finished description. The description is the one part that
 * is rewritten: tools announced as unavailable get a notice near its start, and all get the same
 * suffix. The functions share no state.
 */
#include "agent/mcp/tools/descriptor.hpp"

#include "agent/identity/unicode_text.hpp"

namespace tavrel::agent::mcp {

namespace {

// Only the later-phase group and voice tools are announced as unavailable; the other later-phase
// families (tasks, memory, backup, transfer, quarantine) keep their plain text.
bool is_not_available(std::string_view name, ToolPhase phase) {
  // The phase decides first: a tool named tavrel_group_ or tavrel_voice_ in another phase keeps
  // its plain text.
  if (phase != ToolPhase::Two) return false;
  if (name.starts_with("tavrel_group_")) return true;
  if (name.starts_with("tavrel_task_") || name.starts_with("tavrel_memory_")) return false;
  return name.starts_with("tavrel_voice_");
}

std::string decorate(std::string_view name, std::string_view text, ToolPhase phase) {
  constexpr std::string_view kTag = "Tavrel:";
  std::string out;
  // The one extra character is for the space after the tag: a text starting "Tavrel:Join" loses 7
  // characters and gets "Tavrel: ", which has 8.
  out.reserve(text.size() + kNotAvailablePrefix.size() + kInternalUseSuffix.size() + 1);
  if (!is_not_available(name, phase)) {
    out.append(text);
  } else if (text.starts_with(kTag)) {
    // The notice goes behind the tag, so the description still starts with it. "Tavrel:  Join"
    // becomes "Tavrel: ", the notice, then "Join"; the trimming keeps the old spaces from
    // following the notice.
    out.append("Tavrel: ");
    out.append(kNotAvailablePrefix);
    out.append(trim_unicode_whitespace_start(text.substr(kTag.size())));
  } else {
    out.append(kNotAvailablePrefix);
    out.append(text);
  }
  out.append(kInternalUseSuffix);
  return out;
}

nlohmann::ordered_json typed_property(std::string_view type, std::string_view description) {
  nlohmann::ordered_json property = nlohmann::ordered_json::object();
  property["type"] = type;
  property["description"] = description;
  return property;
}

}  // namespace

std::string_view tool_level_text(ToolLevel level) {
  // There is no default case, so a compiler can warn when a new level is not handled; the return
  // at the end serves values outside the enumerators.
  switch (level) {
    case ToolLevel::Public: return "public";
    case ToolLevel::Standard: return "standard";
    case ToolLevel::Sensitive: return "sensitive";
  }
  return "public";
}

// Takes the schema by value and moves it in, so a caller that passes a temporary pays for no copy.
// The name is stored as given, and find_tool compares against exactly that.
ToolDescriptor new_tool_descriptor(std::string_view name, std::string_view text, nlohmann::ordered_json schema,
                                   ToolLevel level, ToolPhase phase) {
  return ToolDescriptor{std::string(name), decorate(name, text, phase), std::move(schema), level, phase};
}

nlohmann::ordered_json object_schema(nlohmann::ordered_json properties) {
  nlohmann::ordered_json schema = nlohmann::ordered_json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  return schema;
}

nlohmann::ordered_json string_property(std::string_view description) { return typed_property("string", description); }
nlohmann::ordered_json integer_property(std::string_view description) {
  return typed_property("integer", description);
}
nlohmann::ordered_json boolean_property(std::string_view description) {
  return typed_property("boolean", description);
}

nlohmann::ordered_json string_list_property(std::string_view description) {
  nlohmann::ordered_json property = nlohmann::ordered_json::object();
  property["type"] = "array";
  // The inner pair makes this the object {"type": "string"}: the library reads a list of pairs
  // that start with a string as keys and values.
  property["items"] = nlohmann::ordered_json{{"type", "string"}};
  property["description"] = description;
  return property;
}

nlohmann::ordered_json enum_property(std::initializer_list<std::string_view> values, std::string_view description) {
  nlohmann::ordered_json property = nlohmann::ordered_json::object();
  property["type"] = "string";
  // Started as an array so that an empty list of values gives [] and not null. The values keep the
  // order in which the caller gives them.
  nlohmann::ordered_json allowed = nlohmann::ordered_json::array();
  for (std::string_view value : values) allowed.push_back(value);
  property["enum"] = std::move(allowed);
  property["description"] = description;
  return property;
}

}  // namespace tavrel::agent::mcp
