#pragma once
// The relay frame: one per binary WebSocket message, a MessagePack map of one entry whose key is the
// kind's name and whose value is the kind's record in the compact form (for Send and Deliver, the
// envelope itself). Frame is a plain value: queues may hold it unencoded and read its kind.
//
// encode_frame and decode_frame are pure and thread-safe. A decoded Frame owns all its data.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "protocol/auth_frames.hpp"
#include "protocol/envelope.hpp"
#include "protocol/errors.hpp"
#include "protocol/pairing_frames.hpp"
#include "protocol/receipt_frames.hpp"

namespace tavrel::protocol {

// The index is the kind's position, which decoders also accept as the key.
enum class FrameKind : std::uint8_t {
  Auth, AuthResult, Send, Deliver, Receipt, Error, PairingRegister, PairingLookup, PairingResult, Ping, Pong, Unknown,
};
inline constexpr std::size_t kFrameKindCount = 12;
std::string_view frame_kind_name(FrameKind kind);

// A kind of its own, decoded only from the key "Unknown" (or 11); frame_type has no meaning here.
struct UnknownFrame {
  std::uint8_t frame_type = 0;
  std::vector<std::uint8_t> payload;
  bool operator==(const UnknownFrame&) const = default;
};

using FramePayload = std::variant<AuthFrame, AuthResultFrame, Envelope, ReceiptFrame, ErrorFrame, PairingFrame,
                                  PingFrame, PongFrame, UnknownFrame>;

class Frame {
 public:
  static Frame auth(AuthFrame f) { return Frame(FrameKind::Auth, std::move(f)); }
  static Frame auth_result(AuthResultFrame f) { return Frame(FrameKind::AuthResult, std::move(f)); }
  static Frame send(Envelope e) { return Frame(FrameKind::Send, std::move(e)); }
  static Frame deliver(Envelope e) { return Frame(FrameKind::Deliver, std::move(e)); }
  static Frame receipt(ReceiptFrame f) { return Frame(FrameKind::Receipt, std::move(f)); }
  static Frame error(ErrorFrame f) { return Frame(FrameKind::Error, std::move(f)); }
  static Frame pairing_register(PairingFrame f) { return Frame(FrameKind::PairingRegister, std::move(f)); }
  static Frame pairing_lookup(PairingFrame f) { return Frame(FrameKind::PairingLookup, std::move(f)); }
  static Frame pairing_result(PairingFrame f) { return Frame(FrameKind::PairingResult, std::move(f)); }
  static Frame ping(PingFrame f) { return Frame(FrameKind::Ping, std::move(f)); }
  static Frame pong(PongFrame f) { return Frame(FrameKind::Pong, std::move(f)); }
  static Frame unknown(UnknownFrame f) { return Frame(FrameKind::Unknown, std::move(f)); }

  FrameKind kind() const { return kind_; }
  const FramePayload& payload() const { return payload_; }
  // The payload as T, or nullptr when the kind carries another record.
  template <class T>
  const T* get_if() const { return std::get_if<T>(&payload_); }
  // The same, for taking the payload out of a frame that is done with (a delivery's ciphertext is
  // moved on, not copied).
  template <class T>
  T* get_if() { return std::get_if<T>(&payload_); }

  bool operator==(const Frame&) const = default;

 private:
  Frame(FrameKind kind, FramePayload payload) : kind_(kind), payload_(std::move(payload)) {}
  FrameKind kind_;
  FramePayload payload_;
};

// The frame's bytes: 0x81, the kind's name as a fixstr, then the record. Fails only when the output
// buffer cannot grow.
base::Expected<std::vector<std::uint8_t>, EncodeError> encode_frame(const Frame& frame);

// Reads one frame from the start of `bytes`; trailing bytes are ignored. The outer map is free of
// the nesting budget of 1,024; everything below it spends budget.
base::Expected<Frame, DecodeError> decode_frame(std::span<const std::uint8_t> bytes);

}  // namespace tavrel::protocol
