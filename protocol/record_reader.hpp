#pragma once
// The one generic reader of records in the compact form, driven by a table of fields.
//
// A record arrives as an array (fields in declaration order) or as a map (keys are field names as
// str or bin, or field positions as unsigned integers). Array form: a count above the number of
// fields is a length mismatch; a count below the leading non-defaulted fields is an invalid length
// naming "<record> with <N> elements"; both are checked before the remaining-bytes check and before
// any field is read. Map form: unknown names and positions are skipped with their values, a key of
// another type is an invalid type, a field given twice is a duplicate field (even when its first
// value was nil), a missing required field is a missing field. Fields not read keep the values the
// caller default-constructed, which is "absent" for every optional field.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/decode_error.hpp"
#include "protocol/compact_reader.hpp"

namespace tavrel::protocol {

enum class Presence : std::uint8_t {
  kRequired,   // needed in both forms
  kOptional,   // its array slot must be there (nil or a value); a missing map key means absent
  kDefaulted,  // an array may end before it; a missing key or element means absent
};

// Short names for the field tables, which give a presence on every line.
inline constexpr Presence kReq = Presence::kRequired;
inline constexpr Presence kOpt = Presence::kOptional;
inline constexpr Presence kDef = Presence::kDefaulted;

template <class R>
struct FieldSpec {
  std::string_view name;
  Presence presence;
  bool (*read)(CompactReader&, const Value&, R&);
};

// Identifies a map key: the field's position, -1 for a key to skip, or false on a key of a type
// that cannot name a field.
bool match_field_key(CompactReader& r, const Value& key, std::span<const std::string_view> names, int& index);

template <class R, std::size_t N>
struct RecordSpec {
  std::string_view expecting;  // "struct Envelope"
  std::array<FieldSpec<R>, N> fields;

  std::array<std::string_view, N> names() const {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = fields[i].name;
    return out;
  }
  std::size_t min_elements() const {
    std::size_t n = 0;
    while (n < N && fields[n].presence != Presence::kDefaulted) ++n;
    return n;
  }
};

template <class R, std::size_t N>
bool read_record(CompactReader& r, const Value& head, const RecordSpec<R, N>& spec, R& out) {
  static_assert(N <= 32, "the seen-set is one 32-bit mask");
  if (head.type == ValueType::kArray) {
    if (head.count > N) {
      return r.fail(DecodeCategory::kLengthMismatch,
                    "length mismatch: " + std::to_string(head.count) + " elements, expected " +
                        base::record_length_expectation(spec.expecting, N));
    }
    if (head.count < spec.min_elements()) {
      return r.fail(DecodeCategory::kInvalidLength,
                    base::decode_invalid_length(head.count, base::record_length_expectation(spec.expecting, N)));
    }
    if (!r.check_fits(head.count, 1) || !r.enter()) return false;
    for (std::uint32_t i = 0; i < head.count; ++i) {
      Value v;
      if (!r.next(v) || !spec.fields[i].read(r, v, out)) return false;
    }
    r.leave();
    return true;
  }
  if (head.type != ValueType::kMap) return r.fail_type(head, spec.expecting);
  if (!r.check_fits(std::uint64_t{head.count} * 2, 1) || !r.enter()) return false;
  const auto names = spec.names();
  std::uint32_t seen = 0;
  for (std::uint32_t i = 0; i < head.count; ++i) {
    Value key;
    int index = -1;
    if (!r.next(key) || !match_field_key(r, key, names, index)) return false;
    if (index < 0) {
      if (!r.skip_value()) return false;
      continue;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) {
      return r.fail(DecodeCategory::kDuplicateField, base::decode_duplicate_field(names[index]));
    }
    seen |= bit;
    Value v;
    if (!r.next(v) || !spec.fields[index].read(r, v, out)) return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (spec.fields[i].presence == Presence::kRequired && !(seen & (std::uint32_t{1} << i))) {
      return r.fail(DecodeCategory::kMissingField, base::decode_missing_field(spec.fields[i].name));
    }
  }
  r.leave();
  return true;
}

}  // namespace tavrel::protocol
