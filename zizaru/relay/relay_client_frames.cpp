// What the agent does with each frame the relay sends on an authenticated connection, and the
// pairing results that travel through the relay.

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <set>
#include <utility>

#include "agent/identity/tavrel_id.hpp"
#include "agent/observability/metrics.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/use_cases/pairing_code_respond.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "crypto/ephemeral.hpp"
#include "zizaru/relay/relay_client.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

namespace {

constexpr std::uint16_t kCodeNotFound = 3002;
constexpr std::int32_t kFailedReceiptCeiling = 100;
constexpr std::size_t kRateLimitBatch = 10;
constexpr std::uint64_t kDegradedPollMs = 60000;
constexpr std::string_view kClusterMethod = "notifications/tavrel/cluster";
constexpr std::string_view kDegradedText = "Relay cluster degraded — cross-edge routing unavailable";

std::string short_hex(const protocol::MailboxId& id) { return base::hex_encode(std::span(id.data(), 8)); }

std::string_view scope_debug_name(protocol::RateLimitScope scope) {
  switch (scope) {
    case protocol::RateLimitScope::SendPair: return "SendPair";
    case protocol::RateLimitScope::ConnectionIp: return "ConnectionIp";
    case protocol::RateLimitScope::FrameMailbox: return "FrameMailbox";
    case protocol::RateLimitScope::DisplacementMailbox: return "DisplacementMailbox";
    default: return "Unknown";
  }
}

const base::Clock& core_clock(const agent::AgentCore& core) {
  return core.clock != nullptr ? *core.clock : base::system_clock();
}

// The steps of one failed id that still has its outbox row: the deferral count starts again, and
// the message is retried unless it has used up its attempts.
asio::awaitable<void> retry_or_fail(agent::AgentCore& core, const agent::QueuedFailure& failed) {
  const std::string hex_id = base::hex_encode(failed.message_id);
  std::string outbox_id = failed.entry.outbox_id;
  (void)co_await core.outbox->reset_defer_count(outbox_id);
  if (failed.entry.attempts >= kFailedReceiptCeiling) {
    base::log::warn(kRelayClientTarget, "max retries exceeded — marking failed", {{"message_id", hex_id}});
    (void)co_await core.messaging->mark_failed(failed.message_id);
  } else {
    base::log::info(kRelayClientTarget, "temporary send failure — scheduling retry",
                    {{"message_id", hex_id}, {"attempts", failed.entry.attempts}});
    (void)co_await core.outbox->record_attempt(std::move(outbox_id));
  }
}

// One batch of distinct ids: looked up (and marked, where no outbox row is left) in one call; then
// the rows found take their steps in the receipt's order. A failed look-up changes nothing.
asio::awaitable<void> settle_failed_batch(agent::AgentCore& core, std::vector<protocol::MessageId> batch) {
  auto queued = co_await core.messaging->settle_failed_receipt(std::move(batch));
  if (!queued) co_return;
  for (const agent::QueuedFailure& failed : *queued) co_await retry_or_fail(core, failed);
}

// Any strict order serves the duplicate check; two word loads cost less than a byte-wise compare.
struct IdWordsLess {
  bool operator()(const protocol::MessageId& a, const protocol::MessageId& b) const noexcept {
    std::uint64_t a_words[2];
    std::uint64_t b_words[2];
    std::memcpy(a_words, a.data(), sizeof a_words);
    std::memcpy(b_words, b.data(), sizeof b_words);
    return a_words[0] != b_words[0] ? a_words[0] < b_words[0] : a_words[1] < b_words[1];
  }
};
static_assert(sizeof(protocol::MessageId) == 2 * sizeof(std::uint64_t));
// A tree node of one id with room to spare; a batch that needs more takes it from the heap.
constexpr std::size_t kIdSetNodeBytes = 64;

asio::awaitable<void> handle_receipt(const protocol::ReceiptFrame& receipt, agent::AgentCore& core) {
  if (receipt.receipt_type == protocol::ReceiptType::Delivered) {
    // The direction check and the marking of every id in one step.
    if (!receipt.message_ids.empty()) {
      std::vector<protocol::MessageId> ids = receipt.message_ids;
      (void)co_await core.messaging->mark_delivered_via_unless_incoming(std::move(ids), agent::DeliveryVia::Relay);
    }
    co_return;
  }
  if (receipt.message_ids.empty()) co_return;
  // Ids taken one at a time would cost three database calls each. A batch ends before an id it
  // already holds, so that a repeated id sees what its first mention did, as it would one by one.
  // The batch's set of ids lives in one buffer reused by every batch, sized for the largest batch
  // this receipt can make: a receipt can name 100,000 ids, and most name one.
  const std::size_t batch_room = std::min(receipt.message_ids.size(), agent::kFailedReceiptBatch);
  const std::size_t set_bytes = batch_room * kIdSetNodeBytes;
  const auto set_room = std::make_unique_for_overwrite<std::byte[]>(set_bytes);
  std::pmr::monotonic_buffer_resource arena(set_room.get(), set_bytes);
  std::pmr::set<protocol::MessageId, IdWordsLess> in_batch(&arena);
  std::vector<protocol::MessageId> batch;
  batch.reserve(batch_room);
  for (const protocol::MessageId& id : receipt.message_ids) {
    if (batch.size() == agent::kFailedReceiptBatch || in_batch.contains(id)) {
      std::vector<protocol::MessageId> full = std::exchange(batch, {});
      batch.reserve(batch_room);
      in_batch.clear();
      arena.release();
      co_await settle_failed_batch(core, std::move(full));
    }
    batch.push_back(id);
    in_batch.insert(id);
  }
  if (!batch.empty()) co_await settle_failed_batch(core, std::move(batch));
}

asio::awaitable<void> handle_error(const protocol::ErrorFrame& error, agent::AgentCore& core) {
  if (error.code == kCodeNotFound) {
    for (const std::string& code : core.pairing_code->prune_registrations()) {
      const auto [log_it, misses] = core.pairing_code->record_lookup_miss(code);
      if (log_it && misses == 1) {
        base::log::info(kRelayClientTarget, "relay pairing code not found yet — polling with backoff (first-seen)",
                        {{"code_id", redact_code(code)}});
      } else if (log_it) {
        base::log::warn(kRelayClientTarget,
                        "relay pairing code still not found after > 3 consecutive misses — check whether initiator "
                        "registered",
                        {{"code_id", redact_code(code)}, {"consecutive_misses", misses}});
      } else {
        base::log::debug(kRelayClientTarget, "relay code_not_found (steady-state retry, backing off)",
                         {{"code_id", redact_code(code)}});
      }
    }
  } else {
    base::log::warn(kRelayClientTarget, "relay error frame", {{"code", error.code}, {"message", log_value(error.message)}});
  }
  std::optional<protocol::RateLimitScope> scope = error.scope;
  if (!scope && (error.message.find("rate_limited") != std::string::npos ||
                 error.message.find("backpressure") != std::string::npos)) {
    scope = protocol::RateLimitScope::Unknown;
  }
  if (!scope) co_return;
  agent::observability::record_rate_limit_scope(*scope);
  auto due = co_await core.outbox->due_entries();
  if (!due) co_return;
  const bool batched = *scope == protocol::RateLimitScope::SendPair || *scope == protocol::RateLimitScope::Unknown;
  const std::size_t n = batched ? std::min(kRateLimitBatch, due->size()) : due->size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string outbox_id = (*due)[i].outbox_id;
    (void)co_await core.outbox->record_attempt(std::move(outbox_id));
  }
  if (!due->empty()) {
    const std::string retry = error.retry_after_ms ? fmt::format("Some({})", *error.retry_after_ms) : "None";
    base::log::info(kRelayClientTarget, "scope-aware outbox backoff due to relay rate limit",
                    {{"scope", scope_debug_name(*scope)},
                     {"retry_after_ms", retry},
                     {"pending_total", static_cast<std::uint64_t>(due->size())},
                     {"backoff_count", static_cast<std::uint64_t>(n)}});
  }
}

void notify_cluster(agent::AgentCore& core, bool degraded) {
  if (!core.notification_sender) return;
  agent::McpNotification note;
  note.method = std::string(kClusterMethod);
  note.params.type = degraded ? agent::NotificationKind::MobileDegraded : agent::NotificationKind::MobileRefresh;
  note.params.priority = degraded ? agent::NotificationPriority::High : agent::NotificationPriority::Normal;
  note.params.timestamp = wall_seconds(core_clock(core));
  if (degraded) {
    note.params.degraded_reason = std::string(kDegradedText);
    note.params.poll_interval_ms = kDegradedPollMs;
  }
  (void)core.notification_sender->send(agent::NotificationEvent(std::move(note)));
}

asio::awaitable<void> handle_pong(const protocol::PongFrame& pong, agent::AgentCore& core) {
  if (pong.turn_credentials) {
    const std::uint32_t ttl = pong.turn_credentials->ttl_seconds;
    if (auto checked = check_turn_credentials(*pong.turn_credentials); !checked) {
      base::log::warn(kRelayClientTarget, "failed to refresh TURN credentials", {{"error", checked.error()}});
    } else if (auto stored =
                   co_await core.state->set_turn_credentials(*pong.turn_credentials, wall_seconds(core_clock(core)));
               stored) {
      base::log::debug(kRelayClientTarget, "TURN credentials refreshed via heartbeat", {{"ttl", ttl}});
    } else {
      base::log::warn(kRelayClientTarget, "failed to refresh TURN credentials", {{"error", stored.error().display()}});
    }
  }
  if (!pong.cluster_degraded) co_return;
  auto state = co_await core.state->connection_state();
  const bool degraded = state && state->kind == agent::ConnectionStateKind::Degraded;
  if (*pong.cluster_degraded && !degraded) {
    (void)co_await core.state->set_connection_state(agent::ConnectionState::of(agent::ConnectionStateKind::Degraded));
    base::log::warn(kRelayClientTarget, kDegradedText);
    notify_cluster(core, true);
  } else if (!*pong.cluster_degraded && degraded) {
    (void)co_await core.state->set_connection_state(agent::ConnectionState::of(agent::ConnectionStateKind::Connected));
    base::log::info(kRelayClientTarget, "relay cluster recovered — cross-edge routing restored");
    notify_cluster(core, false);
  }
}

// Every result here is the relay's to send and the pairing tools take them only when asked, so the
// list keeps the newest ones.
asio::awaitable<void> set_aside(agent::AgentCore& core, protocol::PairingFrame result) {
  auto results = co_await core.pairing_results->lock();
  if (results->size() >= kPairingResultsLimit) {
    base::log::warn(kRelayClientTarget, "pairing result dropped: queue full",
                    {{"code", redact_code(results->front().pairing_code)}});
    results->erase(results->begin());
  }
  results->push_back(std::move(result));
}

// The initiator's checks of the responder's answer: the binding signature and the mailbox rule.
std::pair<bool, bool> check_responder(const protocol::PairingFrame& r) {
  bool sig_ok = false;
  if (r.eph_signature && r.eph_signature->size() == 64 && r.timestamp && r.mailbox_id && r.eph_pubkey && r.pubkey &&
      crypto_core_ed25519_is_valid_point(r.pubkey->data()) == 1) {
    sig_ok = static_cast<bool>(agent::verify_ephemeral_binding(
        *r.pubkey, *r.eph_pubkey, *r.mailbox_id, *r.timestamp,
        std::span<const std::uint8_t, 64>(r.eph_signature->data(), 64)));
  }
  const bool mailbox_ok = r.mailbox_id && r.pubkey && *r.mailbox_id == agent::mailbox_id_from_pubkey(*r.pubkey);
  return {sig_ok, mailbox_ok};
}

asio::awaitable<void> initiator_path(const protocol::PairingFrame& r, agent::AgentCore& core, const std::string& shown) {
  base::log::debug(kRelayClientTarget, "pairing code initiator: ephemeral found, verifying peer", {{"code", shown}});
  // Checked before the one-shot key is taken: a junk answer from anyone who knows the code must not
  // use it up, or the genuine answer would then pair the two sides under different keys.
  const auto [sig_ok, mailbox_ok] = check_responder(r);
  base::log::debug(kRelayClientTarget, "pairing code initiator: verification result",
                   {{"code", shown}, {"sig_ok", sig_ok}, {"mailbox_ok", mailbox_ok}});
  if (!sig_ok) {
    base::log::warn(kRelayClientTarget, "pairing code initiator: responder eph_signature verification failed — aborting");
    co_return;
  }
  if (!mailbox_ok) {
    base::log::warn(kRelayClientTarget, "pairing code initiator: mailbox_id != BLAKE2b-256(pubkey) — aborting");
    co_return;
  }
  std::optional<crypto::EphemeralKeyPair> pair = core.pairing_code->take_ephemeral(r.pairing_code);
  if (!pair) co_return;  // taken meanwhile by another answer for the same code
  // The one-shot key is spent: whatever else arrives for this code is a repeat.
  core.pairing_code->mark_completed(r.pairing_code);
  auto shared = crypto::ephemeral_dh(pair->secret, *r.eph_pubkey);
  if (!shared) {
    base::log::warn(kRelayClientTarget, "pairing code initiator DH failed",
                    {{"error", agent::convert_crypto_error(shared.error()).display()}});
    co_return;
  }
  std::optional<std::string> device_chain_id = r.device_chain_id;
  std::optional<protocol::PublicKey> chain_pubkey = r.chain_pubkey;
  std::string source = r.pairing_code;
  auto contact = co_await core.accept_pairing->accept_pairing(*r.pubkey, shared->span(), std::nullopt,
                                                              std::move(device_chain_id), std::move(source), chain_pubkey);
  if (contact) {
    base::log::info(kRelayClientTarget, "pairing code initiator completed", {{"contact_id", *contact}});
  } else {
    base::log::warn(kRelayClientTarget, "pairing code initiator accept failed", {{"error", contact.error().display()}});
  }
}

protocol::Frame responder_answer(const protocol::PairingFrame& r, const agent::IdentityRow& identity,
                                 const agent::PairingCodeAnswer& answer) {
  protocol::PairingFrame out;
  out.pairing_code = r.pairing_code;
  protocol::MailboxId mailbox{};
  if (auto bytes = base::hex_decode(identity.mailbox_id); bytes && bytes->size() == 32) {
    std::copy(bytes->begin(), bytes->end(), mailbox.begin());
  }
  out.mailbox_id = mailbox;
  protocol::PublicKey pub{};
  if (identity.pubkey.size() == 32) std::copy(identity.pubkey.begin(), identity.pubkey.end(), pub.begin());
  out.pubkey = pub;
  out.eph_pubkey = answer.eph_pubkey;
  out.eph_signature = std::vector<std::uint8_t>(answer.eph_signature.begin(), answer.eph_signature.end());
  out.timestamp = answer.timestamp;
  out.chain_pubkey = pub;
  out.device_chain_id = identity.device_chain_id;
  if (identity.device_id) {
    protocol::PairingDeviceInfo device;
    device.device_id = *identity.device_id;
    device.pubkey = pub;
    device.device_name = identity.display_name;
    device.is_primary = true;
    out.device_list = std::vector<protocol::PairingDeviceInfo>{std::move(device)};
  }
  return protocol::Frame::pairing_register(std::move(out));
}

asio::awaitable<void> responder_path(const protocol::PairingFrame& r, agent::AgentCore& core) {
  protocol::PairingFrame copy = r;
  auto answered = co_await agent::pairing_code_respond(std::move(copy), *core.identity, *core.accept_pairing,
                                                       core_clock(core));
  if (!answered) {
    base::log::warn(kRelayClientTarget, "pairing result processing failed", {{"error", answered.error().display()}});
    co_await set_aside(core, r);
    co_return;
  }
  base::log::info(kRelayClientTarget, "pairing code completed", {{"contact_id", answered->contact_id}});
  core.pairing_code->mark_completed(r.pairing_code);
  auto identity = co_await core.identity->get_identity();
  if (!identity) co_return;
  protocol::Frame frame = responder_answer(r, *identity, *answered);
  auto queue = co_await core.outbound_queue->lock();
  protocol::Frame stash_copy = frame;
  if (auto queued = queue->enqueue(std::move(frame)); !queued) {
    agent::record_outbound_drop(agent::OutboundDropReason::kPairingStateDiverged, 1);
    base::log::warn(kRelayClientTarget,
                    "OutboundQueue backpressure — pairing-register frame stashed in holding bucket (W146); relay drain "
                    "will retry within 1s with the SAME ephemeral. No operator cleanup required unless the metric "
                    "`pending_frame_expired` increments (60s stash TTL exceeded).",
                    {{"error", queued.error().display()},
                     {"callsite", "relay_client::PairingRegister"},
                     {"divergence_class", "stranded_psk_re_responder_will_diverge"}});
    core.pending_pairing_frames->stash(2, std::move(stash_copy), "relay_client::PairingRegister");
  }
  core.pairing_code->clear_registration(r.pairing_code);
}

// The relay counts a Deliver as handed over once sent, and the protocol has no acknowledgement:
// whatever the pipeline answers, nothing goes back, and a refusal is only logged.
asio::awaitable<void> handle_delivered(agent::AgentCore& core, protocol::Envelope envelope,
                                       asio::any_io_executor background) {
  const std::string sender = base::hex_encode(envelope.sender_mailbox_id);
  auto handled = co_await core.handle_incoming->handle_incoming(std::move(envelope), std::move(background));
  if (!handled) {
    // Anyone who knows the mailbox can have the relay deliver, as often as they like.
    const std::string error = handled.error().display();
    agent::HandleIncoming& pipeline = *core.handle_incoming;
    pipeline.refusal_log().warn(pipeline.clock().steady_now(), kRelayClientTarget, "failed to handle incoming message",
                                error, sender, {{"error", error}});
  }
}

void log_delivered(const protocol::Envelope& envelope) {
  base::log::debug(kRelayClientTarget, "relay_client: received Frame::Deliver",
                   {{"message_id", base::hex_encode(envelope.message_id)},
                    {"sender", short_hex(envelope.sender_mailbox_id)},
                    {"recipient", short_hex(envelope.recipient_mailbox_id)}});
}

// One after another, each to its end before the next begins, as if each had come on its own.
asio::awaitable<void> handle_delivered_in_order(agent::AgentCore& core, std::vector<protocol::Envelope> envelopes,
                                                asio::any_io_executor background) {
  for (protocol::Envelope& envelope : envelopes) {
    log_delivered(envelope);
    co_await handle_delivered(core, std::move(envelope), background);
  }
}

}  // namespace

// The pipelines run on the blocking pool as one unit while the connection waits for it: a crossing
// to a pool thread and back costs more than most of a pipeline's database steps do, so deliveries
// that arrived together share one. The background tasks they start stay on the connection's
// executor.
asio::awaitable<void> handle_delivered_frames(std::vector<protocol::Envelope> envelopes, agent::AgentCore& core) {
  if (envelopes.empty()) co_return;
  const asio::any_io_executor connection = co_await asio::this_coro::executor;
  auto handled = base::run_on_pool(handle_delivered_in_order(core, std::move(envelopes), connection));
  co_await std::move(handled);
}

asio::awaitable<void> handle_pairing_result(protocol::PairingFrame r, agent::AgentCore& core,
                                            const protocol::MailboxId& own_mailbox_id) {
  const std::string shown = redact_code(r.pairing_code);
  base::log::info(kRelayClientTarget, "pairing result received", {{"code", shown}, {"has_pubkey", r.pubkey.has_value()}});
  core.pairing_code->clear_lookup_backoff(r.pairing_code);
  if (!r.pubkey || !r.eph_pubkey) {
    co_await set_aside(core, std::move(r));
    co_return;
  }
  auto links = co_await core.invite_link->list_active();
  if (links) {
    for (const agent::InviteLinkRow& link : *links) {
      if (link.token != r.pairing_code) continue;
      std::string link_id = link.link_id;
      protocol::PairingFrame answer = r;
      auto done = co_await core.complete_invite_pairing->complete_invite_pairing(std::move(link_id), std::move(answer));
      if (done) {
        base::log::info(kRelayClientTarget, "invite link pairing completed", {{"contact_id", *done}});
        co_return;
      }
      base::log::debug(kRelayClientTarget, "invite completion failed, trying pairing code path",
                       {{"error", done.error().display()}});
      break;
    }
  }
  const bool is_own_echo = r.mailbox_id && *r.mailbox_id == own_mailbox_id;
  const bool has_initiator_eph = core.pairing_code->has_ephemeral(r.pairing_code);
  base::log::debug(kRelayClientTarget, "pairing code: evaluating PairingResult",
                   {{"code", shown},
                    {"is_own_echo", is_own_echo},
                    {"has_initiator_eph", has_initiator_eph},
                    {"peer_pubkey_hex", base::hex_encode(*r.pubkey)}});
  if (is_own_echo) {
    base::log::debug(kRelayClientTarget, "pairing code: own registration echo, waiting for peer", {{"code", shown}});
    co_return;
  }
  if (core.pairing_code->is_expired_code(r.pairing_code)) {
    // The key pair of this code was made here and expired unused: answering as a responder would
    // pair the two sides under different keys.
    base::log::warn(kRelayClientTarget, "pairing code expired; answer ignored", {{"code", shown}});
    co_return;
  }
  if (has_initiator_eph) {
    co_await initiator_path(r, core, shown);
    co_return;
  }
  if (core.pairing_code->is_completed_code(r.pairing_code)) {
    // Both sides see each answer more than once (a look-up answer and the relay's forward). Taking
    // a repeat down the responder path would pair again and answer again, and the other side would
    // do the same with that answer, back and forth for as long as both stay connected.
    base::log::debug(kRelayClientTarget, "pairing code: answer for a completed code dropped", {{"code", shown}});
    co_return;
  }
  if (!core.pairing_code->is_registered(r.pairing_code)) {
    // Answering a code this agent's user never entered would let the relay, or anyone who learnt
    // the code, plant a paired contact here and get an answer signed by this identity.
    base::log::warn(kRelayClientTarget, "pairing result for a code not looked up here; dropped", {{"code", shown}});
    co_return;
  }
  base::log::debug(kRelayClientTarget, "pairing code: entering responder path (no stored ephemeral)", {{"code", shown}});
  co_await responder_path(r, core);
}

asio::awaitable<void> handle_relay_frame(protocol::Frame frame, agent::AgentCore& core,
                                         const protocol::MailboxId& own_mailbox_id) {
  switch (frame.kind()) {
    case protocol::FrameKind::Deliver: {
      auto* envelope = frame.get_if<protocol::Envelope>();
      if (envelope == nullptr) break;
      std::vector<protocol::Envelope> one;
      one.push_back(std::move(*envelope));
      co_await handle_delivered_frames(std::move(one), core);
      co_return;
    }
    case protocol::FrameKind::Receipt:
      if (const auto* receipt = frame.get_if<protocol::ReceiptFrame>()) co_await handle_receipt(*receipt, core);
      co_return;
    case protocol::FrameKind::Error:
      if (const auto* error = frame.get_if<protocol::ErrorFrame>()) co_await handle_error(*error, core);
      co_return;
    case protocol::FrameKind::PairingResult:
      if (const auto* pairing = frame.get_if<protocol::PairingFrame>()) {
        protocol::PairingFrame owned = *pairing;
        co_await handle_pairing_result(std::move(owned), core, own_mailbox_id);
      }
      co_return;
    case protocol::FrameKind::Ping:
      if (const auto* ping = frame.get_if<protocol::PingFrame>()) {
        protocol::PongFrame pong;
        pong.timestamp = ping->timestamp;
        auto queue = co_await core.outbound_queue->lock();
        (void)queue->enqueue(protocol::Frame::pong(std::move(pong)));
      }
      co_return;
    case protocol::FrameKind::Pong:
      if (const auto* pong = frame.get_if<protocol::PongFrame>()) co_await handle_pong(*pong, core);
      co_return;
    default:
      break;
  }
  base::log::trace(kRelayClientTarget, "ignoring relay frame type");
}

}  // namespace tavrel::zizaru
