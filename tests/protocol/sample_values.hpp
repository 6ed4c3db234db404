/*
 * Builds one envelope and a list of frames from fixed field values, with no clock or random
 * source, so that two calls give equal values. sample_envelope turns its optional fields on bit by
 * bit, which lets a caller try every combination of present and absent. sample_frames uses it for
 * a send frame with none of them and a deliver frame with all five, and adds frames of the other
 * kinds with values at the edges of their ranges.
 */
#pragma once
// Populated values of every record, used as inputs for round trips. Expected bytes are never made
// from these with our writer; round-trip tests only compare values with values.

#include "protocol/frame.hpp"

namespace tavrel::protocol::test {

// Bits 0 to 4 of the mask each switch on one optional field, and higher bits have no effect. For
// example 0x12 is 2 + 16, which sets sender_device_id and sender_intro and leaves the other three
// absent.
inline Envelope sample_envelope(unsigned optional_mask = 0x1f) {
  Envelope e;
  e.protocol_version = 3;
  for (std::size_t i = 0; i < 16; ++i) e.message_id[i] = static_cast<std::uint8_t>(0xf0 + i);
  for (std::size_t i = 0; i < 32; ++i) e.sender_mailbox_id[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < 32; ++i) e.recipient_mailbox_id[i] = static_cast<std::uint8_t>(255 - i);
  e.created_at = 1'700'000'123;
  e.ttl_ms = 86'400'000;
  e.nonce.fill(0x80);
  e.ciphertext = {0x00, 0x7f, 0x80, 0xff, 0x10};
  // The products pass 255 from i = 52 on (260 becomes 4), but as 5 is odd the 64 bytes still all
  // differ, so a moved byte shows in a comparison.
  for (std::size_t i = 0; i < 64; ++i) e.signature[i] = static_cast<std::uint8_t>(i * 5);
  // The last two bytes are one UTF-8 character, so the key has 7 bytes but 6 characters.
  if (optional_mask & 1) e.idempotency_key = "idem-\xc3\xa9";
  if (optional_mask & 2) e.sender_device_id = "device-1";
  // Present with the value zero, which a round trip must keep apart from absent.
  if (optional_mask & 4) e.epoch = 0;
  // Needs more than 32 bits, so a narrowed index would come back as 0.
  if (optional_mask & 8) e.message_index = 1ULL << 40;
  if (optional_mask & 16) {
    e.sender_intro = SenderIntro{};
    e.sender_intro->ed25519_pubkey.fill(0x11);
    e.sender_intro->x25519_pub.fill(0xee);
  }
  return e;
}

inline std::vector<Frame> sample_frames() {
  std::vector<Frame> out;
  AuthFrame auth;
  auth.mailbox_id.fill(0xab);
  // emplace() makes the optional hold a value and returns a reference to it, which fill then
  // writes.
  auth.pubkey.emplace().fill(0x01);
  auth.signature.emplace().fill(0xfe);
  auth.timestamp = 1'700'000'000;
  auth.supported_protocol_versions = {2, 3};
  out.push_back(Frame::auth(auth));
  AuthFrame token;
  token.mailbox_id.fill(0x01);
  token.auth_token = "token";
  token.supported_protocol_versions = {};
  out.push_back(Frame::auth(token));

  AuthResultFrame result;
  result.status = AuthStatus::Failed;
  result.auth_token = "t";
  result.negotiated_protocol_version = 255;
  // The number is the largest that 32 unsigned bits hold.
  result.turn_credentials = TurnCredentials{"user", "secret", 4'294'967'295u, {"turn:a", "turns:b"}};
  result.upgrade_info = UpgradeInfo{"0.2.0", "0.1.0", "https://example.test/d", "https://example.test/n"};
  result.edge_node_id = "edge-7";
  result.rotated_auth_token = "rot";
  out.push_back(Frame::auth_result(result));

  out.push_back(Frame::send(sample_envelope(0)));
  out.push_back(Frame::deliver(sample_envelope(0x1f)));

  ReceiptFrame receipt;
  receipt.receipt_type = ReceiptType::Failed;
  // Only the second id is filled below, so the two differ and a change of their order is noticed.
  receipt.message_ids.resize(2);
  receipt.message_ids[1].fill(0x99);
  receipt.timestamp = ~0ULL;
  out.push_back(Frame::receipt(receipt));

  ErrorFrame error;
  error.code = 65535;
  error.message = "rate limited";
  error.related_message_id.emplace().fill(0x42);
  error.server_timestamp = 1;
  error.scope = RateLimitScope::DisplacementMailbox;
  error.retry_after_ms = 1500;
  out.push_back(Frame::error(error));

  PairingFrame pairing;
  pairing.pairing_code = "k3m-q9xz";
  pairing.mailbox_id.emplace().fill(0x10);
  pairing.pubkey.emplace().fill(0x20);
  pairing.eph_pubkey.emplace().fill(0xa0);
  pairing.eph_signature = std::vector<std::uint8_t>(64, 0xc5);
  pairing.timestamp = 77;
  pairing.chain_pubkey.emplace().fill(0x20);
  pairing.device_chain_id = "chain";
  pairing.device_list = std::vector<PairingDeviceInfo>{{"dev", PublicKey{}, "laptop", true}, {"", PublicKey{}, {}, false}};
  out.push_back(Frame::pairing_register(pairing));
  PairingFrame lookup;
  lookup.pairing_code = "ABCDEFGHJ";
  out.push_back(Frame::pairing_lookup(lookup));
  out.push_back(Frame::pairing_result(pairing));

  out.push_back(Frame::ping({0}));
  PongFrame pong;
  pong.timestamp = 300;
  pong.turn_credentials = TurnCredentials{"u", "c", 60, {}};
  pong.cluster_degraded = true;
  out.push_back(Frame::pong(pong));
  // A payload of 300 bytes has a length that does not fit in one byte.
  out.push_back(Frame::unknown({255, std::vector<std::uint8_t>(300, 0x90)}));
  return out;
}

}  // namespace tavrel::protocol::test
