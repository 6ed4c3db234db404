// Writes the seed inputs of relay_frame_handler_fuzz: one frame of every kind made by the encoder,
// plus the variants that lead the handler down its other branches (a Failed receipt, a rate-limit
// error, a pairing answer that verifies, a Pong reporting a degraded cluster). Keys, signatures and
// times are fixed, so the output is the same on every run:
//   relay_frame_seeds fuzz/corpus/relay_frame_handler_fuzz
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "protocol/frame.hpp"

namespace {

using namespace tavrel;

// The time of the fuzz target's manual clock, so a pairing answer is fresh there.
constexpr std::uint64_t kNow = 1'780'000'000;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out{};
  out.fill(value);
  return out;
}

protocol::TurnCredentials turn() {
  return protocol::TurnCredentials{"1780086400:agent", "c3VwZXJzZWNyZXQ=", 86400, {"turn:turn.example:3478"}};
}

protocol::Envelope envelope(std::uint8_t tag) {
  protocol::Envelope e;
  e.protocol_version = 3;
  e.message_id = filled<16>(tag);
  e.sender_mailbox_id = filled<32>(0x5a);
  e.recipient_mailbox_id = filled<32>(0xa5);
  e.created_at = kNow;
  e.ttl_ms = 86'400'000;
  e.nonce = filled<24>(0x07);
  e.ciphertext.assign(96, 0xc3);
  e.signature = filled<64>(0x99);
  e.epoch = 1;
  e.message_index = 0;
  return e;
}

// A responder's answer to the code "K7M-2QX-9TB" that passes every check: its binding signature
// over its own ephemeral key and mailbox, made with a fixed identity.
protocol::PairingFrame verified_answer() {
  const auto seed = filled<32>(0x42);
  const agent::SigningKey key(seed);
  const auto pub = key.public_key();
  const auto mailbox = agent::mailbox_id_from_pubkey(pub);
  std::array<std::uint8_t, 32> eph_secret = filled<32>(0x24);
  protocol::PublicKey eph_pub{};
  crypto_scalarmult_base(eph_pub.data(), eph_secret.data());
  const auto signature = agent::sign_ephemeral_binding(key, eph_pub, mailbox, kNow);
  protocol::PairingFrame f;
  f.pairing_code = "K7M-2QX-9TB";
  f.mailbox_id = mailbox;
  f.pubkey = pub;
  f.eph_pubkey = eph_pub;
  f.eph_signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  f.timestamp = kNow;
  f.chain_pubkey = pub;
  f.device_chain_id = "chain-1";
  f.device_list = std::vector<protocol::PairingDeviceInfo>{{"device-1", pub, std::string("laptop"), true}};
  return f;
}

std::vector<std::pair<std::string, protocol::Frame>> seeds() {
  std::vector<std::pair<std::string, protocol::Frame>> out;

  protocol::AuthFrame auth;
  auth.mailbox_id = filled<32>(0x11);
  auth.auth_token = "token-1";
  auth.supported_protocol_versions = {2, 3};
  out.emplace_back("auth", protocol::Frame::auth(auth));

  protocol::AuthResultFrame result;
  result.auth_token = "token-2";
  result.negotiated_protocol_version = 3;
  result.turn_credentials = turn();
  result.edge_node_id = "edge-1";
  result.rotated_auth_token = "token-3";
  out.emplace_back("auth_result", protocol::Frame::auth_result(result));

  out.emplace_back("send", protocol::Frame::send(envelope(0x01)));
  protocol::Envelope intro = envelope(0x02);
  intro.sender_intro = protocol::SenderIntro{filled<32>(0x31), filled<32>(0x32)};
  intro.sender_device_id = "device-9";
  intro.idempotency_key = "idem-1";
  out.emplace_back("deliver", protocol::Frame::deliver(intro));

  out.emplace_back("receipt_delivered", protocol::Frame::receipt({protocol::ReceiptType::Delivered,
                                                                  {filled<16>(0x01), filled<16>(0x02)}, kNow}));
  out.emplace_back("receipt_failed", protocol::Frame::receipt({protocol::ReceiptType::Failed, {filled<16>(0x03)}, kNow}));

  protocol::ErrorFrame not_found;
  not_found.code = 3002;
  not_found.message = "code_not_found";
  out.emplace_back("error_not_found", protocol::Frame::error(not_found));
  protocol::ErrorFrame limited;
  limited.code = 4029;
  limited.message = "rate_limited";
  limited.related_message_id = filled<16>(0x04);
  limited.server_timestamp = kNow;
  limited.scope = protocol::RateLimitScope::SendPair;
  limited.retry_after_ms = 1500;
  out.emplace_back("error_rate_limited", protocol::Frame::error(limited));

  protocol::PairingFrame lookup;
  lookup.pairing_code = "K7M-2QX-9TB";
  out.emplace_back("pairing_lookup", protocol::Frame::pairing_lookup(lookup));
  out.emplace_back("pairing_register", protocol::Frame::pairing_register(verified_answer()));
  out.emplace_back("pairing_result", protocol::Frame::pairing_result(verified_answer()));
  out.emplace_back("pairing_result_bare", protocol::Frame::pairing_result(lookup));

  out.emplace_back("ping", protocol::Frame::ping({kNow}));
  out.emplace_back("pong", protocol::Frame::pong({kNow, turn(), true}));
  out.emplace_back("unknown", protocol::Frame::unknown({0, {0x01, 0x02, 0x03}}));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: relay_frame_seeds <output folder>\n", stderr);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::filesystem::path dir(argv[1]);
  std::filesystem::create_directories(dir);
  for (const auto& [name, frame] : seeds()) {
    auto bytes = protocol::encode_frame(frame);
    if (!bytes) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), bytes.error().message.c_str());
      return 1;
    }
    // Every seed must come back as the frame it was made from, or it would seed nothing.
    auto back = protocol::decode_frame(*bytes);
    if (!back || !(*back == frame)) {
      std::fprintf(stderr, "%s: does not decode to itself\n", name.c_str());
      return 1;
    }
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      std::fprintf(stderr, "%s: write failed\n", name.c_str());
      return 1;
    }
  }
  return 0;
}
