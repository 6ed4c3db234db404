/*
 * Reads and writes the pairing record and the device records nested in it. Both are positional
 * arrays, so the field tables used for reading and the write functions must list the same fields
 * in the same order. An absent optional is written as nil to hold its place. Reading goes from
 * read_pairing_frame through the field table to the per-field readers, and the device list leads
 * back into read_pairing_device_info for each element.
 */
#include "protocol/pairing_frames.hpp"

#include "base/decode_error.hpp"
#include "protocol/compact_fields.hpp"
#include "protocol/record_reader.hpp"

namespace tavrel::protocol {

namespace {

// The pairing keys are checked against BLAKE2b and signatures as whole 32-byte values, so a longer
// bin is refused here rather than silently cut.
bool read_pairing_key(CompactReader& r, const Value& v, std::optional<PublicKey>& out) {
  return read_opt_fixed_bytes(r, v, out, BinRule::kExact, kExpectKey32);
}

// Field order must match write_pairing_device_info, which writes the same four values.
constexpr RecordSpec<PairingDeviceInfo, 4> kDeviceSpec{
    "struct PairingDeviceInfo",
    {{
        {"device_id", kReq,
         [](CompactReader& r, const Value& v, PairingDeviceInfo& d) { return read_text(r, v, d.device_id); }},
        {"pubkey", kReq,
         [](CompactReader& r, const Value& v, PairingDeviceInfo& d) {
           // kAtLeast makes 32 bytes a minimum for a bin, whereas the keys of the pairing frame
           // itself go through read_pairing_key and must match exactly.
           return read_fixed_bytes(r, v, d.pubkey, BinRule::kAtLeast, kExpectKey32);
         }},
        {"device_name", kOpt,
         [](CompactReader& r, const Value& v, PairingDeviceInfo& d) { return read_opt_text(r, v, d.device_name); }},
        {"is_primary", kReq,
         [](CompactReader& r, const Value& v, PairingDeviceInfo& d) { return read_bool(r, v, d.is_primary); }},
    }}};

// Field order must match the nine values of write_pairing_frame. A new field has to be added in
// both places, along with the count in the array header.
constexpr RecordSpec<PairingFrame, 9> kPairingSpec{
    "struct PairingFrame",
    {{
        {"pairing_code", kReq,
         [](CompactReader& r, const Value& v, PairingFrame& f) { return read_pairing_code(r, v, f.pairing_code); }},
        {"mailbox_id", kOpt, [](CompactReader& r, const Value& v, PairingFrame& f) { return read_pairing_key(r, v, f.mailbox_id); }},
        {"pubkey", kOpt, [](CompactReader& r, const Value& v, PairingFrame& f) { return read_pairing_key(r, v, f.pubkey); }},
        {"eph_pubkey", kOpt,
         [](CompactReader& r, const Value& v, PairingFrame& f) { return read_pairing_key(r, v, f.eph_pubkey); }},
        {"eph_signature", kOpt,
         [](CompactReader& r, const Value& v, PairingFrame& f) { return read_opt_byte_string(r, v, f.eph_signature); }},
        {"timestamp", kOpt, [](CompactReader& r, const Value& v, PairingFrame& f) { return read_opt_u64(r, v, f.timestamp); }},
        {"chain_pubkey", kDef,
         [](CompactReader& r, const Value& v, PairingFrame& f) { return read_pairing_key(r, v, f.chain_pubkey); }},
        {"device_chain_id", kDef,
         [](CompactReader& r, const Value& v, PairingFrame& f) { return read_opt_text(r, v, f.device_chain_id); }},
        {"device_list", kDef,
         [](CompactReader& r, const Value& v, PairingFrame& f) {
           // Nil and an empty array stay distinct: nil clears the list, while an empty array
           // yields a list that is present with no devices. The writer keeps the same distinction.
           if (v.type == ValueType::kNil) {
             f.device_list.reset();
             return true;
           }
           // Filled separately so that a failure in a later device leaves no partial list in the
           // frame.
           std::vector<PairingDeviceInfo> devices;
           if (!read_list(r, v, devices, read_pairing_device_info)) return false;
           f.device_list = std::move(devices);
           return true;
         }},
    }}};

// Writes nil rather than nothing, because skipping a key would shift each later field by one
// position.
void write_opt_key(CompactWriter& w, const std::optional<PublicKey>& key) {
  if (key) w.bytes_as_array(*key); else w.nil();
}

}  // namespace

bool read_pairing_code(CompactReader& r, const Value& v, PairingCode& out) {
  // Checked ahead of read_text so that a wrong type is reported as a pairing code and not as a
  // plain text. Both str and bin go on to read_text.
  if (v.type != ValueType::kStr && v.type != ValueType::kBin) return r.fail_type(v, "tuple struct PairingCode");
  return read_text(r, v, out);
}

void write_pairing_device_info(CompactWriter& w, const PairingDeviceInfo& d) {
  w.array_header(4);
  w.str(d.device_id);
  w.bytes_as_array(d.pubkey);
  if (d.device_name) w.str(*d.device_name); else w.nil();
  w.boolean(d.is_primary);
}

void write_pairing_frame(CompactWriter& w, const PairingFrame& f) {
  // The header promises nine elements before any is written, so each branch below must emit
  // exactly one value, nil included. A device list counts as one value, however many devices it
  // holds.
  w.array_header(9);
  w.str(f.pairing_code);
  write_opt_key(w, f.mailbox_id);
  write_opt_key(w, f.pubkey);
  write_opt_key(w, f.eph_pubkey);
  // Unlike the keys, this is a byte vector of variable length, so it is written without a size
  // check.
  if (f.eph_signature) w.bytes_as_array(*f.eph_signature); else w.nil();
  if (f.timestamp) w.uint(*f.timestamp); else w.nil();
  write_opt_key(w, f.chain_pubkey);
  if (f.device_chain_id) w.str(*f.device_chain_id); else w.nil();
  if (f.device_list) {
    w.array_header(f.device_list->size());
    for (const auto& device : *f.device_list) write_pairing_device_info(w, device);
  } else {
    w.nil();
  }
}

// `head` is the record's opening value, which the caller has already taken from the reader;
// frame.cpp does so in read_value.
bool read_pairing_frame(CompactReader& r, const Value& head, PairingFrame& out) {
  return read_record(r, head, kPairingSpec, out);
}
bool read_pairing_device_info(CompactReader& r, const Value& head, PairingDeviceInfo& out) {
  return read_record(r, head, kDeviceSpec, out);
}

}  // namespace tavrel::protocol
