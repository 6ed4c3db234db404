#pragma once
// Failure values of the wire codecs. A decode failure concerns one input only: the codecs keep no
// state, so the caller decides whether to drop the message, refuse the peer or retry.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::protocol {

enum class DecodeCategory : std::uint8_t {
  kEndOfInput,      // the bytes end inside a header or value (empty input included)
  kLengthMismatch,  // more elements than a record or fixed byte field has; a frame map not of one entry
  kInvalidLength,   // a record array lacks required fields; a fixed byte field is too short
  kUnknownKind,     // a frame key names none of the frame kinds
  kUnknownVariant,  // an enumeration name that is none of its values
  kInvalidType,     // a value of the wrong MessagePack type
  kInvalidValue,    // an integer out of its field's range; a variant index out of range
  kMissingField,
  kDuplicateField,
  kInvalidUtf8,
  kDepthLimitExceeded,
};

std::string_view decode_category_name(DecodeCategory category);

struct DecodeError {
  DecodeCategory category = DecodeCategory::kEndOfInput;
  std::string message;  // full text, e.g. "invalid length 13, expected struct Envelope with 15 elements"
  bool operator==(const DecodeError&) const = default;
};

// Writing fails only when the output buffer cannot grow.
struct EncodeError {
  std::string message;
  bool operator==(const EncodeError&) const = default;
};

}  // namespace tavrel::protocol
