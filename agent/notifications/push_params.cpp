/*
 * Converts PushParams to a JSON object and back, and shortens preview texts. Reading parses the
 * text strictly, opens the root as a record, and lets PushParamsReader take the fields in turn;
 * the first failure ends it with an error text. The record reader and PushParamsReader share one
 * error string, which read_push_params returns. Writing leaves absent fields out and reading takes
 * a missing field as absent, so the two fit together.
 */
#include "agent/notifications/push_params.hpp"

#include <cstdint>
#include <limits>
#include <span>

#include "base/decode_error.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::notifications {

namespace {

namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kRecord = "struct PushParams";
// Listed in the order in which PushParamsReader::read asks for them and push_params_to_json writes
// them. Their number, eleven, is also the least length of the array form.
constexpr std::string_view kFields[] = {"type",       "contact_name", "preview",      "contact_tier",
                                        "priority",   "timestamp",    "message_id",   "sender_id",
                                        "merged_count", "degraded_reason", "poll_interval_ms"};
// One character but three bytes in UTF-8, so truncate_preview reserves a single character for it.
constexpr std::string_view kEllipsis = "\u2026";

// Reads the record's fields one by one; the first failure leaves its text in `error_`.
class PushParamsReader {
 public:
  // Holds references only: the record, the document and the error string must all outlive the
  // reader.
  PushParamsReader(json::RecordReader& in, const json::StrictDocument& document, std::string& error)
      : in_(in), document_(document), error_(error) {}

  // The order of the calls decides which error is reported when several fields are bad. On failure
  // `out` may be partly filled, and the caller must discard it.
  bool read(PushParams& out) {
    std::size_t index = 0;
    if (!read_name("type", kNotificationKindNames, "enum NotificationKind", index)) return false;
    // The cast is right only while the name list runs in the order of the enumerators, from 0. The
    // same holds for the priority below.
    out.type = static_cast<NotificationKind>(index);
    if (!read_text("contact_name", out.contact_name)) return false;
    if (!read_text("preview", out.preview)) return false;
    if (!read_text("contact_tier", out.contact_tier)) return false;
    if (!read_name("priority", kNotificationPriorityNames, "enum NotificationPriority", index)) return false;
    out.priority = static_cast<NotificationPriority>(index);
    if (!read_timestamp(out.timestamp)) return false;
    if (!read_text("message_id", out.message_id)) return false;
    if (!read_text("sender_id", out.sender_id)) return false;
    if (!read_unsigned("merged_count", std::numeric_limits<std::uint32_t>::max(), "u32", out.merged_count)) {
      return false;
    }
    if (!read_text("degraded_reason", out.degraded_reason)) return false;
    return read_unsigned("poll_interval_ms", std::numeric_limits<std::uint64_t>::max(), "u64", out.poll_interval_ms);
  }

 private:
  // Always returns false, so a caller can report and leave in one statement.
  bool fail_at(json::ValueRef value, std::string text) {
    error_ = std::move(text) + document_.after(value.place().span);
    return false;
  }

  // A unit variant: its name as a string, or as the only member of an object whose value is null.
  bool read_name(std::string_view field, std::span<const std::string_view> names, std::string_view expectation,
                 std::size_t& index) {
    const auto value = in_.required(field);
    if (!value) return false;
    if (value->json().is_string()) return find_name(*value, value->json().get_ref<const std::string&>(), names, index);
    // The object form must have exactly one member, as in `{"name": null}`; an empty object or one
    // with two members is refused as the wrong type.
    if (!value->json().is_object() || value->json().size() != 1) return in_.mistyped(*value, expectation);
    const json::ValueRef unit = value->children().front();
    // The value is checked before the name, so an unknown name with a non-null value is reported
    // for its value.
    if (!unit.json().is_null()) return in_.mistyped(unit, "unit variant");
    return find_name(*value, value->json().begin().key(), names, index);
  }

  // Compares exactly, case included. `index` is written only on a match.
  bool find_name(json::ValueRef value, const std::string& given, std::span<const std::string_view> names,
                 std::size_t& index) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == given) {
        index = i;
        return true;
      }
    }
    return fail_at(value, base::decode_unknown_variant(given, names));
  }

  // Missing and null both leave the field absent.
  bool read_text(std::string_view field, std::optional<std::string>& out) {
    const auto value = in_.optional(field);
    if (!value || value->json().is_null()) return true;
    if (!value->json().is_string()) return in_.mistyped(*value, "a string");
    out = value->json().get<std::string>();
    return true;
  }

  bool read_timestamp(std::int64_t& out) {
    const auto value = in_.required("timestamp");
    if (!value) return false;
    const ordered_json& v = value->json();
    // is_number_integer is true for unsigned numbers as well, so the second test leaves only
    // values held as signed, which always fit. Unsigned ones need the range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return true;
    }
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      // 9223372036854775807 is the largest value taken. One more is an invalid value, while 1.5 is
      // a number of the wrong type and gets the other message.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail_at(*value, base::decode_invalid_value(json::describe_json(v), "i64"));
      }
      out = static_cast<std::int64_t>(n);
      return true;
    }
    return in_.mistyped(*value, "i64");
  }

  // `max` must fit T, as it is what keeps the cast below from losing bits. With the limit
  // 4294967295, both 4294967296 and -1 are reported as invalid values, but 2.5 and "3" as
  // mistyped.
  template <class T>
  bool read_unsigned(std::string_view field, std::uint64_t max, std::string_view expectation, std::optional<T>& out) {
    const auto value = in_.optional(field);
    if (!value || value->json().is_null()) return true;
    const ordered_json& v = value->json();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) {
      out = static_cast<T>(v.get<std::uint64_t>());
      return true;
    }
    if (v.is_number_integer()) return fail_at(*value, base::decode_invalid_value(json::describe_json(v), expectation));
    return in_.mistyped(*value, expectation);
  }

  json::RecordReader& in_;
  const json::StrictDocument& document_;
  std::string& error_;
};

}  // namespace

// Indexes without a bounds check, so `kind` must be a declared enumerator and the names must
// follow the enumerators' order.
std::string_view notification_kind_str(NotificationKind kind) {
  return kNotificationKindNames[static_cast<std::size_t>(kind)];
}

std::string_view notification_priority_str(NotificationPriority priority) {
  return kNotificationPriorityNames[static_cast<std::size_t>(priority)];
}

ordered_json push_params_to_json(const PushParams& params) {
  ordered_json out = ordered_json::object();
  const auto put_text = [&out](const char* key, const std::optional<std::string>& value) {
    // An absent field gets no member at all, not a null. The type, priority and timestamp are
    // written in any case.
    if (value) out[key] = *value;
  };
  out["type"] = notification_kind_str(params.type);
  put_text("contact_name", params.contact_name);
  put_text("preview", params.preview);
  put_text("contact_tier", params.contact_tier);
  out["priority"] = notification_priority_str(params.priority);
  out["timestamp"] = params.timestamp;
  put_text("message_id", params.message_id);
  put_text("sender_id", params.sender_id);
  if (params.merged_count) out["merged_count"] = *params.merged_count;
  put_text("degraded_reason", params.degraded_reason);
  if (params.poll_interval_ms) out["poll_interval_ms"] = *params.poll_interval_ms;
  return out;
}

base::Expected<PushParams, std::string> read_push_params(std::string_view text) {
  // The document must stay alive through the whole function, since the root and the reader refer
  // to it.
  auto document = json::read_strict(text);
  if (!document) return base::unexpected(std::move(document).error());
  std::string error;
  const json::ValueRef root = document->root();
  auto in = json::RecordReader::open(root, kRecord, kFields, error, json::RecordForm::kObjectOrArray);
  if (!in) return base::unexpected(std::move(error));
  // Every optional field may be null but none may be missing from the array form.
  if (root.json().is_array() && root.json().size() < std::size(kFields)) {
    return base::unexpected(
        base::decode_invalid_length(root.json().size(), base::record_length_expectation(kRecord, std::size(kFields))) +
        document->after(root.place().span));
  }
  // Local until the reading succeeds, so a partly filled record never reaches the caller.
  PushParams params;
  PushParamsReader reader(*in, *document, error);
  if (!reader.read(params)) return base::unexpected(std::move(error));
  return params;
}

// Counts code points, not bytes. A text of exactly kPreviewMaxChars characters comes back
// unchanged; one character more gives the first 63 and the ellipsis, 64 in all.
std::string truncate_preview(std::string_view text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const auto* p = begin;
  const unsigned char* cut = nullptr;  // where the 63rd character ends
  std::size_t chars = 0;
  while (p < end) {
    if (chars == kPreviewMaxChars - 1) cut = p;
    // Reached only if bytes remain after the full count, which is how a text that just fits
    // escapes the cut. `cut` was set one round earlier, so it is not null here.
    if (chars == kPreviewMaxChars) {
      std::string out(text.substr(0, static_cast<std::size_t>(cut - begin)));
      out.append(kEllipsis);
      return out;
    }
    std::uint32_t cp = 0;
    const std::size_t len = base::utf8_sequence_length(p, end, cp);
    // A byte that starts no valid sequence counts as one character. Stepping over it keeps the
    // loop moving.
    p += len == 0 ? 1 : len;
    ++chars;
  }
  return std::string(text);
}

}  // namespace tavrel::agent::notifications
