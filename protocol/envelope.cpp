/*
 * Writes an Envelope as a MessagePack array and reads it back through tables that pair each field
 * name with a reader function. encode_envelope and decode_envelope wrap write_envelope and
 * read_envelope with a buffer or reader of their own, while frames call the inner pair directly.
 * The writer spells out the field order by hand and the reader takes it from kEnvelopeSpec, so the
 * two must change together. Reader failures travel as false, with the details held in the
 * CompactReader until decode_envelope takes them out.
 */
#include "protocol/envelope.hpp"

#include <new>

#include "base/decode_error.hpp"
#include "protocol/compact_fields.hpp"
#include "protocol/record_reader.hpp"

namespace tavrel::protocol {

namespace {

// Shared by the writer, the reader and encryption_scheme_from_str, so changing this spelling
// changes the encoded bytes as well as what is accepted.
constexpr std::string_view kSchemeNames[] = {"XChaCha20Poly1305"};

// Only the unsigned form of 0 passes as a number: a zero sent as 0xd0 0x00 arrives as kInt and
// ends in the type failure. The matched index is not used afterwards, because the table has a
// single name and thus a single result.
bool read_scheme(CompactReader& r, const Value& v, EncryptionScheme& out) {
  std::size_t index = 0;
  switch (v.type) {
    case ValueType::kStr:
    case ValueType::kBin:
      if (!match_variant_name(r, v, kSchemeNames, index)) return false;
      break;
    case ValueType::kUint:
      if (v.uint != 0) return r.fail_value(v, variant_index_expectation(1));
      break;
    default:  // maps too: this enumeration has no map form
      return r.fail_type(v, "enum EncryptionScheme");
  }
  out = EncryptionScheme::XChaCha20Poly1305;
  return true;
}


// The entry order is the wire order: write_envelope emits ed25519_pubkey first, then x25519_pub.
constexpr RecordSpec<SenderIntro, 2> kSenderIntroSpec{
    "struct SenderIntro",
    {{
        {"ed25519_pubkey", Presence::kRequired,
         [](CompactReader& r, const Value& v, SenderIntro& s) {
           return read_fixed_bytes(r, v, s.ed25519_pubkey, BinRule::kAtLeast, kExpectKey32);
         }},
        {"x25519_pub", Presence::kRequired,
         [](CompactReader& r, const Value& v, SenderIntro& s) {
           return read_fixed_bytes(r, v, s.x25519_pub, BinRule::kAtLeast, kExpectKey32);
         }},
    }}};

// An explicit nil clears the field and succeeds. Otherwise the record is read into a local, so
// `out` changes only once both keys have been read.
bool read_sender_intro(CompactReader& r, const Value& v, std::optional<SenderIntro>& out) {
  if (v.type == ValueType::kNil) {
    out.reset();
    return true;
  }
  SenderIntro intro;
  if (!read_record(r, v, kSenderIntroSpec, intro)) return false;
  out = intro;
  return true;
}

// An entry's position is its array index on the wire and the number envelope_field_from_str
// returns. Moving or inserting an entry therefore changes the format, and write_envelope has to
// follow the same order.
constexpr RecordSpec<Envelope, 15> kEnvelopeSpec{
    "struct Envelope",
    {{
        {"protocol_version", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) { return read_u8(r, v, e.protocol_version); }},
        {"message_id", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) {
           return read_fixed_bytes(r, v, e.message_id, BinRule::kAtLeast, kExpectMessageId);
         }},
        {"sender_mailbox_id", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) {
           return read_fixed_bytes(r, v, e.sender_mailbox_id, BinRule::kAtLeast, kExpectMailboxId);
         }},
        {"recipient_mailbox_id", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) {
           return read_fixed_bytes(r, v, e.recipient_mailbox_id, BinRule::kAtLeast, kExpectMailboxId);
         }},
        {"created_at", kReq, [](CompactReader& r, const Value& v, Envelope& e) { return read_u64(r, v, e.created_at); }},
        {"ttl_ms", kReq, [](CompactReader& r, const Value& v, Envelope& e) { return read_u32(r, v, e.ttl_ms); }},
        {"encryption_scheme", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) { return read_scheme(r, v, e.encryption_scheme); }},
        {"nonce", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) {
           return read_fixed_bytes(r, v, e.nonce, BinRule::kAtLeast, kExpectNonce);
         }},
        {"ciphertext", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) { return read_byte_string(r, v, e.ciphertext); }},
        {"signature", kReq,
         [](CompactReader& r, const Value& v, Envelope& e) {
           return read_fixed_bytes(r, v, e.signature, BinRule::kAtLeast, kExpectSignature);
         }},
        {"idempotency_key", kOpt,
         [](CompactReader& r, const Value& v, Envelope& e) { return read_opt_text(r, v, e.idempotency_key); }},
        {"sender_device_id", kOpt,
         [](CompactReader& r, const Value& v, Envelope& e) { return read_opt_text(r, v, e.sender_device_id); }},
        {"epoch", kOpt, [](CompactReader& r, const Value& v, Envelope& e) { return read_opt_u64(r, v, e.epoch); }},
        {"message_index", kOpt,
         [](CompactReader& r, const Value& v, Envelope& e) { return read_opt_u64(r, v, e.message_index); }},
        {"sender_intro", Presence::kDefaulted,
         [](CompactReader& r, const Value& v, Envelope& e) { return read_sender_intro(r, v, e.sender_intro); }},
    }}};

}  // namespace

std::string_view encryption_scheme_name(EncryptionScheme) { return kSchemeNames[0]; }

void write_envelope(CompactWriter& w, const Envelope& e) {
  // The count must equal the number of elements written below. Absent optional fields still take a
  // place as nil, so that epoch stays at index 12 even without an idempotency_key at index 10.
  // Only sender_intro, being last, can be left out entirely, which gives 14.
  w.array_header(e.sender_intro ? 15 : 14);
  w.uint(e.protocol_version);
  w.bytes_as_array(e.message_id);
  w.bytes_as_array(e.sender_mailbox_id);
  w.bytes_as_array(e.recipient_mailbox_id);
  w.uint(e.created_at);
  w.uint(e.ttl_ms);
  w.str(encryption_scheme_name(e.encryption_scheme));
  w.bytes_as_array(e.nonce);
  w.bytes_as_array(e.ciphertext);
  w.bytes_as_array(e.signature);
  if (e.idempotency_key) w.str(*e.idempotency_key); else w.nil();
  if (e.sender_device_id) w.str(*e.sender_device_id); else w.nil();
  if (e.epoch) w.uint(*e.epoch); else w.nil();
  if (e.message_index) w.uint(*e.message_index); else w.nil();
  if (e.sender_intro) {
    w.array_header(2);
    w.bytes_as_array(e.sender_intro->ed25519_pubkey);
    w.bytes_as_array(e.sender_intro->x25519_pub);
  }
}

// Any head other than a bin goes straight to read_record, which fills `out` field by field from
// the reader `r`. A caller should not use `out` after a false return, since earlier fields may
// already be set.
bool read_envelope(CompactReader& r, const Value& head, Envelope& out) {
  if (head.type == ValueType::kBin) {
    // A bin is read as an array of its single bytes: the second one, an integer, is never a
    // message id, so this always fails, with the category of an array of that length.
    Value as_array;
    as_array.type = ValueType::kArray;
    // The cast loses nothing: a MessagePack bin length has at most 32 bits.
    as_array.count = static_cast<std::uint32_t>(head.bytes.size());
    // Lengths that no envelope array can have go to read_record as a bare count; a bin of 16 bytes
    // is treated as an array of 16. This test also keeps short bins away from the bytes[1] access
    // below.
    if (head.bytes.size() > 15 || head.bytes.size() < kEnvelopeSpec.min_elements()) {
      return read_record(r, as_array, kEnvelopeSpec, out);
    }
    Value second;
    second.type = ValueType::kUint;
    // The payload byte is taken as a plain number, not as a MessagePack header, so 0xff is
    // reported as the integer 255.
    second.uint = head.bytes[1];
    return r.fail_type(second, kExpectMessageId);
  }
  return read_record(r, head, kEnvelopeSpec, out);
}

static std::size_t envelope_size_hint(const Envelope& e) {
  // A ciphertext byte takes up to two bytes on the wire, and 400 is an allowance for the other
  // fields. A ciphertext of 1000 bytes reserves 2400. The result is only a reservation: if it
  // falls short, the vector grows while writing.
  std::size_t n = 2 * e.ciphertext.size() + 400;
  if (e.idempotency_key) n += e.idempotency_key->size();
  if (e.sender_device_id) n += e.sender_device_id->size();
  return n;
}

base::Expected<std::vector<std::uint8_t>, EncodeError> encode_envelope(const Envelope& envelope) {
  // Both the reservation and later growth can throw. The vector is local, so a partly written
  // envelope is discarded with it.
  try {
    std::vector<std::uint8_t> out;
    out.reserve(envelope_size_hint(envelope));
    CompactWriter w(out);
    write_envelope(w, envelope);
    return out;
  } catch (const std::bad_alloc&) {
    return base::unexpected(EncodeError{"out of memory while encoding an envelope"});
  }
}

base::Expected<Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  Value head;
  Envelope out;
  // The order matters: read_envelope needs the head that next() fills, and is not run when next()
  // fails. On either failure the local envelope is dropped and the reader's first error is moved
  // out.
  if (!r.next(head) || !read_envelope(r, head, out)) return base::unexpected(r.take_error());
  return out;
}

// Compares names exactly, case included, and returns the table position: "ttl_ms" gives 5. The
// fallback 15 is one past the last index, so it cannot be mistaken for a field, but it has to grow
// with the table.
std::uint8_t envelope_field_from_str(std::string_view name) {
  const auto names = kEnvelopeSpec.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<std::uint8_t>(i);
  }
  return 15;
}

// Accepts the name only; the integer form 0 is handled in read_scheme. The error text is built
// from the rejected text and the list of known names.
base::Expected<EncryptionScheme, DecodeError> encryption_scheme_from_str(std::string_view text) {
  if (text == kSchemeNames[0]) return EncryptionScheme::XChaCha20Poly1305;
  return base::unexpected(
      DecodeError{DecodeCategory::kUnknownVariant, base::decode_unknown_variant(text, kSchemeNames)});
}

}  // namespace tavrel::protocol
