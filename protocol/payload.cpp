/*
 * Encodes and decodes the plaintext message payload, a positional array of seven or eight fields.
 * Reading is driven by a field table whose order must match the writes in
 * encode_plaintext_payload. Metadata is the exception to the fixed layout: it is arbitrary JSON,
 * so MetadataWriter and read_json walk it recursively, one per direction. Decoding reports the
 * first failure held by the reader, and encoding fails only when memory runs out.
 */
#include "protocol/payload.hpp"

#include <bit>
#include <cstring>
#include <new>

#include "base/decode_error.hpp"
#include "protocol/compact_fields.hpp"
#include "protocol/compact_writer.hpp"
#include "protocol/ids.hpp"
#include "protocol/record_reader.hpp"

namespace tavrel::protocol {

namespace {

// Indexed by SenderKind in both directions: sender_kind_name looks a name up by value, and the
// decoder casts the matching position back, so "Bot" becomes 2. Keep the order of the enumeration.
constexpr std::string_view kSenderKindNames[] = {"Agent", "User", "Bot", "System"};

using Json = nlohmann::json;

// Metadata is free-form JSON, so its MessagePack form needs the signed and float encodings that the
// record fields never use.
class MetadataWriter {
 public:
  // Both members append to the same vector: w_ writes the forms that records also use, and out_
  // takes the signed and float bytes directly. Each write must land at the end of the vector for
  // the two to interleave correctly.
  explicit MetadataWriter(std::vector<std::uint8_t>& out) : out_(out), w_(out) {}

  // Writes one value and recurses into arrays and objects. A container's header goes first and
  // carries its element count, so exactly that many items, or key and value pairs, must follow.
  void write(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        w_.nil();
        break;
      case Json::value_t::boolean:
        w_.boolean(value.get<bool>());
        break;
      case Json::value_t::number_unsigned:
        w_.uint(value.get<std::uint64_t>());
        break;
      case Json::value_t::number_integer:
        write_signed(value.get<std::int64_t>());
        break;
      case Json::value_t::number_float:
        write_double(value.get<double>());
        break;
      case Json::value_t::string:
        w_.str(value.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        w_.array_header(value.size());
        for (const Json& item : value) write(item);
        break;
      case Json::value_t::object:
        w_.map_header(value.size());
        // nlohmann::json keeps object keys sorted by default, so equal metadata gives equal bytes
        // regardless of insertion order.
        for (auto it = value.begin(); it != value.end(); ++it) {
          w_.str(it.key());
          write(it.value());
        }
        break;
      case Json::value_t::binary:
        // Written as an array of integers because read_json refuses a bin. The value therefore
        // comes back as a JSON array of numbers, not as binary.
        w_.bytes_as_array(value.get_binary());
        break;
    }
  }

 private:
  // Picks the shortest MessagePack form that holds the value. Non-negative numbers share the
  // unsigned encoding; -5 becomes the single byte 0xfb, -100 becomes 0xd0 0x9c, and -1000 becomes
  // 0xd1 0xfc 0x18. The tests run from the narrowest range outward, so their order matters.
  void write_signed(std::int64_t v) {
    if (v >= 0) {
      w_.uint(static_cast<std::uint64_t>(v));
    } else if (v >= -32) {
      out_.push_back(static_cast<std::uint8_t>(v));  // negative fixint
    } else if (v >= INT8_MIN) {
      put(0xd0, static_cast<std::uint64_t>(v), 1);
    } else if (v >= INT16_MIN) {
      put(0xd1, static_cast<std::uint64_t>(v), 2);
    } else if (v >= INT32_MIN) {
      put(0xd2, static_cast<std::uint64_t>(v), 4);
    } else {
      put(0xd3, static_cast<std::uint64_t>(v), 8);
    }
  }
  // Floats keep all 64 bits, so the value survives a round trip exactly.
  void write_double(double d) { put(0xcb, std::bit_cast<std::uint64_t>(d), 8); }
  // Appends the marker and then the low `width` bytes of `bits`, most significant first as
  // MessagePack requires. Negative numbers arrive sign-extended to 64 bits, so cutting them to a
  // width that fits preserves their two's complement value.
  void put(std::uint8_t marker, std::uint64_t bits, int width) {
    out_.push_back(marker);
    for (int i = width - 1; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }

  std::vector<std::uint8_t>& out_;
  CompactWriter w_;
};

// Reads any MessagePack value as JSON; byte strings and extensions have no JSON form and map keys
// must be texts.
bool read_json(CompactReader& r, const Value& v, Json& out) {
  switch (v.type) {
    case ValueType::kNil:
      out = nullptr;
      return true;
    case ValueType::kBool:
      out = v.boolean;
      return true;
    case ValueType::kUint:
      out = v.uint;
      return true;
    case ValueType::kInt:
      out = v.sint;
      return true;
    case ValueType::kFloat:
      out = v.real;
      return true;
    case ValueType::kStr: {
      std::string text;
      if (!read_text(r, v, text)) return false;
      out = std::move(text);
      return true;
    }
    case ValueType::kArray: {
      // The count comes from the header before any element has been seen, so it is checked against
      // the input at a minimum of one byte per element. enter() then charges the nesting budget,
      // which bounds this recursion.
      if (!r.check_fits(v.count, 1) || !r.enter()) return false;
      out = Json::array();
      for (std::uint32_t i = 0; i < v.count; ++i) {
        Value item;
        Json element;
        if (!r.next(item) || !read_json(r, item, element)) return false;
        out.push_back(std::move(element));
      }
      // Reached only on success. A failure returns without leaving the level, which is fine
      // because decoding stops there and the reader is dropped.
      r.leave();
      return true;
    }
    case ValueType::kMap: {
      // An entry needs at least two bytes, one for the key and one for the value. The count is
      // widened first because doubling 0x80000000 in 32 bits would wrap to 0 and pass the check.
      if (!r.check_fits(std::uint64_t{v.count} * 2, 1) || !r.enter()) return false;
      out = Json::object();
      for (std::uint32_t i = 0; i < v.count; ++i) {
        Value key;
        if (!r.next(key)) return false;
        if (key.type != ValueType::kStr) return r.fail_type(key, "a string key");
        std::string name;
        if (!read_text(r, key, name)) return false;
        Value item;
        Json element;
        if (!r.next(item) || !read_json(r, item, element)) return false;
        // When a key occurs twice the later value replaces the earlier one, so the object may end
        // up with fewer entries than the map header announced.
        out[name] = std::move(element);
      }
      r.leave();
      return true;
    }
    // Both types leave the switch and share the type failure below it.
    case ValueType::kBin:
    case ValueType::kExt:
      break;
  }
  return r.fail_type(v, "any valid JSON value");
}

bool read_content_type(CompactReader& r, const Value& v, PlaintextPayload& p) {
  std::uint8_t code = 0;
  // Reading into a byte first means that an integer above 255 fails here and never reaches the
  // conversion.
  if (!read_u8(r, v, code)) return false;
  p.content_type = content_type_from_code(code);
  return true;
}

// Positions must match the writes in encode_plaintext_payload. Only the last field, sender_kind,
// may be left out by that encoder, so a seven-element array has to remain readable.
constexpr RecordSpec<PlaintextPayload, 8> kPayloadSpec{
    "struct PlaintextPayload",
    {{
        {"content_type", kReq, read_content_type},
        {"body", kReq,
         [](CompactReader& r, const Value& v, PlaintextPayload& p) { return read_byte_string(r, v, p.body); }},
        {"group_id", kOpt,
         [](CompactReader& r, const Value& v, PlaintextPayload& p) {
           return read_opt_fixed_bytes(r, v, p.group_id, BinRule::kAtLeast, kExpectKey32);
         }},
        {"mentions", kReq,
         [](CompactReader& r, const Value& v, PlaintextPayload& p) {
           // The lambda reads one identifier per element, with 32 bytes as the minimum for a bin.
           // The encoder writes a payload without mentions as an empty array, not as nil.
           return read_list(r, v, p.mentions, [](CompactReader& rr, const Value& e, std::array<std::uint8_t, 32>& id) {
             return read_fixed_bytes(rr, e, id, BinRule::kAtLeast, kExpectKey32);
           });
         }},
        {"reply_to", kOpt,
         [](CompactReader& r, const Value& v, PlaintextPayload& p) {
           return read_opt_fixed_bytes(r, v, p.reply_to, BinRule::kAtLeast, kExpectMessageId);
         }},
        {"forwarded_from", kOpt,
         [](CompactReader& r, const Value& v, PlaintextPayload& p) { return read_opt_text(r, v, p.forwarded_from); }},
        {"metadata", kOpt,
         [](CompactReader& r, const Value& v, PlaintextPayload& p) {
           // Nil means that there is no metadata. Metadata holding a JSON null is also written as
           // nil, so it decodes to an absent value.
           if (v.type == ValueType::kNil) {
             p.metadata.reset();
             return true;
           }
           Json value;
           if (!read_json(r, v, value)) return false;
           p.metadata = std::move(value);
           return true;
         }},
        {"sender_kind", Presence::kDefaulted,
         [](CompactReader& r, const Value& v, PlaintextPayload& p) {
           if (v.type == ValueType::kNil) {
             p.sender_kind.reset();
             return true;
           }
           std::size_t index = 0;
           // `index` is the position of the name within kSenderKindNames, which makes the cast
           // below valid.
           if (!read_unit_enum(r, v, kSenderKindNames, "enum SenderKind", index)) return false;
           p.sender_kind = static_cast<SenderKind>(index);
           return true;
         }},
    }}};

}  // namespace

std::string_view sender_kind_name(SenderKind kind) { return kSenderKindNames[static_cast<std::size_t>(kind)]; }

base::Expected<std::vector<std::uint8_t>, EncodeError> encode_plaintext_payload(const PlaintextPayload& p) {
  try {
    std::vector<std::uint8_t> out;
    // Each body byte takes at most two bytes as an array element; the 64 is room for the other
    // fields, and the vector grows if they need more.
    out.reserve(2 * p.body.size() + 64);
    CompactWriter w(out);
    // The count must agree with the last write below: eight when sender_kind is present, otherwise
    // seven. Since that field is last, omitting it shifts no other position, whereas the other
    // optionals must be written as nil.
    w.array_header(p.sender_kind ? 8 : 7);
    w.uint(content_type_code(p.content_type));
    w.bytes_as_array(p.body);
    if (p.group_id) w.bytes_as_array(*p.group_id); else w.nil();
    w.array_header(p.mentions.size());
    for (const auto& id : p.mentions) w.bytes_as_array(id);
    if (p.reply_to) w.bytes_as_array(*p.reply_to); else w.nil();
    if (p.forwarded_from) w.str(*p.forwarded_from); else w.nil();
    if (p.metadata) {
      // Appends to the same vector that `w` writes to, continuing right after forwarded_from; `w`
      // then carries on behind the metadata.
      MetadataWriter(out).write(*p.metadata);
    } else {
      w.nil();
    }
    if (p.sender_kind) w.str(sender_kind_name(*p.sender_kind));
    return out;
  } catch (const std::bad_alloc&) {
    return base::unexpected(EncodeError{"out of memory while encoding a payload"});
  }
}

// Reads one record from the start of `bytes` and does not check whether anything follows it. A
// partly filled payload is never returned, since a failure in any field yields only the error.
base::Expected<PlaintextPayload, DecodeError> decode_plaintext_payload(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  Value head;
  PlaintextPayload out;
  if (!r.next(head) || !read_record(r, head, kPayloadSpec, out)) return base::unexpected(r.take_error());
  return out;
}

}  // namespace tavrel::protocol
