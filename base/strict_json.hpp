#pragma once
// The strict JSON reader: a text scanned once (json_scan.hpp) and built in the same pass into an
// nlohmann::ordered_json (members in text order), with each value's byte span kept beside it, and the
// field readers that take a record out of it.
//
// Every message is a fault text followed by " at line {l} column {c}", the place of the last byte
// consumed when the fault was found: a syntax fault's byte (json_scan.hpp), the closing quote of a
// repeated member name ("duplicate field `{name}`"), the last byte of a number too large for a double
// ("number out of range"), and for the field readers the record's closing brace or bracket (a missing
// field) or the last byte of the value that does not fit (base/decode_error.hpp texts).
// Values; safe from any thread. A document borrows its text, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/json_scan.hpp"

namespace tavrel::base::json {

// What a member name repeated within one object does: fail the read (the default); keep the last
// value at the first member's place; keep the last value and list the repetition; or the duplicate
// policy, which fails only for the names the caller lists (ReadOptions::refused_at_top) repeated in
// the top-level object and keeps the last value at the first place everywhere else.
enum class RepeatedMembers { kFail, kKeepLast, kReport, kRefuseListedAtTop };

struct ReadOptions {
  std::size_t max_depth = 128;  // the deepest container nesting accepted
  RepeatedMembers repeated = RepeatedMembers::kFail;
  // With kRefuseListedAtTop: the member names whose repetition at the top level fails the read with
  // "duplicate field `{name}`". Borrowed for the read.
  std::span<const std::string_view> refused_at_top = {};
  // A non-empty array whose elements are all integers 0 to 255 becomes one binary value (its
  // elements get no values or places of their own): byte lists of millions of elements then cost
  // one byte each. An array that holds anything else stays an array, its places intact.
  bool byte_arrays = false;
  // Off: a closed container lets go of its contents' places, so spans() ends holding the root's
  // alone (subtree size 1). For a caller that needs only the tree: a large document then builds no
  // second copy of its structure. The tree and the errors are the same either way.
  bool places = true;
  // A value string holding an unpaired surrogate escape and a number too large for a double become
  // kept values (kept_value_kind) holding their source text, instead of failing the read. For
  // files whose edits splice text: such a value passes through as written and compares equal to
  // itself when the edited text is read back, but cannot be written anew.
  bool keep_unreadable_values = false;
};

inline constexpr ReadOptions kTreeDefaults{.repeated = RepeatedMembers::kKeepLast, .places = false};

// The kinds of value a read keeps as written (ReadOptions::keep_unreadable_values).
enum class KeptKind : std::uint8_t { kLoneSurrogate, kNumberOutOfRange };

// The kind of a kept value; nothing for every other value.
std::optional<KeptKind> kept_value_kind(const nlohmann::ordered_json& value);
// "string with an unpaired surrogate escape", "number out of range".
std::string_view kept_kind_text(KeptKind kind);
// The first kept value in `value`'s tree, in document order; nothing when it holds none.
const nlohmann::ordered_json* first_kept_value(const nlohmann::ordered_json& value);

class ValueRef;
class DocumentBuilder;

class StrictDocument {
 public:
  const nlohmann::ordered_json& json() const { return json_; }
  nlohmann::ordered_json take_json() && { return std::move(json_); }
  // The places of json()'s values in document order, the root first (see ValueSpan). A repeated
  // member kept by its last value has the last occurrence's places.
  const std::vector<ValueSpan>& spans() const { return spans_; }
  // With RepeatedMembers::kReport: every repeated member name, in text order.
  const std::vector<RepeatedName>& repeated() const { return repeated_; }
  std::string_view text() const { return text_; }
  ValueRef root() const;
  // " at line {l} column {c}" of the last byte of `span`.
  std::string after(Span span) const { return position_suffix(position_after(text_, span.end)); }

 private:
  friend class DocumentBuilder;
  explicit StrictDocument(std::string_view text) : text_(text) {}

  std::string_view text_;
  nlohmann::ordered_json json_;
  std::vector<ValueSpan> spans_;
  std::vector<RepeatedName> repeated_;
};

// Reads `text` as one JSON value. Errors: a scan fault's message (json_scan.hpp), "duplicate field
// `{name}`" (RepeatedMembers::kFail, or a listed name under kRefuseListedAtTop), "number out of
// range", each with its place.
Expected<StrictDocument, std::string> read_strict(std::string_view text, ReadOptions options = {});

// Text from outside (a peer, a file, a host, a child process) read into a plain tree, members in
// text order, for callers that need no places: the strict reader's depth bound and number checks,
// with a repeated member keeping its last value unless `options` says otherwise. Errors as
// read_strict's.
Expected<nlohmann::ordered_json, std::string> read_tree(std::string_view text, ReadOptions options = kTreeDefaults);

// One value of a document with its place; valid while the document lives.
class ValueRef {
 public:
  const nlohmann::ordered_json& json() const { return *json_; }
  const ValueSpan& place() const { return document_->spans()[index_]; }
  const StrictDocument& document() const { return *document_; }
  // The member named `name` of an object; nothing when there is none or this is no object.
  std::optional<ValueRef> member(std::string_view name) const;
  // An object's members or an array's elements, in order.
  std::vector<ValueRef> children() const;

 private:
  friend class StrictDocument;
  ValueRef(const StrictDocument& document, std::size_t index, const nlohmann::ordered_json& json)
      : document_(&document), index_(index), json_(&json) {}

  const StrictDocument* document_;
  std::size_t index_;
  const nlohmann::ordered_json* json_;
};

// The description of a value in an "invalid type" or "invalid value" text: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence" (a byte array read with
// ReadOptions::byte_arrays included), "map".
std::string describe_json(const nlohmann::ordered_json& value);

// Whether a record may also be written as an array holding its fields in order.
enum class RecordForm { kObject, kObjectOrArray };

// Field readers of one record. Each failure writes its message, place included, to the caller's
// `error` and answers nothing or false; the caller stops at the first.
class RecordReader {
 public:
  // Opens `value` as the record `expectation` ("struct ProfileRecord") whose fields are `fields`, in
  // order (borrowed: they outlive the reader). Errors: "invalid type: {found}, expected
  // {expectation}"; for an array longer than the fields, "invalid length {n}, expected {expectation}
  // with {m} elements" at its first element too many.
  static std::optional<RecordReader> open(ValueRef value, std::string_view expectation,
                                          std::span<const std::string_view> fields, std::string& error,
                                          RecordForm form = RecordForm::kObject);

  // The field's value. Missing: "missing field `{name}`" at the closing brace; from an array too
  // short, "invalid length {n}, expected {expectation} with {m} elements" at its closing bracket.
  // `name` must be one of the fields.
  std::optional<ValueRef> required(std::string_view name);
  // The field's value, or nothing when it is absent (never an error).
  std::optional<ValueRef> optional(std::string_view name) const;
  // A required string.
  bool text(std::string_view name, std::string& out);
  // A required string that must be one of `accepted`; its index there in `index`. Otherwise
  // "unknown variant `{s}`, expected ..." at the string's closing quote.
  bool variant(std::string_view name, std::span<const std::string_view> accepted, std::size_t& index);
  // Always false, with "invalid type: {found}, expected {expected}" at the value's last byte.
  bool mistyped(ValueRef value, std::string_view expected);
  // The members of an object record that are no field, in text order (none for an array).
  nlohmann::ordered_json extras() const;

 private:
  RecordReader(ValueRef record, std::string_view expectation, std::span<const std::string_view> fields,
               std::string& error);
  std::optional<ValueRef> find(std::string_view name) const;

  ValueRef record_;
  std::string_view expectation_;
  std::span<const std::string_view> fields_;
  std::string& error_;
  std::vector<ValueRef> elements_;  // an array record's elements
};

// How a decode error names a JSON value's kind ("a string", "map", …), as the record readers
// and the daemon's reply reader report a value of the wrong type.
std::string describe_value(const nlohmann::json& value);

}  // namespace tavrel::base::json
