#pragma once
// The texts that every decoder of the program's records uses for its failures, so that a MessagePack
// reader and a JSON reader describe the same fault with the same words:
//   "invalid type: {found}, expected {exp}"      "invalid value: {found}, expected {exp}"
//   "invalid length {n}, expected {exp}"         "unknown variant `{v}`, expected {list}"
//   "missing field `{f}`"                         "duplicate field `{f}`"
// `found` is one of the describe_* texts below ("integer `5`", "string \"ab\"", "sequence", ...);
// `exp` is the expectation text of the thing that was being read ("struct Envelope", "u64", ...).
// Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::base {

std::string decode_invalid_type(std::string_view found, std::string_view expected);
std::string decode_invalid_value(std::string_view found, std::string_view expected);
std::string decode_invalid_length(std::size_t length, std::string_view expected);
// `expected` lists the accepted names in order: one name gives "expected `A`", two give
// "expected `A` or `B`", more give "expected one of `A`, `B`, `C`", none "there are no variants".
std::string decode_unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
std::string decode_missing_field(std::string_view field);
std::string decode_duplicate_field(std::string_view field);

// Descriptions of the value that was found instead of the expected one.
std::string describe_unsigned(std::uint64_t value);  // integer `5`
std::string describe_signed(std::int64_t value);     // integer `-5`
std::string describe_float(double value);            // floating point `1.5`
std::string describe_bool(bool value);               // boolean `true`
std::string describe_string(std::string_view text);  // string "abc" (escaped)
inline constexpr std::string_view kDescribeBytes = "byte array";
inline constexpr std::string_view kDescribeNil = "unit value";
inline constexpr std::string_view kDescribeSequence = "sequence";
inline constexpr std::string_view kDescribeMap = "map";

// "struct Name with N elements" ("element" when N is 1): the expectation of a record read from an
// array that ended before a field without default.
std::string record_length_expectation(std::string_view record_expectation, std::size_t field_count);

}  // namespace tavrel::base
