/*
 * Turns the body of a tool reply into a DaemonEnvelope in two passes. The strict JSON reader
 * checks the whole body first and finds the members; the bytes of `error` are then cut out of the
 * body by their span and parsed again by a SAX handler, which takes null, an object or a
 * two-element array and refuses a repeated field. Failures travel as text, and the first one found
 * ends the read. `data` is taken last, since that moves the parsed document away.
 */
#include "ipc-client/lib/daemon_envelope.hpp"

#include <array>
#include <utility>

#include "base/decode_error.hpp"
#include "base/strict_json.hpp"

namespace tavrel::ipc {

namespace {

using json = nlohmann::json;

// Given for blank text before the parser runs, because the parser's own complaint would come out
// as "invalid JSON".
constexpr std::string_view kEof = "EOF while parsing a value";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the token stream so that a member given twice is seen (a parsed object would keep one).
class DaemonErrorReader final : public nlohmann::json_sax<json> {
 public:
  // Holds the first failure. Once it is set the handler returns false, which stops the parser.
  std::optional<std::string> error;
  bool is_null = false;
  std::optional<std::uint16_t> code;
  std::optional<std::string> message;
  // Counts the values directly inside an outer array; stays 0 for the object form.
  std::size_t elements = 0;
  bool as_array = false;

  bool null() override { return scalar(json(nullptr)); }
  bool boolean(bool v) override { return scalar(json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v)); }
  bool string(string_t& v) override { return scalar(json(v)); }
  bool binary(binary_t&) override { return fail_with(base::decode_invalid_type(base::kDescribeBytes, "struct DaemonError")); }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Keys further down belong to a member that is being skipped, so they do not pick a field.
  bool key(string_t& name) override {
    if (depth_ == 1) current_key_ = name;
    return true;
  }
  // A text already set by a handler is more exact than this one, so it is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    if (!error) error = "invalid JSON";
    return false;
  }

 private:
  bool fail_with(std::string text) {
    error = std::move(text);
    return false;
  }

  // Which field the value at depth 1 fills, or none when it is skipped.
  std::optional<std::string> field_here() {
    // In the array form the position picks the field. A third value, as in [5,"x",true], fails
    // with length 3; that also returns none, so callers must look at `error` before taking none as
    // a skipped member.
    if (as_array) {
      const std::size_t index = elements++;
      if (index == 0) return "code";
      if (index == 1) return "message";
      fail_with(base::decode_invalid_length(index + 1, "struct DaemonError with 2 elements"));
      return std::nullopt;
    }
    if (current_key_ == "code" || current_key_ == "message") return current_key_;
    return std::nullopt;
  }

  // A repeat is checked before the type, so a second `code` is reported as a duplicate whatever it
  // holds. For `code`, 65535 is stored, 65536 and -1 are invalid values, and 1.5 or "7" is an
  // invalid type.
  bool assign(const std::string& field, const json& v) {
    if (field == "code") {
      if (code) return fail_with(base::decode_duplicate_field("code"));
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffff) {
        code = static_cast<std::uint16_t>(v.get<std::uint64_t>());
        return true;
      }
      if (v.is_number_integer()) return fail_with(base::decode_invalid_value(base::json::describe_value(v), "u16"));
      return fail_with(base::decode_invalid_type(base::json::describe_value(v), "u16"));
    }
    if (message) return fail_with(base::decode_duplicate_field("message"));
    if (!v.is_string()) return fail_with(base::decode_invalid_type(base::json::describe_value(v), "a string"));
    message = v.get<std::string>();
    return true;
  }

  bool scalar(const json& v) {
    // Nothing is open yet, so this value is the whole text, and null is the one scalar that
    // passes.
    if (depth_ == 0) {
      if (v.is_null()) {
        is_null = true;
        return true;
      }
      return fail_with(base::decode_invalid_type(base::json::describe_value(v), "struct DaemonError"));
    }
    if (depth_ > 1) return true;  // inside a skipped member
    if (error) return false;
    auto field = field_here();
    if (error) return false;
    return !field || assign(*field, v);
  }

  // At depth 1 an object or array can only be a member to skip: {"code":[1]} is refused, while
  // {"x":[1]} goes one level deeper and its contents are ignored until close() comes back up.
  bool open(json::value_t kind) {
    if (depth_ == 0) {
      as_array = kind == json::value_t::array;
    } else if (depth_ == 1) {
      auto field = field_here();
      if (error) return false;
      if (field) {
        // The contents have not been parsed yet, so an empty container of the same kind stands in
        // for the value in the text.
        const json shape = kind == json::value_t::array ? json::array() : json::object();
        if (field == "code" && code) return fail_with(base::decode_duplicate_field("code"));
        if (field == "message" && message) return fail_with(base::decode_duplicate_field("message"));
        return fail_with(
            base::decode_invalid_type(base::json::describe_value(shape),
                                      field == std::string("code") ? "u16" : "a string"));
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // Containers open around the current value: 0 for the outermost value, 1 for its direct members,
  // more inside a skipped one.
  std::size_t depth_ = 0;
  std::string current_key_;
};

}  // namespace

base::Expected<std::optional<DaemonError>, std::string> read_optional_daemon_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  if (i == text.size()) return base::unexpected(std::string(kEof));
  DaemonErrorReader reader;
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  // The handler's own text goes first; `ok` is false in that case too and would give only the
  // general one.
  if (reader.error) return base::unexpected(*reader.error);
  if (!ok) return base::unexpected(std::string("invalid JSON"));
  if (reader.is_null) return std::optional<DaemonError>{};
  // [] gives length 0 and [5] gives length 1; an array of more than two has already failed in
  // field_here().
  if (reader.as_array && reader.elements < 2) {
    return base::unexpected(base::decode_invalid_length(reader.elements, "struct DaemonError with 2 elements"));
  }
  // With both members missing from an object, `code` is the one reported.
  if (!reader.code) return base::unexpected(base::decode_missing_field("code"));
  if (!reader.message) return base::unexpected(base::decode_missing_field("message"));
  return std::optional<DaemonError>(DaemonError{*reader.code, std::move(*reader.message)});
}

base::Expected<DaemonEnvelope, std::string> read_daemon_envelope(std::string_view body) {
  // Only the two members this reader takes may not repeat; a repeated member it ignores is no fault.
  static constexpr std::array<std::string_view, 2> kRefused = {"data", "error"};
  base::json::ReadOptions options;
  options.repeated = base::json::RepeatedMembers::kRefuseListedAtTop;
  options.refused_at_top = kRefused;
  auto document = base::json::read_strict(body, options);
  if (!document) return base::unexpected(std::move(document).error());

  static constexpr std::array<std::string_view, 2> kFields = {"data", "error"};
  std::string failure;
  auto record = base::json::RecordReader::open(document->root(), "struct DaemonEnvelope", kFields, failure);
  if (!record) return base::unexpected(std::move(failure));

  DaemonEnvelope envelope;
  // The span is an offset into `body`, so the DaemonError reader gets the original text, where a
  // repeated `code` is still visible.
  if (const auto error = record->optional("error")) {
    const base::json::Span span = error->place().span;
    auto read = read_optional_daemon_error(body.substr(span.begin, span.size()));
    if (!read) return base::unexpected(std::move(read).error());
    envelope.error = std::move(*read);
  }
  // This moves out of the document that `record` was opened on, so lookups through `record` belong
  // above it. An `error` does not prevent it: both fields can be filled.
  if (record->optional("data")) {
    nlohmann::ordered_json whole = std::move(*document).take_json();
    envelope.data = std::move(whole["data"]);
  }
  return envelope;
}

}  // namespace tavrel::ipc
