#pragma once
// A strict JSON scanner (RFC 8259): one pass over the text, reporting every value and member name
// with its byte span to a handler. Refused: a leading byte-order mark, anything but whitespace after
// the value, ill-formed UTF-8 in strings, unpaired surrogate escapes (a caller may keep those of
// value strings, ScanOptions), and nesting deeper than the caller's limit. A member name that
// repeats within one object is reported, not refused: whether that is an error is the reader's
// choice (strict_json.hpp).
//
// Failures carry one of these texts and the place of the last byte consumed when the fault was found:
//   "expected value"  "expected `:`"  "expected `,` or `}`"  "expected `,` or `]`"  "key must be a string"
//   "EOF while parsing a value"  "invalid escape"  "invalid number"  "invalid unicode code point"
//   "control character (\u0000-\u001F) found while parsing a string"  "trailing characters"
//   "recursion limit exceeded"
// Pure functions on borrowed text; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::base::json {

// Bytes [begin, end) of the scanned text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  bool operator==(const Span&) const = default;
};

// A 1-based line and the 1-based byte column within it; column 0 means no byte of the line.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

// The place of the last of the first `consumed` bytes of `text` (line 1 column 0 when none).
Position position_after(std::string_view text, std::size_t consumed);
// The place of the byte at `offset`.
inline Position position_of(std::string_view text, std::size_t offset) { return position_after(text, offset + 1); }
// " at line {l} column {c}": the ending of every message about a place in a JSON text.
std::string position_suffix(Position position);

struct ScanError {
  std::string_view reason;  // one of the texts above (static storage)
  std::size_t consumed = 0;  // bytes consumed when the fault was found, the faulty one included
  Position position;

  // "{reason} at line {l} column {c}".
  std::string message() const;
};

enum class ValueKind : std::uint8_t { kNull, kBoolean, kNumber, kString, kArray, kObject };

// What the grammar already knows of a number: no fraction or exponent, and a leading minus.
struct NumberForm {
  bool integral = true;
  bool negative = false;
};

// The events of one scan, in text order. Spans include quotes and brackets. A decoded string view
// lives until the call returns. Each event answers false to end the scan early.
class ScanHandler {
 public:
  virtual ~ScanHandler() = default;
  virtual bool null_value(Span span) = 0;
  virtual bool bool_value(Span span, bool value) = 0;
  virtual bool number_value(Span span, NumberForm form) = 0;
  virtual bool string_value(Span span, std::string_view decoded) = 0;
  // A value string holding an unpaired surrogate escape, reported only to a scan that keeps them
  // (ScanOptions::keep_lone_surrogates): its text cannot be decoded, only kept as written.
  virtual bool kept_string(Span /*span*/) { return false; }
  virtual bool begin_object(std::size_t open_offset) = 0;
  // `repeated`: an earlier member of the same object has the same decoded name.
  virtual bool member_name(Span span, std::string_view decoded, bool repeated) = 0;
  virtual bool end_object(Span span) = 0;
  virtual bool begin_array(std::size_t open_offset) = 0;
  virtual bool end_array(Span span) = 0;
};

enum class ScanEnd { kComplete, kStoppedByHandler };

// Scans `text` as one JSON value nested at most `max_depth` containers deep (0: scalars only).
// Events stop at the first fault; the handler has then seen a prefix of the document.
Expected<ScanEnd, ScanError> scan(std::string_view text, std::size_t max_depth, ScanHandler& handler);

struct ScanOptions {
  std::size_t max_depth = 128;
  // A value string with an unpaired surrogate escape goes to ScanHandler::kept_string instead of
  // failing ("invalid escape"); in a member name it still fails.
  bool keep_lone_surrogates = false;
};
Expected<ScanEnd, ScanError> scan(std::string_view text, ScanOptions options, ScanHandler& handler);

// One value's place: its bytes, its member name's bytes (empty when it is no object member) and the
// number of values in its subtree, itself included, so that its first child follows it and its next
// sibling follows its subtree.
struct ValueSpan {
  ValueKind kind = ValueKind::kNull;
  Span span;
  Span name;
  std::uint32_t subtree_size = 1;
};

// A member name that an earlier member of the same object already had.
struct RepeatedName {
  std::size_t object_begin = 0;  // offset of the object's `{`
  Span name;
};

// Every value of a text in document order (the root first), and the repeated member names.
struct ScanTree {
  std::vector<ValueSpan> values;
  std::vector<RepeatedName> repeated;
};

Expected<ScanTree, ScanError> scan_tree(std::string_view text, std::size_t max_depth);

}  // namespace tavrel::base::json
