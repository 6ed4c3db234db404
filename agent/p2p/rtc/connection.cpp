/*
 * Stacks ICE, DTLS, SCTP and data channels into one peer connection without doing I/O of its own.
 * A description from either side starts ICE and then DTLS. Once DTLS is connected the SCTP
 * association is made, and once that connects the waiting channel labels are opened. Calls that
 * feed a layer end in drive(), which moves output between the layers until nothing moves and
 * leaves datagrams and events in two queues. The owner should therefore empty poll_transmit and
 * poll_event after such a call and ask next_deadline again. Failure and the end of DTLS are kept
 * as separate flags, and neither is ever reset.
 */
#include "agent/p2p/rtc/connection.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace tavrel::agent::p2p::rtc {
namespace {

using base::unexpected;

constexpr std::string_view kConnectionTarget = "tavrel_agent::p2p::rtc::connection";

// What a held candidate costs beyond its fixed fields: the text a peer chose.
std::size_t candidate_text_size(const Candidate& candidate) {
  return candidate.foundation.size() + candidate.transport.size() + candidate.address.size() + candidate.type.size();
}

// RFC 7983: first bytes 20 to 63 are DTLS.
bool looks_like_dtls(std::span<const std::uint8_t> datagram) {
  // The empty test has to come first, since the first byte is read right after it. 20 and 63 pass,
  // 19 and 64 do not.
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

// Drive loops stop when nothing moves; this bounds them should two layers keep feeding each other.
constexpr int kMaxDriveRounds = 1000;

}  // namespace

base::Expected<std::unique_ptr<Connection>, std::string> Connection::create(base::SteadyTime now,
                                                                            ConnectionOptions options,
                                                                            base::RandomSource random) {
  // Copied out before options is moved into the constructor; a null one is replaced by the
  // certificate the process shares.
  auto certificate = options.certificate;
  if (!certificate) {
    auto process = DtlsCertificate::process_certificate();
    if (!process) return unexpected(process.error());
    certificate = *process;
  }
  // make_unique needs a public constructor. The private tag type keeps it from being called around
  // create(), so certificate_ is filled in by the time a Connection exists.
  return std::make_unique<Connection>(MadeByCreate{}, now, std::move(options), std::move(certificate),
                                      std::move(random));
}

Connection::Connection(MadeByCreate, base::SteadyTime now, ConnectionOptions options,
                       std::shared_ptr<const DtlsCertificate> certificate, base::RandomSource random)
    : options_(std::move(options)), certificate_(std::move(certificate)), random_(std::move(random)), now_(now) {
  std::array<std::uint8_t, 8> bytes{};
  random_(bytes);
  // The first byte ends up highest. Eight bytes of 0xFF give 2^64 - 1, which the shift below turns
  // into 2^63 - 1.
  for (const auto b : bytes) session_id_ = (session_id_ << 8) | b;
  session_id_ >>= 1;  // SDP session ids stay below 2^63
}

Connection::~Connection() = default;

// The list is read once, when SCTP reports that it is connected, so a label has to be added before
// then.
void Connection::add_data_channel(std::string label) { channels_to_open_.push_back(std::move(label)); }

// From here on ice_ is set, which the rest of the class reads as "a description exists". The local
// candidates go in at once because local_description lists them right afterwards.
void Connection::start_ice(IceRole role, base::SteadyTime now) {
  ice_.emplace(role, now, random_);
  for (const auto& local : options_.local_candidates) ice_->add_local_host_candidate(local);
}

// Needs ice_, which it dereferences unchecked; both callers run start_ice first.
SessionDescription Connection::local_description(SdpType type, DtlsSetup setup, std::string mid) const {
  SessionDescription d;
  d.type = type;
  d.session_id = session_id_;
  d.ice_ufrag = ice_->local_credentials().ufrag;
  d.ice_pwd = ice_->local_credentials().pwd;
  d.fingerprint = certificate_->fingerprint();
  d.setup = setup;
  d.mid = std::move(mid);
  d.candidates = ice_->local_candidates();
  return d;
}

std::optional<PendingOffer> Connection::create_offer(base::SteadyTime now) {
  if (ice_ || failed_) return std::nullopt;
  now_ = now;
  start_ice(IceRole::kControlling, now);
  return PendingOffer{local_description(SdpType::kOffer, DtlsSetup::kActpass, "0")};
}

base::Expected<SessionDescription, std::string> Connection::accept_offer(const SessionDescription& offer,
                                                                         base::SteadyTime now) {
  if (ice_) return unexpected(std::string("the connection already has a session description"));
  // The role is settled before ICE starts, so an offer with an unusable setup leaves the
  // connection as it was.
  const auto role = dtls_role_for_remote_setup(SdpType::kOffer, offer.setup);
  if (!role) return unexpected(role.error());
  now_ = now;
  start_ice(IceRole::kControlled, now);
  auto applied = apply_remote(offer, *role, now);
  if (!applied) return unexpected(applied.error());
  // The answer states our own role: as DTLS client we say active, as server passive. An active
  // offer thus gets a passive answer.
  return local_description(SdpType::kAnswer, *role == DtlsRole::kClient ? DtlsSetup::kActive : DtlsSetup::kPassive,
                           offer.mid);
}

base::Expected<void, std::string> Connection::accept_answer(const SessionDescription& answer,
                                                            const PendingOffer& pending, base::SteadyTime now) {
  // Refuses three cases: no offer was made, a remote description was already applied (a second
  // answer, or we were the answering side), or the pending offer carries another connection's
  // ufrag.
  if (!ice_ || dtls_ || pending.offer.ice_ufrag != ice_->local_credentials().ufrag) {
    return unexpected(std::string("no offer of this connection waits for an answer"));
  }
  const auto role = dtls_role_for_remote_setup(SdpType::kAnswer, answer.setup);
  if (!role) return unexpected(role.error());
  now_ = now;
  return apply_remote(answer, *role, now);
}

// Common end of both description paths; ice_ must already be running. The DTLS session is made
// first so that drive_ice finds it if ICE connects during the final drive().
base::Expected<void, std::string> Connection::apply_remote(const SessionDescription& remote, DtlsRole role,
                                                           base::SteadyTime now) {
  dtls_ = std::make_unique<DtlsSession>(role, certificate_, remote.fingerprint);
  // A session can be failed as soon as it is built; the caller then gets the reason as an error
  // before any remote candidate is used.
  if (dtls_->state() == DtlsState::kFailed) return unexpected(dtls_->failure());
  remote_sctp_port_ = remote.sctp_port;
  for (const auto& candidate : remote.candidates) ice_->add_remote_candidate(candidate, now);
  for (const auto& candidate : early_candidates_) ice_->add_remote_candidate(candidate, now);
  // Nothing is held after this point, because ice_ exists and later candidates go straight to the
  // agent.
  early_candidates_ = {};
  early_candidate_bytes_ = 0;
  ice_->set_remote_credentials(remote.ice_ufrag, remote.ice_pwd, now);
  // The server waits for the client's hello, which may come before our own checks succeed.
  if (role == DtlsRole::kServer) dtls_->start();
  drive();
  return {};
}

void Connection::add_remote_candidate(const Candidate& candidate, base::SteadyTime now) {
  if (!ice_) {
    const std::size_t size = candidate_text_size(candidate);
    // Both limits are tested before the candidate is stored, and text that lands exactly on the
    // byte limit still fits. With 100 bytes left, 100 are taken and 101 dropped, while a shorter
    // candidate after that can still get in.
    if (early_candidates_.size() >= kMaxRemoteCandidates || early_candidate_bytes_ + size > kMaxEarlyCandidateBytes) {
      // A peer trickling before its description could otherwise make us hold without end.
      if (early_candidates_dropped_++ == 0) {
        base::log::warn(kConnectionTarget, "remote ICE candidates before the session description beyond the limit are dropped",
                        {{"limit", kMaxRemoteCandidates}, {"limit_bytes", kMaxEarlyCandidateBytes}});
      }
      return;
    }
    early_candidate_bytes_ += size;
    early_candidates_.push_back(candidate);
    return;
  }
  now_ = now;
  ice_->add_remote_candidate(candidate, now);
  drive();
}

bool Connection::accepts(const Endpoint& source, std::span<const std::uint8_t> datagram) const {
  if (!ice_ || datagram.empty()) return false;
  // STUN can be matched by its content, so it is accepted before any address has been checked.
  if (looks_like_stun(datagram)) return ice_->accepts_stun(datagram);
  // A DTLS record does not say which connection it belongs to. On a shared socket the source
  // address decides, and only after a check with it.
  return looks_like_dtls(datagram) && dtls_ && ice_->has_checked_with(source);
}

void Connection::handle_datagram(base::SteadyTime now, const Endpoint& source, const Endpoint& destination,
                                 std::span<const std::uint8_t> datagram) {
  // Beyond filtering, this guarantees that dtls_ exists in the DTLS branch below, and a refused
  // datagram cannot change dtls_path_.
  if (!accepts(source, datagram)) return;
  now_ = std::max(now_, now);
  if (looks_like_stun(datagram)) {
    ice_->handle_stun(now, source, destination, datagram);
  } else if (!failed_ && !dtls_ended_) {
    // Stored as local address, then peer, the order in which drive_dtls sends. It is set before
    // the datagram is handled so that the replies drained by drive() already have a route.
    dtls_path_ = std::pair{destination, source};
    dtls_->handle_datagram(datagram);
  }
  drive();
}

void Connection::handle_timeout(base::SteadyTime now) {
  now_ = std::max(now_, now);
  if (ice_) ice_->handle_timeout(now);
  if (dtls_ && !failed_ && !dtls_ended_) dtls_->handle_timeout();
  // The call is static and takes no association; sctp_ only decides whether this connection asks
  // for it.
  if (sctp_) SctpAssociation::handle_timers();
  drive();
}

std::optional<Transmit> Connection::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto out = std::move(transmits_.front());
  transmits_.pop_front();
  return out;
}

std::optional<ConnectionEvent> Connection::poll_event() {
  if (events_.empty()) return std::nullopt;
  auto out = std::move(events_.front());
  events_.pop_front();
  return out;
}

// The earliest of the layers' deadlines, or nothing when no layer waits. With now_ at 1000 ms, ICE
// due at 1050 and DTLS at 1030, a live association's 20 ms tick wins with 1020.
std::optional<base::SteadyTime> Connection::next_deadline() const {
  std::optional<base::SteadyTime> deadline = ice_ ? ice_->next_deadline() : std::nullopt;
  const auto consider = [&deadline](std::optional<base::SteadyTime> t) {
    if (t && (!deadline || *t < *deadline)) deadline = t;
  };
  if (dtls_ && !failed_ && !dtls_ended_) consider(dtls_->next_deadline(now_));
  if (sctp_ && !sctp_->closed() && !dtls_ended_ && !failed_) consider(now_ + kSctpTimerTick);
  return deadline;
}

bool Connection::channel_open(std::uint16_t id) const { return channels_ && channels_->is_open(id); }

base::Expected<ChannelSendOutcome, std::string> Connection::send(std::uint16_t id,
                                                                 std::span<const std::uint8_t> message) {
  if (!channels_ || !sctp_ || !channels_->is_open(id)) return unexpected(std::string("data channel not open"));
  auto outcome = channels_->send(*sctp_, id, message);
  // Run whatever the outcome, so that the packets of an accepted message are in transmits_ when
  // send returns.
  drive();
  return outcome;
}

void Connection::close_channel(std::uint16_t id) {
  if (!channels_ || !sctp_) return;
  channels_->close(*sctp_, id);
  drive();
}

void Connection::disconnect() {
  if (dtls_ && !dtls_ended_) {
    dtls_->close();
    // Set before drive() so that drive_sctp sends nothing after the close_notify, and so that a
    // second disconnect does not close DTLS again.
    dtls_ended_ = true;
    drive();
  }
  // The second drive() passes on the channel events that closing leaves behind. ICE is closed
  // last, after the close_notify has been given its route.
  if (channels_) channels_->close_all();
  drive();
  if (ice_) ice_->close();
}

std::optional<DtlsRole> Connection::dtls_role() const {
  if (!dtls_) return std::nullopt;
  return dtls_->role();
}

// Layers feed each other in both directions, hence the repeated rounds. For a sent message, round
// one hands the SCTP packet to DTLS, round two queues the encrypted datagram, and a round in which
// nothing moves ends the loop.
void Connection::drive() {
  for (int round = 0; round < kMaxDriveRounds; ++round) {
    bool moved = drive_ice();
    // The call stands left of ||, so an earlier true cannot skip it.
    moved = drive_dtls() || moved;
    moved = drive_sctp() || moved;
    if (!moved) return;
  }
}

bool Connection::drive_ice() {
  if (!ice_) return false;
  bool moved = false;
  while (const auto state = ice_->poll_state_change()) {
    moved = true;
    // The values follow the field order of ConnectionEvent; a field inserted there has to be
    // inserted here too.
    emit({ConnectionEvent::Kind::kIceStateChanged, *state, 0, {}, {}, true, {}});
    // The client starts DTLS when ICE first connects.
    if (*state == IceConnectionState::kConnected && dtls_ && dtls_->role() == DtlsRole::kClient && !failed_) {
      dtls_->start();
    }
  }
  while (auto transmit = ice_->poll_transmit()) {
    moved = true;
    transmits_.push_back(std::move(*transmit));
  }
  return moved;
}

bool Connection::drive_dtls() {
  if (!dtls_) return false;
  bool moved = false;
  // Reported once, thanks to failed_. The loop below still runs after a failure, so datagrams DTLS
  // has queued can leave.
  if (dtls_->state() == DtlsState::kFailed && !failed_) {
    fail(dtls_->failure());
    moved = true;
  }
  const auto path = ice_ ? ice_->selected_pair() : std::nullopt;
  // The pair ICE selected wins over the last DTLS source. With neither, the datagrams below are
  // taken out of the session and dropped.
  const auto route = path ? path : dtls_path_;
  while (auto datagram = dtls_->poll_transmit()) {
    moved = true;
    if (route) transmits_.push_back({route->first, route->second, std::move(*datagram)});
  }
  if (failed_) return moved;
  if (dtls_->state() == DtlsState::kConnected && !sctp_) {
    moved = true;
    auto made = SctpAssociation::create();
    if (!made) {
      fail(made.error());
      return true;
    }
    sctp_ = std::move(*made);
    // Tells the channels which side we are: by RFC 8832 the DTLS client opens even stream ids and
    // the server odd ones, so the two cannot collide.
    channels_.emplace(dtls_->role() == DtlsRole::kClient);
    if (auto connected = sctp_->connect(remote_sctp_port_); !connected) fail(connected.error());
  }
  // After the association exists: the peer's INIT may share a flight with its Finished.
  while (auto packet = dtls_->poll_received()) {
    moved = true;
    if (sctp_ && !failed_) sctp_->handle_packet(*packet);
  }
  // Checked after the receive loop, so that data which came ahead of the close_notify reaches SCTP
  // before the channels are closed.
  if (dtls_->state() == DtlsState::kClosed && !dtls_ended_) {
    // The peer sent close_notify: its channels are gone.
    dtls_ended_ = true;
    moved = true;
    if (channels_) channels_->close_all();
  }
  return moved;
}

bool Connection::drive_sctp() {
  if (!sctp_ || !channels_) return false;
  bool moved = false;
  while (auto event = sctp_->poll_event()) {
    moved = true;
    // Kept aside because the event is moved away on the next line. The channels see the connected
    // event before open() is called on them.
    const SctpEventKind kind = event->kind;
    channels_->handle(*sctp_, std::move(*event));
    if (kind == SctpEventKind::kConnected) {
      for (auto& label : channels_to_open_) {
        if (auto opened = channels_->open(*sctp_, label); !opened) fail(opened.error());
      }
      channels_to_open_.clear();
    }
  }
  // Comes before the transmit loop, so that what it hands to SCTP leaves in this same round.
  channels_->flush(*sctp_);
  while (auto packet = sctp_->poll_transmit()) {
    moved = true;
    // Packets are polled even when DTLS cannot carry them; they are then discarded and the queue
    // still empties.
    if (dtls_->state() == DtlsState::kConnected && !dtls_ended_) (void)dtls_->send(*packet);
  }
  while (auto event = channels_->poll_event()) {
    moved = true;
    ConnectionEvent out;
    out.channel_id = event->id;
    switch (event->kind) {
      case DataChannelEvent::Kind::kOpened:
        out.kind = ConnectionEvent::Kind::kChannelOpened;
        out.label = channels_->label(event->id).value_or("");
        break;
      case DataChannelEvent::Kind::kMessage:
        out.kind = ConnectionEvent::Kind::kChannelMessage;
        out.data = std::move(event->data);
        out.binary = event->binary;
        break;
      case DataChannelEvent::Kind::kClosed: out.kind = ConnectionEvent::Kind::kChannelClosed; break;
    }
    emit(std::move(out));
  }
  return moved;
}

// The first reason wins, and kFailed is emitted once. It goes straight into events_, so it comes
// ahead of the events of the channels closed here, which a later drive_sctp collects.
void Connection::fail(std::string reason) {
  if (failed_) return;
  failed_ = true;
  if (channels_) channels_->close_all();
  // What is already queued (a close_notify) still leaves; nothing else is sent or checked.
  if (ice_) ice_->close();
  ConnectionEvent event;
  event.kind = ConnectionEvent::Kind::kFailed;
  event.reason = std::move(reason);
  emit(std::move(event));
}

}  // namespace tavrel::agent::p2p::rtc
