/*
 * Builds failure texts by plain concatenation: the describe functions turn an offending value into
 * words, and the decode functions set such words beside an expectation. The two halves meet only
 * as strings, so a caller runs a describe function first and passes its result as `found`. Names
 * and expectations are copied in as given; only describe_string escapes and shortens its input.
 */
#include "base/decode_error.hpp"

#include <cstdio>

namespace tavrel::base {

std::string decode_invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string decode_invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string decode_invalid_length(std::size_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out.append(std::to_string(length)).append(", expected ").append(expected);
  return out;
}

std::string decode_unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string out = "unknown variant `";
  out.append(variant).append("`, ");
  if (expected.empty()) {
    out.append("there are no variants");
    return out;
  }
  out.append("expected ");
  if (expected.size() == 1) {
    out.append("`").append(expected[0]).append("`");
  } else if (expected.size() == 2) {
    out.append("`").append(expected[0]).append("` or `").append(expected[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i != 0) out.append(", ");
      out.append("`").append(expected[i]).append("`");
    }
  }
  return out;
}

std::string decode_missing_field(std::string_view field) {
  std::string out = "missing field `";
  out.append(field).append("`");
  return out;
}

std::string decode_duplicate_field(std::string_view field) {
  std::string out = "duplicate field `";
  out.append(field).append("`");
  return out;
}

std::string describe_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }

std::string describe_float(double value) {
  char buf[64];
  // Seventeen significant digits are enough to tell any two finite doubles apart, at the price of
  // digits the input may not have had: 0.1 shows as 0.10000000000000001, while 1.5 stays 1.5 and
  // 2.0 shows as 2.
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return std::string("floating point `") + buf + "`";
}

std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }

std::string describe_string(std::string_view text) {
  // Hostile input may carry a huge or binary string: show a bounded, escaped prefix.
  constexpr std::size_t kShown = 64;
  std::string out = "string \"";
  // The limit counts input bytes before escaping, so 64 control bytes still grow to 384 characters
  // of output.
  std::size_t n = text.size() < kShown ? text.size() : kShown;
  for (std::size_t i = 0; i < n; ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall into the control
    // branch; they are copied unchanged.
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out.append(buf);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // A text of exactly 64 bytes is shown whole, without dots; the mark stands inside the closing
  // quote.
  if (n < text.size()) out.append("...");
  out.push_back('"');
  return out;
}

std::string record_length_expectation(std::string_view record_expectation, std::size_t field_count) {
  std::string out(record_expectation);
  out.append(" with ").append(std::to_string(field_count)).append(field_count == 1 ? " element" : " elements");
  return out;
}

}  // namespace tavrel::base
