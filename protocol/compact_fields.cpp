/*
 * Turns one value header, already read by the caller, into a checked field of a record, and reads
 * on only where the value is a container. Scalars, str and bin are settled from the header alone;
 * arrays and single-entry maps pull their contents from the same reader, between enter() and
 * leave(). A failure goes through the reader, which keeps the first message and moves to the end
 * of its input, so each function here just returns false and undoes nothing. The enumeration
 * readers yield a position in the caller's name list, so the order of that list is part of the
 * wire format.
 */
#include "protocol/compact_fields.hpp"

#include <algorithm>
#include <cstring>

#include "base/decode_error.hpp"

namespace tavrel::protocol {

namespace {

// Each caller passes the largest value of T as `max`, which is what makes the narrowing cast
// lossless: 256 for a u8 fails as an invalid value instead of wrapping to 0.
template <class T>
bool read_width(CompactReader& r, const Value& v, std::uint64_t max, std::string_view name, T& out) {
  std::uint64_t value = 0;
  if (!read_unsigned(r, v, max, name, value)) return false;
  out = static_cast<T>(value);
  return true;
}

std::string length_expectation(std::size_t n) { return "an array of length " + std::to_string(n); }

}  // namespace

bool read_u8(CompactReader& r, const Value& v, std::uint8_t& out) { return read_width(r, v, 0xff, "u8", out); }
bool read_u16(CompactReader& r, const Value& v, std::uint16_t& out) {
  return read_width(r, v, 0xffff, "u16", out);
}
bool read_u32(CompactReader& r, const Value& v, std::uint32_t& out) {
  return read_width(r, v, 0xffffffffULL, "u32", out);
}
bool read_u64(CompactReader& r, const Value& v, std::uint64_t& out) {
  // With all bits set the bound rejects no unsigned value; a negative integer or another type
  // still fails.
  return read_width(r, v, ~std::uint64_t{0}, "u64", out);
}

bool read_opt_u64(CompactReader& r, const Value& v, std::optional<std::uint64_t>& out) {
  if (v.type == ValueType::kNil) {
    out.reset();
    return true;
  }
  // Goes through a local, so the optional is set only once the value has passed its checks.
  std::uint64_t value = 0;
  if (!read_u64(r, v, value)) return false;
  out = value;
  return true;
}

bool read_text(CompactReader& r, const Value& v, std::string& out) {
  if (v.type != ValueType::kStr && v.type != ValueType::kBin) return r.fail_type(v, "a string");
  // A str header proves nothing about its bytes, so both forms are checked before the copy.
  if (!is_valid_utf8(v.bytes)) return r.fail(DecodeCategory::kInvalidUtf8, "invalid UTF-8 in a text value");
  out.assign(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  return true;
}

bool read_opt_text(CompactReader& r, const Value& v, std::optional<std::string>& out) {
  if (v.type == ValueType::kNil) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read_text(r, v, text)) return false;
  out = std::move(text);
  return true;
}

bool read_bool(CompactReader& r, const Value& v, bool& out) {
  // Integers do not stand in for booleans: 0 and 1 fail as an invalid type.
  if (v.type != ValueType::kBool) return r.fail_type(v, "a boolean");
  out = v.boolean;
  return true;
}

// The size of `out` is the field's length. For a 32-byte field, a bin of 40 bytes gives its first
// 32 under kAtLeast and fails under kExact, while one of 31 fails under both.
bool read_fixed_bytes(CompactReader& r, const Value& v, std::span<std::uint8_t> out, BinRule rule,
                      std::string_view type_expectation) {
  const std::size_t n = out.size();
  if (v.type == ValueType::kBin) {
    if (v.bytes.size() < n) {
      return r.fail(DecodeCategory::kInvalidLength, base::decode_invalid_length(v.bytes.size(), length_expectation(n)));
    }
    if (rule == BinRule::kExact && v.bytes.size() > n) {
      return r.fail(DecodeCategory::kLengthMismatch,
                    "length mismatch: " + std::to_string(v.bytes.size()) + " bytes, expected " + length_expectation(n));
    }
    std::memcpy(out.data(), v.bytes.data(), n);
    return true;
  }
  if (v.type != ValueType::kArray) return r.fail_type(v, type_expectation);
  // Comes before the length tests, so a count larger than the bytes left is reported as that and
  // not as a wrong length.
  if (!r.check_fits(v.count, 1)) return false;
  if (v.count < n) {
    return r.fail(DecodeCategory::kInvalidLength, base::decode_invalid_length(v.count, length_expectation(n)));
  }
  if (v.count > n) {
    return r.fail(DecodeCategory::kLengthMismatch,
                  "length mismatch: " + std::to_string(v.count) + " elements, expected " + length_expectation(n));
  }
  // Reads exactly out.size() elements, which the tests above have made equal to the declared
  // count; otherwise leave() would come with elements still unread.
  if (!r.enter() || !r.read_byte_elements_into(out)) return false;
  r.leave();
  return true;
}

bool read_byte_string(CompactReader& r, const Value& v, std::vector<std::uint8_t>& out) {
  // Needed for the array form, since read_byte_elements appends to what the vector holds.
  out.clear();
  if (v.type == ValueType::kBin) {
    out.assign(v.bytes.begin(), v.bytes.end());
    return true;
  }
  if (v.type != ValueType::kArray) return r.fail_type(v, "a sequence");
  // Does its own fit check, enter() and leave(), so none are wanted here.
  return r.read_byte_elements(v, out);
}

bool read_opt_byte_string(CompactReader& r, const Value& v, std::optional<std::vector<std::uint8_t>>& out) {
  if (v.type == ValueType::kNil) {
    out.reset();
    return true;
  }
  std::vector<std::uint8_t> bytes;
  if (!read_byte_string(r, v, bytes)) return false;
  out = std::move(bytes);
  return true;
}

}  // namespace tavrel::protocol

namespace tavrel::protocol {

std::string variant_index_expectation(std::size_t count) {
  return "variant index 0 <= i < " + std::to_string(count);
}

bool match_variant_name(CompactReader& r, const Value& v, std::span<const std::string_view> names, std::size_t& out) {
  // Only a str must be valid UTF-8. A bin with other bytes goes on to the comparison and ends as
  // an unknown variant.
  if (v.type == ValueType::kStr && !is_valid_utf8(v.bytes)) {
    return r.fail(DecodeCategory::kInvalidUtf8, "invalid UTF-8 in a variant name");
  }
  const std::string_view text(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      out = i;
      return true;
    }
  }
  // A bin need not be text: show its bytes only when they are.
  const std::string shown = is_valid_utf8(v.bytes) ? std::string(text.substr(0, 64)) : std::string("<bytes>");
  return r.fail(DecodeCategory::kUnknownVariant, base::decode_unknown_variant(shown, names));
}

namespace {

// Serves both the bare form and the key of the map form. Bytes cc 01 arrive as kUint and give
// position 1; d0 01, the same number in a signed form, arrives as kInt and falls to the default.
bool read_enum_identifier(CompactReader& r, const Value& v, std::span<const std::string_view> names,
                          std::string_view expecting, std::size_t& out) {
  switch (v.type) {
    case ValueType::kStr:
    case ValueType::kBin:
      return match_variant_name(r, v, names, out);
    case ValueType::kUint:
      // Compared at full 64-bit width, before the cast to size_t.
      if (v.uint >= names.size()) return r.fail_value(v, variant_index_expectation(names.size()));
      out = static_cast<std::size_t>(v.uint);
      return true;
    default:
      return r.fail_type(v, expecting);
  }
}

}  // namespace

bool read_unit_enum(CompactReader& r, const Value& v, std::span<const std::string_view> names,
                    std::string_view expecting, std::size_t& out) {
  if (v.type != ValueType::kMap) return read_enum_identifier(r, v, names, expecting, out);
  // An empty map fails here too, so the two reads below always have a key and a value to ask for.
  if (v.count != 1) {
    return r.fail(DecodeCategory::kInvalidLength, base::decode_invalid_length(v.count, "map with a single key"));
  }
  if (!r.enter()) return false;
  Value key;
  Value unit;
  // The key is matched before its value is read, so an unknown name is the error reported even if
  // the value is wrong as well. `out` is already set when the nil check runs, and means nothing if
  // that fails.
  if (!r.next(key) || !read_enum_identifier(r, key, names, expecting, out) || !r.next(unit)) return false;
  if (unit.type != ValueType::kNil) return r.fail_type(unit, "unit variant");
  r.leave();
  return true;
}

}  // namespace tavrel::protocol
