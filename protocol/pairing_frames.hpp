#pragma once
// Payload of the PairingRegister, PairingLookup and PairingResult frames, and the device record
// that it (and the invite fragment) carries. Plain values; the write_/read_ functions apply the
// compact-form rules. A PairingFrame is always written with all 9 elements (0x99), a
// PairingDeviceInfo with 4 (0x94). Codes travel as given: never trimmed or case-folded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/compact_reader.hpp"
#include "protocol/compact_writer.hpp"
#include "protocol/ids.hpp"

namespace tavrel::protocol {

using PairingCode = std::string;  // written as a bare str; read from str or bin holding UTF-8

struct PairingDeviceInfo {
  std::string device_id;
  PublicKey pubkey{};
  std::optional<std::string> device_name;
  bool is_primary = false;
  bool operator==(const PairingDeviceInfo&) const = default;
};

struct PairingFrame {
  PairingCode pairing_code;
  std::optional<MailboxId> mailbox_id;       // bin: exactly 32 bytes
  std::optional<PublicKey> pubkey;           // bin: exactly 32 bytes
  std::optional<PublicKey> eph_pubkey;       // bin: exactly 32 bytes
  std::optional<std::vector<std::uint8_t>> eph_signature;  // any length; the pairing checks it
  std::optional<std::uint64_t> timestamp;
  std::optional<PublicKey> chain_pubkey;     // bin: exactly 32 bytes
  std::optional<std::string> device_chain_id;
  std::optional<std::vector<PairingDeviceInfo>> device_list;
  bool operator==(const PairingFrame&) const = default;
};

void write_pairing_frame(CompactWriter& w, const PairingFrame& f);
void write_pairing_device_info(CompactWriter& w, const PairingDeviceInfo& d);

bool read_pairing_code(CompactReader& r, const Value& v, PairingCode& out);
bool read_pairing_frame(CompactReader& r, const Value& head, PairingFrame& out);
bool read_pairing_device_info(CompactReader& r, const Value& head, PairingDeviceInfo& out);

}  // namespace tavrel::protocol
