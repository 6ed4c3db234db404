/*
 * Finds a working address pair by STUN checks and keeps it alive. Local and remote candidates are
 * stored in append-only vectors and joined into pairs that refer to them by index; a pair becomes
 * valid when our own check succeeds, then nominated, and the best nominated pair is selected.
 * Incoming requests and responses only change pair states and queue pairs in triggered_, while
 * pump starts or repeats checks according to the time it is given. Datagrams and state changes
 * collect in queues, so the owner drains both polls after each input and calls handle_timeout when
 * next_deadline falls due.
 */
#include "agent/p2p/rtc/ice.hpp"

#include <algorithm>
#include <array>

#include "base/log/log.hpp"

namespace tavrel::agent::p2p::rtc {
namespace {

constexpr std::string_view kIceChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kHostTypePreference = 126;
constexpr std::uint32_t kPeerReflexiveTypePreference = 110;
constexpr std::string_view kIceTarget = "tavrel_agent::p2p::rtc::ice";

std::string random_ice_string(std::size_t size, const base::RandomSource& random) {
  std::vector<std::uint8_t> bytes(size);
  random(bytes);
  std::string out;
  out.reserve(size);
  // 64 symbols: the low six bits pick one uniformly.
  for (const auto b : bytes) out += kIceChars[b & 0x3F];
  return out;
}

// RFC 8445's formula for component 1; the local preference keeps our candidates apart.
std::uint32_t candidate_priority(std::uint32_t type_preference, std::size_t index) {
  // Earlier candidates rank higher, and the clamp keeps the subtraction from wrapping. For a host
  // candidate, index 0 gives (126 << 24) + (65535 << 8) + 255 = 2130706431, and index 1 gives 256
  // less.
  const auto local_preference = static_cast<std::uint32_t>(65535 - std::min<std::size_t>(index, 65535));
  return (type_preference << 24) | (local_preference << 8) | 255;
}

}  // namespace

std::string_view ice_state_name(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::kNew: return "new";
    case IceConnectionState::kChecking: return "checking";
    case IceConnectionState::kConnected: return "connected";
    case IceConnectionState::kCompleted: return "completed";
    case IceConnectionState::kDisconnected: return "disconnected";
  }
  return "new";
}

IceCredentials random_ice_credentials(const base::RandomSource& random) {
  return {random_ice_string(4, random), random_ice_string(24, random)};
}

IceAgent::IceAgent(IceRole role, base::SteadyTime now, base::RandomSource random)
    : role_(role), random_(std::move(random)), next_check_(now), next_consent_(now), last_consent_(now) {
  // Uses the member because the parameter has been moved from. The tie-breaker is then folded from
  // eight further random bytes, first byte most significant.
  local_ = random_ice_credentials(random_);
  std::array<std::uint8_t, 8> bytes{};
  random_(bytes);
  for (const auto b : bytes) tie_breaker_ = (tie_breaker_ << 8) | b;
}

// The position in local_endpoints_ serves as the pair index, the preference rank and, plus one,
// the foundation. Nothing is sent from here: a new pair waits for the next pump.
void IceAgent::add_local_host_candidate(const Endpoint& address) {
  if (std::find(local_endpoints_.begin(), local_endpoints_.end(), address) != local_endpoints_.end()) return;
  const auto index = local_endpoints_.size();
  local_endpoints_.push_back(address);
  local_sdp_candidates_.push_back(Candidate{std::to_string(index + 1), 1, "udp",
                                            candidate_priority(kHostTypePreference, index), address.address_string(),
                                            address.port, "host"});
  pair_local(index);
}

void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd, base::SteadyTime now) {
  remote_ = IceCredentials{std::move(ufrag), std::move(pwd)};
  // remote_ must be set first, since pair_local does nothing without it. Pairs that already exist
  // are kept as they are, so a repeated call does not restart them.
  form_pairs();
  if (state_ == IceConnectionState::kNew) set_state(IceConnectionState::kChecking);
  // Opens the pacing slot so that the pump below can send the first check at once.
  next_check_ = now;
  pump(now);
}

void IceAgent::add_remote_candidate(const Candidate& candidate, base::SteadyTime now) {
  const auto endpoint = candidate.usable_endpoint();
  if (!endpoint || remote_index_.contains(*endpoint)) return;
  if (!find_or_add_remote(*endpoint, candidate.priority)) return;
  pump(now);
}

// Only routes the datagram; message integrity is verified later in the request and response
// handlers. The colon in the prefix matters: with the ufrag "abcd", "abcd:wxyz" matches but
// "abcde:wxyz" does not.
bool IceAgent::accepts_stun(std::span<const std::uint8_t> datagram) const {
  if (closed_ || !looks_like_stun(datagram)) return false;
  const auto decoded = decode_stun(datagram);
  if (!decoded) return false;
  const auto& m = decoded->message;
  if (m.message_class == StunClass::kRequest) {
    return m.username && m.username->starts_with(local_.ufrag + ":");
  }
  return m.message_class != StunClass::kIndication && transactions_.contains(m.transaction_id);
}

void IceAgent::handle_stun(base::SteadyTime now, const Endpoint& remote, const Endpoint& local,
                           std::span<const std::uint8_t> datagram) {
  if (closed_) return;
  const auto decoded = decode_stun(datagram);
  if (!decoded || decoded->message.method != kStunBindingMethod) return;
  switch (decoded->message.message_class) {
    case StunClass::kRequest: handle_request(now, remote, local, *decoded, datagram); break;
    case StunClass::kSuccessResponse:
    case StunClass::kErrorResponse: handle_response(now, remote, *decoded, datagram); break;
    case StunClass::kIndication: break;
  }
  // Runs even when the handler dropped the message, so a check the handler just triggered can
  // leave immediately if the pacing slot is open.
  pump(now);
}

void IceAgent::handle_timeout(base::SteadyTime now) { pump(now); }

std::optional<Transmit> IceAgent::poll_transmit() {
  if (transmits_.empty()) return std::nullopt;
  auto transmit = std::move(transmits_.front());
  transmits_.pop_front();
  return transmit;
}

std::optional<IceConnectionState> IceAgent::poll_state_change() {
  if (state_changes_.empty()) return std::nullopt;
  const auto state = state_changes_.front();
  state_changes_.pop_front();
  return state;
}

// Returns the registered local candidate rather than an unspecified socket address. The selection
// is never cleared, so a pair is still reported after disconnection or close.
std::optional<std::pair<Endpoint, Endpoint>> IceAgent::selected_pair() const {
  if (!selected_) return std::nullopt;
  const auto& pair = pairs_[*selected_];
  return std::pair{local_endpoints_[pair.local], remotes_[pair.remote].endpoint};
}

// Datagrams already queued are discarded as well, but state changes not yet polled stay available.
void IceAgent::close() {
  closed_ = true;
  transactions_.clear();
  triggered_.clear();
  transmits_.clear();
}

// Gives the earliest time at which pump has work. It may lie in the past, which means the work is
// due now. These conditions must match those in pump, or the owner would sleep through due work or
// wake for nothing.
std::optional<base::SteadyTime> IceAgent::next_deadline() const {
  if (closed_) return std::nullopt;
  std::optional<base::SteadyTime> deadline;
  const auto consider = [&deadline](base::SteadyTime t) {
    if (!deadline || t < *deadline) deadline = t;
  };
  for (const auto& [id, transaction] : transactions_) consider(transaction.next_send);
  const bool check_waiting =
      !triggered_.empty() ||
      std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.state == PairState::kWaiting; });
  if (can_check() && check_waiting) consider(next_check_);
  if (selected_ && state_ == IceConnectionState::kConnected) {
    consider(next_consent_);
    consider(last_consent_ + kConsentTimeout);
  }
  return deadline;
}

// The controlling side's priority is g on both agents, so both rank pairs alike. With g = 3 and d
// = 2 the result is 2 * 2^32 + 6 + 1. Local priorities stay below 2^31, so the sum cannot overflow
// 64 bits whatever the remote one is. A role switch changes no more than the final tie bit.
std::uint64_t IceAgent::pair_priority(const Pair& pair) const {
  const std::uint64_t local = candidate_priority(kHostTypePreference, pair.local);
  const std::uint64_t remote = remotes_[pair.remote].priority;
  const auto g = role_ == IceRole::kControlling ? local : remote;
  const auto d = role_ == IceRole::kControlling ? remote : local;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::optional<std::size_t> IceAgent::find_local(const Endpoint& local) const {
  // An exact match wins over the port fallback below, in which the earliest candidate on that port
  // is taken.
  for (std::size_t i = 0; i < local_endpoints_.size(); ++i) {
    if (local_endpoints_[i] == local) return i;
  }
  // The loop's socket bound to all interfaces reports 0.0.0.0: the port names the candidate.
  if (local.is_unspecified()) {
    for (std::size_t i = 0; i < local_endpoints_.size(); ++i) {
      if (local_endpoints_[i].port == local.port) return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> IceAgent::find_or_add_remote(const Endpoint& remote, std::uint32_t priority) {
  // A known address keeps the priority it was first stored with, even if a later request carries
  // another one.
  if (const auto known = remote_index_.find(remote); known != remote_index_.end()) return known->second;
  if (remotes_.size() >= kMaxRemoteCandidates) {
    if (!remote_limit_warned_) {
      remote_limit_warned_ = true;
      base::log::warn(kIceTarget, "remote ICE candidates beyond the limit are ignored",
                      {{"limit", kMaxRemoteCandidates}});
    }
    return std::nullopt;
  }
  const std::size_t index = remotes_.size();
  remotes_.push_back({remote, priority});
  remote_index_.emplace(remote, index);
  pair_remote(index);
  return index;
}

std::size_t IceAgent::find_or_add_pair(std::size_t local, std::size_t remote) {
  // The size before the push is the index the new pair will get, so map and vector stay in step.
  // Adding a pair may reallocate pairs_, so callers must not hold a Pair reference across this
  // call.
  const auto [entry, added] = pair_index_.try_emplace({local, remote}, pairs_.size());
  if (added) pairs_.push_back(Pair{local, remote});
  return entry->second;
}

bool IceAgent::can_check() const { return !closed_ && remote_.has_value() && !local_endpoints_.empty(); }

void IceAgent::pair_local(std::size_t local) {
  if (!remote_) return;
  for (std::size_t r = 0; r < remotes_.size(); ++r) find_or_add_pair(local, r);
}

void IceAgent::pair_remote(std::size_t remote) {
  if (!remote_) return;
  for (std::size_t l = 0; l < local_endpoints_.size(); ++l) find_or_add_pair(l, remote);
}

void IceAgent::form_pairs() {
  for (std::size_t l = 0; l < local_endpoints_.size(); ++l) pair_local(l);
}

// Bounded like the remote candidates: an address beyond them is answered but not remembered.
void IceAgent::note_checked(const Endpoint& remote) {
  // Known remotes are accepted past the limit because their number is itself bounded; the set
  // therefore holds at most twice the limit.
  if (checked_remotes_.size() < kMaxRemoteCandidates || remote_index_.contains(remote)) checked_remotes_.insert(remote);
}

void IceAgent::trigger(std::size_t pair) {
  // A pair is queued at most once. Whether it still needs a check is decided when pump takes it
  // out.
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) triggered_.push_back(pair);
}

TransactionId IceAgent::new_transaction_id() {
  TransactionId id{};
  random_(id);
  return id;
}

// Requires remote credentials: can_check ensures them for ordinary checks, and for consent a
// selected pair implies them, since no response is accepted without them.
void IceAgent::start_check(std::size_t index, base::SteadyTime now, bool consent) {
  auto& pair = pairs_[index];
  StunMessage request;
  request.transaction_id = new_transaction_id();
  // The receiver's ufrag comes first, which is the prefix that accepts_stun and handle_request
  // look for on the other side.
  request.username = remote_->ufrag + ":" + local_.ufrag;
  // This is the priority the peer should give our address if it first learns it from this check.
  // For local index 0 it is (110 << 24) + (65535 << 8) + 255 = 1862270975, below any host
  // candidate of the same index.
  request.priority = candidate_priority(kPeerReflexiveTypePreference, pair.local);
  if (role_ == IceRole::kControlling) {
    request.ice_controlling = tie_breaker_;
    request.use_candidate = pair.nominating && !consent;
  } else {
    request.ice_controlled = tie_breaker_;
  }
  // The first transmission is counted here. If pump runs on time, copies leave 0, 0.5, 1.5, 3.5,
  // 7.5, 15.5 and 31.5 seconds after the start, and the check is given up at 63.5 seconds.
  Transaction transaction{index, encode_stun(request, stun_key(remote_->pwd)), now + kIceInitialRto,
                          kIceInitialRto * 2, 1, request.use_candidate, role_, consent};
  // The bytes are copied into the queue before the transaction is moved into the map, which keeps
  // them for identical retransmissions.
  transmits_.push_back({local_endpoints_[pair.local], remotes_[pair.remote].endpoint, transaction.bytes});
  if (!consent && !pair.valid) pair.state = PairState::kInProgress;
  transactions_.emplace(request.transaction_id, std::move(transaction));
}

void IceAgent::send_response(const Endpoint& local, const Endpoint& remote, const StunMessage& reply) {
  // Requests to us and our answers are both keyed with our own password; our checks and their
  // answers use the peer's.
  transmits_.push_back({local, remote, encode_stun(reply, stun_key(local_.pwd))});
}

void IceAgent::handle_request(base::SteadyTime now, const Endpoint& remote, const Endpoint& local,
                              const DecodedStun& request, std::span<const std::uint8_t> datagram) {
  const auto& m = request.message;
  if (!m.username || !m.username->starts_with(local_.ufrag + ":")) return;
  if (!request.has_fingerprint || !verify_message_integrity(datagram, request, stun_key(local_.pwd))) return;
  if (m.has_unknown_required_attribute) return;

  const auto local_index = find_local(local);
  // Answers leave from the candidate's concrete address when one matches, since the datagram may
  // have been reported on the unspecified address.
  const auto source = local_index ? local_endpoints_[*local_index] : local;
  StunMessage reply;
  reply.transaction_id = m.transaction_id;
  // Role conflict: the larger tie-breaker controls; the side that keeps its role answers 487.
  const bool both_controlling = role_ == IceRole::kControlling && m.ice_controlling;
  const bool both_controlled = role_ == IceRole::kControlled && m.ice_controlled;
  if (both_controlling || both_controlled) {
    const auto theirs = both_controlling ? *m.ice_controlling : *m.ice_controlled;
    const bool we_win = tie_breaker_ >= theirs;
    // We keep our role when both control and we win, or both are controlled and we lose. With our
    // tie-breaker 9 against 5, two controlling agents mean we answer 487, while two controlled
    // ones mean we switch to controlling and go on handling the request.
    if (both_controlling == we_win) {
      reply.message_class = StunClass::kErrorResponse;
      reply.error_code = 487;
      reply.error_reason = "Role Conflict";
      send_response(source, remote, reply);
      return;
    }
    switch_role(both_controlling ? IceRole::kControlled : IceRole::kControlling);
  }

  reply.message_class = StunClass::kSuccessResponse;
  reply.xor_mapped_address = remote;
  send_response(source, remote, reply);
  note_checked(remote);
  // The peer has its answer by now, but without a local candidate there is nothing to pair its
  // address with.
  if (!local_index) return;

  // An address we were not told about is a peer-reflexive candidate with the priority it asked for.
  const auto remote_index = find_or_add_remote(remote, m.priority.value_or(0));
  if (!remote_index) return;
  // This pairs even before the remote credentials are known; the trigger then stays queued until
  // can_check allows sending.
  const auto index = find_or_add_pair(*local_index, *remote_index);
  auto& pair = pairs_[index];
  if (role_ == IceRole::kControlled && m.use_candidate) {
    // Remembered because our own check may still be running; on_check_succeeded then completes the
    // nomination.
    pair.nominate_on_success = true;
    if (pair.valid) pair.nominated = true;
  }
  // A failed pair gets another chance, as the peer evidently reaches us. A pair in progress or
  // already succeeded needs no new check.
  if (pair.state == PairState::kWaiting || pair.state == PairState::kFailed) {
    pair.state = PairState::kWaiting;
    trigger(index);
  }
  update_selection(now);
}

void IceAgent::handle_response(base::SteadyTime now, const Endpoint& remote, const DecodedStun& response,
                               std::span<const std::uint8_t> datagram) {
  const auto found = transactions_.find(response.message.transaction_id);
  if (found == transactions_.end() || !remote_) return;
  // Verified before the transaction is erased, so a response that fails here leaves the check
  // pending and retransmitting.
  if (!verify_message_integrity(datagram, response, stun_key(remote_->pwd))) return;
  const auto transaction = std::move(found->second);
  transactions_.erase(found);
  auto& pair = pairs_[transaction.pair];
  // A response from elsewhere than the check went to is not symmetric: the pair fails.
  if (remote != remotes_[pair.remote].endpoint) {
    if (!transaction.consent && !pair.valid) pair.state = PairState::kFailed;
    return;
  }
  if (response.message.message_class == StunClass::kErrorResponse) {
    if (transaction.consent) return;
    if (response.message.error_code == 487) {
      // The peer keeps its role; we take the other one (unless that already happened) and retry.
      if (role_ == transaction.role_at_send) {
        switch_role(role_ == IceRole::kControlling ? IceRole::kControlled : IceRole::kControlling);
      }
      if (!pair.valid) pair.state = PairState::kWaiting;
      trigger(transaction.pair);
    } else if (!pair.valid) {
      pair.state = PairState::kFailed;
    }
    return;
  }
  // A consent answer only renews the timer and leaves the pair's state alone.
  if (transaction.consent) {
    last_consent_ = now;
    return;
  }
  on_check_succeeded(transaction.pair, transaction.use_candidate, now);
}

// A controlling agent normally passes here twice before connecting: the first success makes the
// pair valid and queues the nominating check, and the second, with use_candidate set, nominates
// it.
void IceAgent::on_check_succeeded(std::size_t index, bool use_candidate, base::SteadyTime now) {
  auto& pair = pairs_[index];
  pair.state = PairState::kSucceeded;
  pair.valid = true;
  checked_remotes_.insert(remotes_[pair.remote].endpoint);
  if (use_candidate) {
    pair.nominated = true;
    pair.nominating = false;
  }
  if (role_ == IceRole::kControlled && pair.nominate_on_success) pair.nominated = true;
  // Any successful check on the selected pair also proves consent.
  if (selected_ == index) last_consent_ = now;
  nominate_if_ready();
  update_selection(now);
}

void IceAgent::switch_role(IceRole role) {
  role_ = role;
  if (role_ == IceRole::kControlled) {
    // Only the controlling side nominates. A valid pair still queued for its nominating check is
    // then skipped by pump.
    for (auto& pair : pairs_) pair.nominating = false;
  } else {
    nominate_if_ready();
  }
}

// Regular nomination: once a pair is valid, the controlling side repeats its check on the best
// valid pair with USE-CANDIDATE; it is nominated when that check succeeds.
void IceAgent::nominate_if_ready() {
  if (role_ != IceRole::kControlling) return;
  // One nomination runs at a time, and none is started once a pair has been nominated.
  const bool busy =
      std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& p) { return p.nominated || p.nominating; });
  if (busy) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].valid && (!best || pair_priority(pairs_[i]) > pair_priority(pairs_[*best]))) best = i;
  }
  if (!best) return;
  pairs_[*best].nominating = true;
  trigger(*best);
}

void IceAgent::update_selection(base::SteadyTime now) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    const auto& pair = pairs_[i];
    if (pair.valid && pair.nominated && (!best || pair_priority(pair) > pair_priority(pairs_[*best]))) best = i;
  }
  if (!best || best == selected_) return;
  // The state change and the start of the consent timers belong to the first selection only. A
  // later move to a better nominated pair keeps the running timers and reports no new state.
  const bool first = !selected_;
  selected_ = best;
  if (first && state_ != IceConnectionState::kDisconnected) {
    last_consent_ = now;
    next_consent_ = now + kConsentInterval;
    set_state(IceConnectionState::kConnected);
  }
}

void IceAgent::set_state(IceConnectionState state) {
  if (state == state_) return;
  state_ = state;
  state_changes_.push_back(state);
}

// Does all time-driven work and may be called at any time, as each part tests its own due time.
// Retransmissions come first, so a nomination lost there can be retried in the same pass.
void IceAgent::pump(base::SteadyTime now) {
  if (closed_) return;
  // Retransmissions; a check that got no answer after the last one fails its pair.
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    auto& t = it->second;
    if (now < t.next_send) {
      ++it;
      continue;
    }
    if (t.sends >= kIceMaxTransmissions) {
      auto& pair = pairs_[t.pair];
      // Copied out because erasing the transaction destroys what t refers to. nominate_if_ready
      // leaves transactions_ alone, so the iterator stays usable.
      const bool lost_nomination = t.use_candidate;
      if (!t.consent && !pair.valid) pair.state = PairState::kFailed;
      if (lost_nomination) pair.nominating = false;
      it = transactions_.erase(it);
      // A nomination nobody answered is started again, on the best valid pair at that time.
      if (lost_nomination) nominate_if_ready();
      continue;
    }
    const auto& pair = pairs_[t.pair];
    transmits_.push_back({local_endpoints_[pair.local], remotes_[pair.remote].endpoint, t.bytes});
    ++t.sends;
    // The wait is applied before it is doubled, which matches the doubled value start_check
    // stores.
    t.next_send = now + t.rto;
    t.rto *= 2;
    ++it;
  }

  // One new check per pacing slot: triggered ones first, then the best waiting pair.
  if (can_check() && now >= next_check_) {
    std::optional<std::size_t> next;
    while (!triggered_.empty() && !next) {
      const auto index = triggered_.front();
      triggered_.pop_front();
      const auto& pair = pairs_[index];
      // Entries that have become stale are dropped without using the slot, for example a pair
      // whose check has started since it was queued. A nominating pair passes although it has
      // already succeeded.
      if (pair.state == PairState::kWaiting || pair.nominating) next = index;
    }
    const bool from_queue = next.has_value();
    for (std::size_t i = 0; i < pairs_.size() && !from_queue; ++i) {
      if (pairs_[i].state == PairState::kWaiting &&
          (!next || pair_priority(pairs_[i]) > pair_priority(pairs_[*next]))) {
        next = i;
      }
    }
    if (next) {
      start_check(*next, now, false);
      // The slot is consumed only when a check starts, so after an idle spell the next one need
      // not wait. Retransmissions and consent requests are not paced.
      next_check_ = now + kIcePacing;
    }
  }

  // Consent freshness on the selected pair.
  if (selected_ && state_ == IceConnectionState::kConnected) {
    // Tested before sending, so after 30 seconds without an answer the agent disconnects instead
    // of asking again. No path leads back from this state, and consent requests stop with it.
    if (now - last_consent_ >= kConsentTimeout) {
      set_state(IceConnectionState::kDisconnected);
    } else if (now >= next_consent_) {
      start_check(*selected_, now, true);
      next_consent_ = now + kConsentInterval;
    }
  }
}

}  // namespace tavrel::agent::p2p::rtc
