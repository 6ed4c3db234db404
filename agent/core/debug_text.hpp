#pragma once
// Debug texts of enums and records, as they appear in log fields: a variant without fields is its
// name; a record is "Name { field: value, ... }", texts quoted with escapes. The alternate form puts
// each field on its own line, indented by four spaces and ended by ",".

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::agent {

// `text` in double quotes with the escapes of a debug text: \" \\ \n \r \t \0 and \u{..} for other
// control characters; everything else (including non-ASCII) unchanged.
std::string debug_quoted(std::string_view text);

// "Some(<inner>)" or "None".
std::string debug_optional(const std::string* inner_debug);

// Builds "Name { a: 1, b: \"x\" }" (or the alternate multi-line form) from already-rendered values.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : name_(name) {}
  DebugStruct& field(std::string_view name, std::string rendered_value);
  std::string finish(bool alternate = false) const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace tavrel::agent
