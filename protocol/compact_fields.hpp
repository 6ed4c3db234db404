#pragma once
// Readers of single field values in the compact form, shared by every record of the wire protocol.
// Each takes the header already read by CompactReader::next and either stores the value in `out`
// and returns true, or records the failure in the reader and returns false (leaving `out` in an
// unspecified but valid state: callers discard the whole record on failure).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/compact_reader.hpp"

namespace tavrel::protocol {

// Integers: any MessagePack integer form whose value fits the width; else invalid value/type.
bool read_u8(CompactReader& r, const Value& v, std::uint8_t& out);
bool read_u16(CompactReader& r, const Value& v, std::uint16_t& out);
bool read_u32(CompactReader& r, const Value& v, std::uint32_t& out);
bool read_u64(CompactReader& r, const Value& v, std::uint64_t& out);
bool read_opt_u64(CompactReader& r, const Value& v, std::optional<std::uint64_t>& out);

// Text: a str or a bin holding valid UTF-8.
bool read_text(CompactReader& r, const Value& v, std::string& out);
bool read_opt_text(CompactReader& r, const Value& v, std::optional<std::string>& out);

bool read_bool(CompactReader& r, const Value& v, bool& out);

// A fixed-length byte field given as a bin: at least N bytes with the first N taken, or exactly N.
// Given as an array it always needs exactly N elements.
enum class BinRule : std::uint8_t { kAtLeast, kExact };

// `type_expectation` names the field's type in an invalid-type text ("tuple struct MessageId");
// length failures name "an array of length N".
bool read_fixed_bytes(CompactReader& r, const Value& v, std::span<std::uint8_t> out, BinRule rule,
                      std::string_view type_expectation);

template <std::size_t N>
bool read_opt_fixed_bytes(CompactReader& r, const Value& v, std::optional<std::array<std::uint8_t, N>>& out,
                          BinRule rule, std::string_view type_expectation) {
  if (v.type == ValueType::kNil) {
    out.reset();
    return true;
  }
  std::array<std::uint8_t, N> bytes{};
  if (!read_fixed_bytes(r, v, bytes, rule, type_expectation)) return false;
  out = bytes;
  return true;
}

// A byte string of any length: a bin taken whole, or an array of integers 0-255.
bool read_byte_string(CompactReader& r, const Value& v, std::vector<std::uint8_t>& out);
bool read_opt_byte_string(CompactReader& r, const Value& v, std::optional<std::vector<std::uint8_t>>& out);

// A list given as an array: each element read by `read_element(reader, header, element)`.
// Reserves at most min(count, bytes left) elements and never more than kReserveCap bytes.
template <class T, class F>
bool read_list(CompactReader& r, const Value& v, std::vector<T>& out, F read_element) {
  if (v.type != ValueType::kArray) return r.fail_type(v, "a sequence");
  if (!r.check_fits(v.count, 1) || !r.enter()) return false;
  const std::size_t ahead = std::min<std::size_t>(v.count, kReserveCap / sizeof(T));
  out.clear();
  out.reserve(ahead);
  for (std::uint32_t i = 0; i < v.count; ++i) {
    Value element;
    if (!r.next(element)) return false;
    T item{};
    if (!read_element(r, element, item)) return false;
    out.push_back(std::move(item));
  }
  r.leave();
  return true;
}

}  // namespace tavrel::protocol

namespace tavrel::protocol {

// A unit enumeration such as AuthStatus: its name (str or bin, compared byte for byte), its position
// (unsigned integer forms only; a signed form is an invalid type), or a map of one entry from name or
// position to nil. `expecting` is "enum AuthStatus"; positions out of range are reported against
// "variant index 0 <= i < <count>". Gives the position in `out`.
bool read_unit_enum(CompactReader& r, const Value& v, std::span<const std::string_view> names,
                    std::string_view expecting, std::size_t& out);

// Matches an enumeration name given as str (valid UTF-8) or bin; an unknown name is an unknown
// variant listing `names`.
bool match_variant_name(CompactReader& r, const Value& v, std::span<const std::string_view> names, std::size_t& out);

std::string variant_index_expectation(std::size_t count);  // "variant index 0 <= i < 2"

}  // namespace tavrel::protocol
