#pragma once
// One SCTP association over DTLS, on usrsctp in AF_CONN mode: packets received from DTLS go in,
// packets to encrypt, delivered messages and association events come out.
//
// usrsctp is one process-wide stack without threads of its own. Every call into it is made under
// one process-wide mutex. Its callbacks (a packet to send, a message or notification received, send
// buffer space freed) run inside those calls and only append to the owning association's inbox,
// found through the numeric id registered as the AF_CONN address; a callback for an association
// already gone finds nothing and drops. The owner drains its inbox on its own thread after the
// call has returned, so nothing re-enters the mutex and no DTLS session is touched from elsewhere.
// An SctpAssociation itself is not thread-safe: one owner drives it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/expected.hpp"

struct socket;

namespace tavrel::agent::p2p::rtc {

inline constexpr std::uint16_t kSctpLocalPort = 5000;
// With the 37 bytes of a DTLS record around it a packet of 1,160 bytes still fits a 1,200-byte
// datagram. usrsctp lets an AF_CONN packet reach its path MTU plus the 12-byte common header, so
// the MTU it is given is that much smaller.
inline constexpr std::size_t kSctpMaxPacket = 1160;
inline constexpr std::uint32_t kSctpPathMtu = kSctpMaxPacket - 12;
inline constexpr int kSctpSocketBuffer = 1 << 20;
// Bytes of received messages an association holds while it joins their pieces (and keeps later
// messages of a stream behind one not yet complete); a peer that makes it hold more is cut off.
inline constexpr std::size_t kSctpMaxHeldBytes = 4u * kSctpSocketBuffer;

enum class SctpEventKind : std::uint8_t {
  kConnected,    // the association is up
  kMessage,      // a whole message on a stream; one over a=max-message-size is dropped
  kStreamReset,  // the peer reset its outgoing side of a stream
  kClosed,       // the association ended (shutdown, abort, lost)
};

struct SctpEvent {
  SctpEventKind kind = SctpEventKind::kConnected;
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  std::vector<std::uint8_t> data;
};

enum class SctpSendOutcome : std::uint8_t { kSent, kWouldBlock };

class SctpAssociation {
  struct MadeByCreate {
    explicit MadeByCreate() = default;
  };

 public:
  explicit SctpAssociation(MadeByCreate);
  // Creates the socket with its options. Errors: usrsctp refused the socket or an option.
  static base::Expected<std::unique_ptr<SctpAssociation>, std::string> create();
  ~SctpAssociation();
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  // Binds local port 5000 and starts the association towards `remote_port` (both sides do so; the
  // INITs cross).
  base::Expected<void, std::string> connect(std::uint16_t remote_port);
  // One SCTP packet decrypted from DTLS.
  void handle_packet(std::span<const std::uint8_t> packet);
  // Gives usrsctp the real time elapsed since the last call, from any association (process-wide).
  static void handle_timers();

  // One whole message. kWouldBlock: usrsctp's send buffer cannot take it now.
  base::Expected<SctpSendOutcome, std::string> send(std::uint16_t stream, std::uint32_t ppid,
                                                    std::span<const std::uint8_t> message);
  // Resets our outgoing side of `stream` (closing a data channel).
  base::Expected<void, std::string> reset_stream(std::uint16_t stream);
  // Bytes handed to usrsctp and not yet acknowledged by the peer.
  std::size_t buffered_amount();
  bool connected() const { return connected_; }
  bool closed() const { return closed_; }

  std::optional<std::vector<std::uint8_t>> poll_transmit();
  std::optional<SctpEvent> poll_event();

  struct Inbox;

 private:
  std::unique_ptr<Inbox> inbox_;
  // Taken from the inbox, handed out one by one; the owner's thread only.
  std::deque<std::vector<std::uint8_t>> transmits_;
  std::deque<SctpEvent> events_;
  struct socket* socket_ = nullptr;
  std::uintptr_t id_ = 0;
  bool connected_ = false;
  bool closed_ = false;
};

}  // namespace tavrel::agent::p2p::rtc
