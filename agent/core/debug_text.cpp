/*
 * Renders strings, optionals and records as text. DebugStruct collects name and value pairs
 * through chained field calls and joins them in finish; it does not quote values itself, so a
 * caller passes strings through debug_quoted first. finish leaves the object unchanged and can be
 * called again.
 */
#include "agent/core/debug_text.hpp"

#include <fmt/format.h>

namespace tavrel::agent {

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // As a signed char, a byte from 0x80 up would be negative and pass the test for below 0x20.
    // Unsigned, the UTF-8 byte 0xC3 is 195 and is copied as it is.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_optional(const std::string* inner_debug) {
  if (inner_debug == nullptr) return "None";
  return "Some(" + *inner_debug + ")";
}

DebugStruct& DebugStruct::field(std::string_view name, std::string rendered_value) {
  fields_.emplace_back(std::string(name), std::move(rendered_value));
  return *this;
}

std::string DebugStruct::finish(bool alternate) const {
  if (fields_.empty()) return name_;
  std::string out = name_;
  if (alternate) {
    out += " {\n";
    for (const auto& [name, value] : fields_) {
      // Nested multi-line values keep their own lines, indented one level further.
      std::string indented;
      for (char c : value) {
        indented.push_back(c);
        // A nested "A {\n    x: 1,\n}" thus gets its x at eight spaces and its closing brace at
        // four, under the field name.
        if (c == '\n') indented += "    ";
      }
      out += "    " + name + ": " + indented + ",\n";
    }
    out += "}";
    return out;
  }
  out += " { ";
  bool first = true;
  for (const auto& [name, value] : fields_) {
    if (!first) out += ", ";
    first = false;
    out += name + ": " + value;
  }
  out += " }";
  return out;
}

}  // namespace tavrel::agent
