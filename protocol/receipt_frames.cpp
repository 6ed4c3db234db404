/*
 * Converts Receipt and Error payloads to and from the compact form. The write functions put the
 * fields out by hand as an array, while reading goes through read_record, which matches array
 * slots or map keys to the rows of kReceiptSpec or kErrorSpec and calls each row's reader. The
 * order of the rows is therefore the wire order and has to change together with the writers. The
 * name arrays are indexed by enum value, so their order must follow the enums in the same way.
 */
#include "protocol/receipt_frames.hpp"

#include "protocol/compact_fields.hpp"
#include "protocol/record_reader.hpp"

namespace tavrel::protocol {

namespace {

constexpr std::string_view kReceiptTypeNames[] = {"Delivered", "Failed"};
// rate_limit_scope_from_bytes turns an index here back into a scope, so "unknown" has to stay
// last, at index 4, outside its search.
constexpr std::string_view kScopeTexts[] = {"send_pair", "connection_ip", "frame_mailbox", "displacement_mailbox",
                                            "unknown"};
constexpr std::string_view kScopeDebugNames[] = {"SendPair", "ConnectionIp", "FrameMailbox", "DisplacementMailbox",
                                                 "Unknown"};
// Reported only for a value that is neither nil, str nor bin; an unfamiliar text is accepted as
// Unknown.
constexpr std::string_view kScopeExpectation =
    "one of: send_pair, connection_ip, frame_mailbox, displacement_mailbox, unknown \xe2\x80\x94 anything else "
    "decodes to RateLimitScope::Unknown";

bool read_message_id(CompactReader& r, const Value& v, MessageId& out) {
  return read_fixed_bytes(r, v, out, BinRule::kAtLeast, kExpectMessageId);
}

bool read_message_ids(CompactReader& r, const Value& v, std::vector<MessageId>& out) {
  // An empty bin is an empty list; a non-empty one cannot hold 16-byte ids element by element.
  if (v.type == ValueType::kBin) {
    if (v.bytes.empty()) {
      out.clear();
      return true;
    }
    return r.fail_type(v, "a sequence");
  }
  // Any other type goes to read_list, which reads each element through read_message_id.
  return read_list(r, v, out, read_message_id);
}

bool read_scope(CompactReader& r, const Value& v, std::optional<RateLimitScope>& out) {
  if (v.type == ValueType::kNil) {
    out.reset();
    return true;
  }
  if (v.type != ValueType::kStr && v.type != ValueType::kBin) return r.fail_type(v, kScopeExpectation);
  // The bytes are compared raw, so str and bin give the same result and no UTF-8 check is needed.
  out = rate_limit_scope_from_bytes(std::string_view(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size()));
  return true;
}

// All three fields are required, so an array must have exactly 3 elements.
constexpr RecordSpec<ReceiptFrame, 3> kReceiptSpec{
    "struct ReceiptFrame",
    {{
        {"receipt_type", kReq,
         [](CompactReader& r, const Value& v, ReceiptFrame& f) {
           std::size_t index = 0;
           if (!read_unit_enum(r, v, kReceiptTypeNames, "enum ReceiptType", index)) return false;
           f.receipt_type = static_cast<ReceiptType>(index);
           return true;
         }},
        {"message_ids", kReq,
         [](CompactReader& r, const Value& v, ReceiptFrame& f) { return read_message_ids(r, v, f.message_ids); }},
        {"timestamp", kReq, [](CompactReader& r, const Value& v, ReceiptFrame& f) { return read_u64(r, v, f.timestamp); }},
    }}};

// The first defaulted row is the fourth, so arrays of 3 to 6 elements are accepted, although
// write_error_frame writes at least 4. In map form only code and message must be present.
constexpr RecordSpec<ErrorFrame, 6> kErrorSpec{
    "struct ErrorFrame",
    {{
        {"code", kReq, [](CompactReader& r, const Value& v, ErrorFrame& f) { return read_u16(r, v, f.code); }},
        {"message", kReq, [](CompactReader& r, const Value& v, ErrorFrame& f) { return read_text(r, v, f.message); }},
        {"related_message_id", kOpt,
         [](CompactReader& r, const Value& v, ErrorFrame& f) {
           return read_opt_fixed_bytes(r, v, f.related_message_id, BinRule::kAtLeast, kExpectMessageId);
         }},
        {"server_timestamp", kDef,
         [](CompactReader& r, const Value& v, ErrorFrame& f) { return read_opt_u64(r, v, f.server_timestamp); }},
        {"scope", kDef, [](CompactReader& r, const Value& v, ErrorFrame& f) { return read_scope(r, v, f.scope); }},
        {"retry_after_ms", kDef,
         [](CompactReader& r, const Value& v, ErrorFrame& f) { return read_opt_u64(r, v, f.retry_after_ms); }},
    }}};

}  // namespace

// The index is not range-checked: the value must be a declared enumerator.
std::string_view receipt_type_name(ReceiptType type) { return kReceiptTypeNames[static_cast<std::size_t>(type)]; }
std::string_view rate_limit_scope_text(RateLimitScope scope) { return kScopeTexts[static_cast<std::size_t>(scope)]; }
std::string_view rate_limit_scope_debug_name(RateLimitScope scope) {
  return kScopeDebugNames[static_cast<std::size_t>(scope)];
}

RateLimitScope rate_limit_scope_from_bytes(std::string_view bytes) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (kScopeTexts[i] == bytes) return static_cast<RateLimitScope>(i);
  }
  return RateLimitScope::Unknown;
}

void write_receipt_frame(CompactWriter& w, const ReceiptFrame& f) {
  w.array_header(3);
  w.str(receipt_type_name(f.receipt_type));
  w.array_header(f.message_ids.size());
  for (const auto& id : f.message_ids) w.bytes_as_array(id);
  w.uint(f.timestamp);
}

void write_error_frame(CompactWriter& w, const ErrorFrame& f) {
  // retry_after_ms is tested first because it forces the scope slot to exist. With retry_after_ms
  // 500 and no scope, count is 6, position 4 is nil and position 5 is 500.
  const std::size_t count = f.retry_after_ms ? 6 : f.scope ? 5 : 4;
  w.array_header(count);
  w.uint(f.code);
  w.str(f.message);
  // The nil holds the slot; leaving it out would shift every later field by one position.
  if (f.related_message_id) w.bytes_as_array(*f.related_message_id); else w.nil();
  if (f.server_timestamp) w.uint(*f.server_timestamp); else w.nil();
  if (count >= 5) {
    if (f.scope) w.str(rate_limit_scope_text(*f.scope)); else w.nil();
  }
  if (count == 6) w.uint(*f.retry_after_ms);
}

// Pass a default-constructed `out`: absent fields are left untouched, and a failure can leave it
// partly filled.
bool read_receipt_frame(CompactReader& r, const Value& head, ReceiptFrame& out) {
  return read_record(r, head, kReceiptSpec, out);
}
bool read_error_frame(CompactReader& r, const Value& head, ErrorFrame& out) {
  return read_record(r, head, kErrorSpec, out);
}

}  // namespace tavrel::protocol
