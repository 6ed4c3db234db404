#pragma once
// Strict pull reader of MessagePack, for input that may be hostile.
//
// next() reads one header; for str, bin and ext it also takes the payload, after checking its
// declared length against the bytes that remain. Array and map headers only give a count: callers
// read that many elements, so a count never drives an allocation by itself. Every array or map that
// is entered spends one unit of the nesting budget (enter/leave), which bounds recursion.
//
// On failure a reader method returns false and keeps the first error (error()); the reader is then
// done. Borrowed input must outlive the reader and every span it hands out. Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/errors.hpp"

namespace tavrel::protocol {

enum class ValueType : std::uint8_t { kNil, kBool, kUint, kInt, kFloat, kStr, kBin, kArray, kMap, kExt };

// One MessagePack header as read. kUint is any unsigned form (positive fixint, 0xcc-0xcf); kInt is
// any signed form (negative fixint, 0xd0-0xd3), whatever its value: positions accept only the former.
struct Value {
  ValueType type = ValueType::kNil;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double real = 0.0;
  std::span<const std::uint8_t> bytes;  // kStr, kBin, kExt payload (borrowed from the input)
  std::uint32_t count = 0;              // kArray, kMap
  std::int8_t ext_type = 0;
};

inline constexpr std::uint32_t kNestingBudget = 1024;
// Upper bound of storage reserved ahead of reading a list or byte string, in bytes.
inline constexpr std::size_t kReserveCap = std::size_t{1} << 20;

bool is_valid_utf8_slow(std::span<const std::uint8_t> bytes);

// Field names and most texts are short ASCII: those are settled here without a call.
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  if (bytes.size() <= 16) {
    std::uint8_t high = 0;
    for (const std::uint8_t b : bytes) high |= b;
    if (high < 0x80) return true;
  }
  return is_valid_utf8_slow(bytes);
}

class CompactReader {
 public:
  // A budget above kNestingBudget is taken as kNestingBudget: skipping keeps one entry per level
  // in a stack of that size.
  explicit CompactReader(std::span<const std::uint8_t> input, std::uint32_t budget = kNestingBudget)
      : data_(input.data()), end_(input.data() + input.size()), budget_(std::min(budget, kNestingBudget)) {}

  // The one-byte forms (fixints, fixmap, fixarray, fixstr, nil, booleans) are read inline: they
  // make up most headers of a record, and a call per header dominated the cost of small fields.
  bool next(Value& out) {
    if (data_ == end_) return fail_end();
    const std::uint8_t b = *data_;
    out = Value{};
    if (b <= 0x7f) {
      ++data_;
      out.type = ValueType::kUint;
      out.uint = b;
      return true;
    }
    if (b < 0xc0) {
      ++data_;
      if (b < 0xa0) {
        out.type = b < 0x90 ? ValueType::kMap : ValueType::kArray;
        out.count = b & 0x0f;
        return true;
      }
      out.type = ValueType::kStr;
      return take_bytes(b & 0x1f, out);
    }
    if (b == 0xc0) {
      ++data_;
      return true;  // nil
    }
    return next_wide(out);
  }
  // Spends one unit of nesting budget; fails with depth limit exceeded when none is left.
  bool enter() {
    if (budget_ > 1) {
      --budget_;
      return true;
    }
    return fail_depth();
  }
  void leave() { ++budget_; }
  // Reads one whole value and discards it, spending budget for every container inside it.
  bool skip_value() {
    Value v;
    if (!next(v)) return false;
    return v.type != ValueType::kArray && v.type != ValueType::kMap ? true : skip_contents(v);
  }
  // Skips the elements of a container whose header `v` was just read.
  bool skip_contents(const Value& v);
  // Fails with end of input when `count` elements of at least `min_bytes` each cannot fit.
  bool check_fits(std::uint64_t count, std::size_t min_bytes) {
    if (count <= remaining() / min_bytes) return true;
    return fail_end();
  }

  // Reads the elements of a byte array whose header `v` was just read, each an integer 0-255,
  // appending them to `out`. Reserves at most min(count, bytes left, kReserveCap).
  bool read_byte_elements(const Value& v, std::vector<std::uint8_t>& out);
  // Reads exactly out.size() byte elements (the caller has checked the count).
  bool read_byte_elements_into(std::span<std::uint8_t> out);

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - data_); }
  std::uint32_t budget() const { return budget_; }

  bool fail(DecodeCategory category, std::string message);
  bool fail_type(const Value& found, std::string_view expected);
  bool fail_value(const Value& found, std::string_view expected);
  const DecodeError& error() const { return error_; }
  DecodeError take_error() { return std::move(error_); }

 private:
  bool need(std::size_t n) { return remaining() >= n ? true : fail_end(); }
  std::uint64_t take_be(int width);
  bool take_bytes(std::size_t n, Value& out) {
    if (!need(n)) return false;
    out.bytes = std::span<const std::uint8_t>(data_, n);
    data_ += n;
    return true;
  }
  // Every header that needs more than its first byte.
  bool next_wide(Value& out);
  bool fail_end();
  bool fail_depth();

  const std::uint8_t* data_;
  const std::uint8_t* end_;
  std::uint32_t budget_;
  DecodeError error_;
};

// Text describing a value for a failure message: "integer `5`", "string \"ab\"", "sequence", ...
std::string describe(const Value& v);

// Reads an unsigned integer of at most `max` from any integer form; `expected` names the width
// ("u8", "u16", "u32", "u64").
bool read_unsigned(CompactReader& r, const Value& v, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out);

}  // namespace tavrel::protocol
