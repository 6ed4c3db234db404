/*
 * Turns one map key into a field position for read_record, which then either runs that field's
 * reader or skips the value.
 */
#include "protocol/record_reader.hpp"

#include <cstring>

namespace tavrel::protocol {

bool match_field_key(CompactReader& r, const Value& key, std::span<const std::string_view> names, int& index) {
  index = -1;
  if (key.type == ValueType::kUint) {
    // With 3 names, position 3 leaves index at -1.
    if (key.uint < names.size()) index = static_cast<int>(key.uint);
    return true;
  }
  if (key.type == ValueType::kStr || key.type == ValueType::kBin) {
    // A bin key skips this check, so invalid UTF-8 there is merely an unknown name.
    if (key.type == ValueType::kStr && !is_valid_utf8(key.bytes)) {
      return r.fail(DecodeCategory::kInvalidUtf8, "invalid UTF-8 in a field name");
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].size() == key.bytes.size() &&
          std::memcmp(names[i].data(), key.bytes.data(), key.bytes.size()) == 0) {
        index = static_cast<int>(i);
        break;
      }
    }
    return true;
  }
  return r.fail_type(key, "field identifier");
}

}  // namespace tavrel::protocol
