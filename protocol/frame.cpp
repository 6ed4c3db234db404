/*
 * Converts a Frame to its wire bytes and back. Encoding writes a one-entry map header and the
 * kind's name, then lets the payload's type choose the record writer. Decoding runs one
 * CompactReader through the outer map, the key (read_kind) and the record (read_value), where the
 * kind picks both the record reader and the Frame factory. Helpers return false on failure and
 * leave the error in the reader, from which decode_frame takes it. Both name tables are indexed by
 * FrameKind, so their order must follow that enumeration.
 */
#include "protocol/frame.hpp"

#include <new>

#include "base/decode_error.hpp"
#include "protocol/compact_fields.hpp"
#include "protocol/record_reader.hpp"

namespace tavrel::protocol {

namespace {

// Serves both directions: the encoder writes an entry as the map key, and read_kind casts the
// matching position back to a FrameKind. Moving an entry would pair a received name with another
// kind's record reader.
constexpr std::string_view kKindNames[kFrameKindCount] = {
    "Auth", "AuthResult", "Send", "Deliver", "Receipt", "Error", "PairingRegister", "PairingLookup", "PairingResult",
    "Ping", "Pong", "Unknown",
};

// What each kind's value is called in failures.
constexpr std::string_view kKindExpectations[kFrameKindCount] = {
    "struct AuthFrame",    "struct AuthResultFrame", "struct Envelope",     "struct Envelope",
    "struct ReceiptFrame", "struct ErrorFrame",      "struct PairingFrame", "struct PairingFrame",
    "struct PairingFrame", "struct PingFrame",       "struct PongFrame",    "struct variant Frame::Unknown",
};

// The field order mirrors the two-element array that PayloadWriter writes for an UnknownFrame, so
// the two must change together.
constexpr RecordSpec<UnknownFrame, 2> kUnknownSpec{
    "struct variant Frame::Unknown",
    {{
        {"frame_type", Presence::kRequired,
         [](CompactReader& r, const Value& v, UnknownFrame& f) { return read_u8(r, v, f.frame_type); }},
        {"payload", Presence::kRequired,
         [](CompactReader& r, const Value& v, UnknownFrame& f) { return read_byte_string(r, v, f.payload); }},
    }}};

// Takes the key by name or by position: "Ping" and the integer 9 give the same kind. `out` is set
// only on success.
bool read_kind(CompactReader& r, const Value& key, FrameKind& out) {
  std::size_t index = 0;
  switch (key.type) {
    case ValueType::kStr:
    case ValueType::kBin: {
      // Only a str is checked here. A bin may hold arbitrary bytes, which at worst match no name
      // and are then shown as "<bytes>" in the failure.
      if (key.type == ValueType::kStr && !is_valid_utf8(key.bytes)) {
        return r.fail(DecodeCategory::kInvalidUtf8, "invalid UTF-8 in a frame kind");
      }
      const std::string_view name(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
      for (index = 0; index < kFrameKindCount; ++index) {
        if (kKindNames[index] == name) break;
      }
      if (index == kFrameKindCount) {
        const std::string shown = is_valid_utf8(key.bytes) ? std::string(name.substr(0, 64)) : "<bytes>";
        return r.fail(DecodeCategory::kUnknownKind, base::decode_unknown_variant(shown, kKindNames));
      }
      break;
    }
    case ValueType::kUint:
      // Checked before the cast because the result later indexes the name tables: 11 is the last
      // valid position (Unknown), 12 is refused.
      if (key.uint >= kFrameKindCount) return r.fail_value(key, variant_index_expectation(kFrameKindCount));
      index = static_cast<std::size_t>(key.uint);
      break;
    default:
      return r.fail_type(key, "variant identifier");
  }
  out = static_cast<FrameKind>(index);
  return true;
}

// Reads one record into a fresh T and wraps it with `make`, which also fixes the frame's kind. T
// is deduced from the factory's parameter, so a reader for a different record does not compile.
// `out` stays untouched when the read fails.
template <class T, class Read>
bool read_payload(CompactReader& r, const Value& head, Read read, Frame& out, Frame (*make)(T)) {
  T value{};
  if (!read(r, head, value)) return false;
  out = make(std::move(value));
  return true;
}

bool read_unknown(CompactReader& r, const Value& head, UnknownFrame& out) { return read_record(r, head, kUnknownSpec, out); }

bool read_value(CompactReader& r, FrameKind kind, Frame& out) {
  // The record readers expect their head to be read already, so it is fetched once here for
  // whichever kind follows.
  Value head;
  if (!r.next(head)) return false;
  switch (kind) {
    case FrameKind::Auth: return read_payload(r, head, read_auth_frame, out, &Frame::auth);
    case FrameKind::AuthResult: return read_payload(r, head, read_auth_result_frame, out, &Frame::auth_result);
    // Send and Deliver share the envelope reader; only the factory tells them apart.
    case FrameKind::Send: return read_payload(r, head, read_envelope, out, &Frame::send);
    case FrameKind::Deliver: return read_payload(r, head, read_envelope, out, &Frame::deliver);
    case FrameKind::Receipt: return read_payload(r, head, read_receipt_frame, out, &Frame::receipt);
    case FrameKind::Error: return read_payload(r, head, read_error_frame, out, &Frame::error);
    case FrameKind::PairingRegister:
      return read_payload(r, head, read_pairing_frame, out, &Frame::pairing_register);
    case FrameKind::PairingLookup: return read_payload(r, head, read_pairing_frame, out, &Frame::pairing_lookup);
    case FrameKind::PairingResult: return read_payload(r, head, read_pairing_frame, out, &Frame::pairing_result);
    case FrameKind::Ping: return read_payload(r, head, read_ping_frame, out, &Frame::ping);
    case FrameKind::Pong: return read_payload(r, head, read_pong_frame, out, &Frame::pong);
    case FrameKind::Unknown: return read_payload(r, head, read_unknown, out, &Frame::unknown);
  }
  return false;
}

// Chosen by payload type, not by kind, so the three pairing kinds share one overload, as do Send
// and Deliver. The key written beforehand is what keeps them distinct on the wire.
struct PayloadWriter {
  CompactWriter& w;
  void operator()(const AuthFrame& f) const { write_auth_frame(w, f); }
  void operator()(const AuthResultFrame& f) const { write_auth_result_frame(w, f); }
  void operator()(const Envelope& e) const { write_envelope(w, e); }
  void operator()(const ReceiptFrame& f) const { write_receipt_frame(w, f); }
  void operator()(const ErrorFrame& f) const { write_error_frame(w, f); }
  void operator()(const PairingFrame& f) const { write_pairing_frame(w, f); }
  void operator()(const PingFrame& f) const { write_ping_frame(w, f); }
  void operator()(const PongFrame& f) const { write_pong_frame(w, f); }
  void operator()(const UnknownFrame& f) const {
    w.array_header(2);
    w.uint(f.frame_type);
    w.bytes_as_array(f.payload);
  }
};

// Only sizes the first allocation; a low guess costs a regrowth, not correctness. Byte fields
// travel as integer arrays, where a value up to 127 takes one byte and a larger one two, hence the
// factor of 2: a 1,000-byte ciphertext reserves 2,420 bytes.
std::size_t size_hint(const Frame& frame) {
  if (const auto* e = frame.get_if<Envelope>()) return 2 * e->ciphertext.size() + 420;
  if (const auto* u = frame.get_if<UnknownFrame>()) return 2 * u->payload.size() + 32;
  return 256;
}

}  // namespace

std::string_view frame_kind_name(FrameKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

base::Expected<std::vector<std::uint8_t>, EncodeError> encode_frame(const Frame& frame) {
  // Covers the reserve and each later append, so running out of memory at either point becomes an
  // EncodeError instead of an exception.
  try {
    std::vector<std::uint8_t> out;
    out.reserve(size_hint(frame));
    CompactWriter w(out);
    w.map_header(1);
    w.str(frame_kind_name(frame.kind()));
    std::visit(PayloadWriter{w}, frame.payload());
    return out;
  } catch (const std::bad_alloc&) {
    return base::unexpected(EncodeError{"out of memory while encoding a frame"});
  }
}

base::Expected<Frame, DecodeError> decode_frame(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  Value top;
  FrameKind kind = FrameKind::Unknown;
  if (!r.next(top)) return base::unexpected(r.take_error());
  if (top.type != ValueType::kMap) {
    // A bare identifier names a kind but carries no record, and every kind carries one.
    if (!read_kind(r, top, kind)) return base::unexpected(r.take_error());
    // The message depends on the kind just read: a bare "Ping" reports that "struct PingFrame" was
    // expected. An identifier naming no kind has already failed in read_kind.
    r.fail(DecodeCategory::kInvalidType,
           base::decode_invalid_type("unit variant", kKindExpectations[static_cast<std::size_t>(kind)]));
    return base::unexpected(r.take_error());
  }
  // An empty map has no key to read, and a second entry would leave it unclear which one is the
  // frame, so both are refused before any key is read.
  if (top.count != 1) {
    r.fail(DecodeCategory::kLengthMismatch,
           "length mismatch: a frame is a map of exactly 1 entry, found " + std::to_string(top.count));
    return base::unexpected(r.take_error());
  }
  Value key;
  // Frame has no default constructor; this placeholder is replaced by read_value and is returned
  // only after that succeeds.
  Frame out = Frame::ping(PingFrame{});
  // Short-circuiting keeps the wire order of key, kind and value, and stops at the first failure
  // so that its error is the one reported.
  if (!r.next(key) || !read_kind(r, key, kind) || !read_value(r, kind, out)) {
    return base::unexpected(r.take_error());
  }
  return out;
}

}  // namespace tavrel::protocol
