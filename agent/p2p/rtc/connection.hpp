#pragma once
// One WebRTC peer connection carrying data channels: ICE (host candidates), DTLS 1.2 with the
// signalled fingerprint checked, SCTP and DCEP. It does no I/O of its own: received datagrams and
// timeouts go in; datagrams to transmit, events and the next deadline come out. Which datagrams it
// takes is its own decision (accepts), so that one socket can serve many connections.
// Not thread-safe: one owner (the P2P loop's thread) drives it. DTLS's retransmission timer and
// usrsctp's timers run on the real steady clock; ICE runs on the instants given.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/p2p/rtc/dcep.hpp"
#include "agent/p2p/rtc/dtls.hpp"
#include "agent/p2p/rtc/ice.hpp"
#include "agent/p2p/rtc/sctp.hpp"
#include "agent/p2p/rtc/sdp.hpp"
#include "base/expected.hpp"
#include "base/random.hpp"
#include "base/time.hpp"

namespace tavrel::agent::p2p::rtc {

// How often usrsctp's timers are served while an association exists.
inline constexpr std::chrono::milliseconds kSctpTimerTick{20};

struct ConnectionEvent {
  enum class Kind : std::uint8_t { kIceStateChanged, kChannelOpened, kChannelMessage, kChannelClosed, kFailed };
  Kind kind = Kind::kIceStateChanged;
  IceConnectionState ice_state = IceConnectionState::kNew;  // kIceStateChanged
  std::uint16_t channel_id = 0;                             // channel events
  std::string label;                                        // kChannelOpened
  std::vector<std::uint8_t> data;                           // kChannelMessage
  bool binary = true;                                       // kChannelMessage
  std::string reason;                                       // kFailed
};

// The text held for candidates that come before a description: room for kMaxRemoteCandidates of
// a real size (an mDNS name or IPv6 address with a long foundation is under 200 bytes).
inline constexpr std::size_t kMaxEarlyCandidateBytes = kMaxRemoteCandidates * 256;

struct ConnectionOptions {
  // Our host candidates, each with the socket's port. None in the daemon: such a connection
  // never leaves "checking".
  std::vector<Endpoint> local_candidates;
  // Null: the process's certificate. A test may pass its own.
  std::shared_ptr<const DtlsCertificate> certificate;
};

// The offer this side made, kept until the answer comes.
struct PendingOffer {
  SessionDescription offer;
};

class Connection {
  struct MadeByCreate {
    explicit MadeByCreate() = default;
  };

 public:
  // Errors: the process certificate could not be made.
  static base::Expected<std::unique_ptr<Connection>, std::string> create(
      base::SteadyTime now, ConnectionOptions options = {}, base::RandomSource random = base::random_bytes);
  Connection(MadeByCreate, base::SteadyTime now, ConnectionOptions options,
             std::shared_ptr<const DtlsCertificate> certificate, base::RandomSource random);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A channel announced once SCTP is up; its id comes with the opened event.
  void add_data_channel(std::string label);
  // Our offer (setup actpass; we control ICE); nothing when this connection already has a
  // description.
  std::optional<PendingOffer> create_offer(base::SteadyTime now);
  // The answer to a remote offer (setup active, or passive to an active offer; mid taken from the
  // offer). Errors: a description already applied, DTLS could not be set up.
  base::Expected<SessionDescription, std::string> accept_offer(const SessionDescription& offer, base::SteadyTime now);
  // Errors: no offer of ours waits (or `pending` is another's), an answer with setup actpass or
  // none, DTLS could not be set up.
  base::Expected<void, std::string> accept_answer(const SessionDescription& answer, const PendingOffer& pending,
                                                  base::SteadyTime now);
  // Before a description has started ICE, candidates are held for it: at most kMaxRemoteCandidates
  // of them, kMaxEarlyCandidateBytes of text in all; later ones are dropped, with one warning.
  void add_remote_candidate(const Candidate& candidate, base::SteadyTime now);

  // Whether the datagram is this connection's: a STUN request to our ufrag, a response to our
  // transaction, or DTLS (first byte 20 to 63) from an address a check succeeded with.
  bool accepts(const Endpoint& source, std::span<const std::uint8_t> datagram) const;
  void handle_datagram(base::SteadyTime now, const Endpoint& source, const Endpoint& destination,
                       std::span<const std::uint8_t> datagram);
  void handle_timeout(base::SteadyTime now);

  std::optional<Transmit> poll_transmit();
  std::optional<ConnectionEvent> poll_event();
  std::optional<base::SteadyTime> next_deadline() const;

  bool channel_open(std::uint16_t id) const;
  // One binary message (an empty one too). kBufferFull: the 131,072-byte limit. Errors: the
  // channel is not open, SCTP refused it.
  base::Expected<ChannelSendOutcome, std::string> send(std::uint16_t id, std::span<const std::uint8_t> message);
  void close_channel(std::uint16_t id);
  // Sends DTLS close_notify and stops ICE; the peer's channels close.
  void disconnect();

  std::optional<DtlsRole> dtls_role() const;
  bool failed() const { return failed_; }

 private:
  void start_ice(IceRole role, base::SteadyTime now);
  base::Expected<void, std::string> apply_remote(const SessionDescription& remote, DtlsRole role, base::SteadyTime now);
  SessionDescription local_description(SdpType type, DtlsSetup setup, std::string mid) const;
  void drive();
  bool drive_ice();
  bool drive_dtls();
  bool drive_sctp();
  void fail(std::string reason);
  void emit(ConnectionEvent event) { events_.push_back(std::move(event)); }

  ConnectionOptions options_;
  std::shared_ptr<const DtlsCertificate> certificate_;
  base::RandomSource random_;
  base::SteadyTime now_;
  std::uint64_t session_id_ = 0;
  std::optional<IceAgent> ice_;
  std::vector<Candidate> early_candidates_;  // remote candidates before the ICE agent exists
  std::size_t early_candidate_bytes_ = 0;    // their text
  std::size_t early_candidates_dropped_ = 0;
  std::unique_ptr<DtlsSession> dtls_;
  std::unique_ptr<SctpAssociation> sctp_;
  std::optional<DataChannels> channels_;
  std::uint16_t remote_sctp_port_ = kDefaultSctpPort;
  std::vector<std::string> channels_to_open_;
  // Where DTLS answers before ICE has selected a pair: the last source DTLS came from.
  std::optional<std::pair<Endpoint, Endpoint>> dtls_path_;
  bool failed_ = false;
  bool dtls_ended_ = false;
  std::deque<Transmit> transmits_;
  std::deque<ConnectionEvent> events_;
};

}  // namespace tavrel::agent::p2p::rtc
