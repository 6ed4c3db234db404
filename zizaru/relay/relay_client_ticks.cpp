// The five interval tasks of a relay connection and the outbound drain.

#include <fmt/format.h>

#include "agent/observability/outbound_drops.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "protocol/envelope.hpp"
#include "zizaru/relay/relay_client.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

namespace {

std::string_view scope_label(std::uint8_t source) {
  switch (source) {
    case 0: return "invite_create";
    case 1: return "accept";
    default: return "register";
  }
}

protocol::Frame lookup_for(const std::string& code) {
  protocol::PairingFrame lookup;
  lookup.pairing_code = code;
  return protocol::Frame::pairing_lookup(std::move(lookup));
}

asio::awaitable<void> send_quietly(const protocol::Frame& frame, const FrameSender& send) {
  auto encoded = protocol::encode_frame(frame);
  if (!encoded) co_return;
  (void)co_await send(std::move(*encoded));
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace relay_client_ticks_detail {

// The outbox rows given up and the rows due, read for one outbox tick.
struct OutboxPick {
  agent::Result<std::vector<std::string>> exhausted;
  agent::Result<std::vector<agent::OutboxEntry>> due;
};

}  // namespace relay_client_ticks_detail

namespace {

using relay_client_ticks_detail::OutboxPick;

asio::awaitable<OutboxPick> pick_outbox(agent::AgentCore& core) {
  auto exhausted = co_await core.outbox->give_up_exhausted();
  auto due = co_await core.outbox->due_entries();
  co_return OutboxPick{std::move(exhausted), std::move(due)};
}

}  // namespace

asio::awaitable<void> relay_outbound_tick(agent::AgentCore& core, const FrameSender& send) {
  // First, the pairing frames the queue once refused.
  std::uint64_t expired = 0;
  std::vector<agent::StashedFrame> stashed = core.pending_pairing_frames->drain(expired);
  if (expired > 0) {
    base::log::warn(kRelayClientTarget,
                    fmt::format("pending_pairing_frames: {} frames expired past MAX_STASH_AGE — operator should "
                                "investigate sustained relay backpressure (see pending_frame_expired metric)",
                                expired),
                    {{"expired_count", expired}});
  }
  if (!stashed.empty()) {
    base::log::debug(kRelayClientTarget, "pending_pairing_frames: re-delivering W146 stashed frames",
                     {{"count", static_cast<std::uint64_t>(stashed.size())}});
  }
  std::vector<agent::StashedFrame> unsent;
  for (agent::StashedFrame& entry : stashed) {
    auto encoded = protocol::encode_frame(entry.frame);
    if (!encoded) {
      base::log::warn(kRelayClientTarget,
                      "pending_pairing_frames: encode failed — dropping stashed frame (encode errors are not transient)",
                      {{"error", encoded.error().message}, {"callsite", entry.origin}});
      continue;
    }
    auto sent = co_await send(std::move(*encoded));
    if (sent) {
      base::log::info(kRelayClientTarget,
                      "pending_pairing_frames: re-delivery succeeded — W146 divergence closed without operator cleanup",
                      {{"callsite", entry.origin}, {"scope", scope_label(entry.source)}});
    } else {
      base::log::warn(kRelayClientTarget,
                      "pending_pairing_frames: send failed during reconnect window — re-stashing for next 1s tick "
                      "(original stashed_at preserved)",
                      {{"error", sent.error()}, {"callsite", entry.origin}, {"scope", scope_label(entry.source)}});
      unsent.push_back(std::move(entry));
    }
  }
  for (agent::StashedFrame& entry : unsent) core.pending_pairing_frames->insert(std::move(entry));

  // Then the control-frame queue, taken out whole; nothing is sent under its lock.
  std::vector<protocol::Frame> frames;
  {
    auto queue = co_await core.outbound_queue->lock();
    frames = queue->drain();
  }
  std::vector<protocol::Frame> failed;
  for (protocol::Frame& frame : frames) {
    if (const auto* pairing = frame.get_if<protocol::PairingFrame>(); pairing != nullptr) {
      if (frame.kind() == protocol::FrameKind::PairingRegister) {
        base::log::debug(kRelayClientTarget, "relay_outbound: sending PairingRegister",
                         {{"code", redact_code(pairing->pairing_code)}});
      } else if (frame.kind() == protocol::FrameKind::PairingLookup) {
        base::log::debug(kRelayClientTarget, "relay_outbound: sending PairingLookup",
                         {{"code", redact_code(pairing->pairing_code)}});
      }
    }
    auto encoded = protocol::encode_frame(frame);
    if (!encoded) {
      base::log::warn(kRelayClientTarget, "relay_outbound: frame encode failed — dropping (not a transient condition)",
                      {{"error", encoded.error().message}});
      continue;
    }
    auto sent = co_await send(std::move(*encoded));
    if (!sent) {
      base::log::warn(kRelayClientTarget,
                      "relay_outbound: send failed (likely WS reconnect window) — re-queuing control frame for next "
                      "cycle (FWD-AC-06)",
                      {{"error", sent.error()}});
      failed.push_back(std::move(frame));
    }
  }
  // Frames whose send failed go back into the queue, ahead of those queued since, for the next tick.
  if (!failed.empty()) {
    auto queue = co_await core.outbound_queue->lock();
    queue->requeue_failed_control(std::move(failed));
  }
}

asio::awaitable<void> outbox_tick(agent::AgentCore& core, const FrameSender& send) {
  // Both reads run on the blocking pool as one unit: one crossing there and back, not two.
  auto pick = base::run_on_pool(pick_outbox(core));
  OutboxPick picked = co_await std::move(pick);
  // Rows that used up their attempts end here, so they never fill the outbox for ever.
  if (picked.exhausted) {
    for (const std::string& id : *picked.exhausted) {
      base::log::warn(kRelayClientTarget, "max retries exceeded — marking failed", {{"message_id", id}});
    }
  }
  agent::Result<std::vector<agent::OutboxEntry>>& due = picked.due;
  if (!due) co_return;
  // The rows sent are settled together once every frame is out: one transaction instead of two
  // per message. Nothing else runs on the connection meanwhile, so no receipt can overtake them.
  std::vector<agent::OutboxService::SentRow> sent_rows;
  sent_rows.reserve(due->size());
  for (agent::OutboxEntry& entry : *due) {
    auto envelope = protocol::decode_envelope(entry.envelope_blob);
    if (!envelope) {
      // A row that cannot be read now never will be: it fails instead of being skipped for ever.
      base::log::warn(kRelayClientTarget, "outbox envelope undecodable — marking failed",
                      {{"message_id", entry.message_id}, {"error", envelope.error().message}});
      std::string id = entry.message_id;
      (void)co_await core.outbox->give_up(std::move(id));
      continue;
    }
    auto encoded = protocol::encode_frame(protocol::Frame::send(std::move(*envelope)));
    if (!encoded) continue;
    auto sent = co_await send(std::move(*encoded));
    if (!sent) continue;
    agent::OutboxService::SentRow row;
    // Only a 16-byte id names a message; it is marked under its canonical lower-case form.
    if (auto id_bytes = base::hex_decode(entry.message_id); id_bytes && id_bytes->size() == 16) {
      row.message_id = base::hex_encode(*id_bytes);
    }
    row.outbox_id = entry.outbox_id;
    sent_rows.push_back(std::move(row));
  }
  if (!sent_rows.empty()) (void)co_await core.outbox->settle_sent(std::move(sent_rows));
}

asio::awaitable<void> invite_lookup_tick(agent::AgentCore& core, const FrameSender& send) {
  auto links = co_await core.invite_link->list_active();
  if (links) {
    for (const agent::InviteLinkRow& link : *links) {
      protocol::Frame frame = lookup_for(link.token);
      co_await send_quietly(frame, send);
    }
  }
  for (const std::string& code : core.pairing_code->pending_codes()) {
    protocol::Frame frame = lookup_for(code);
    co_await send_quietly(frame, send);
  }
  const std::vector<std::string> registered = core.pairing_code->prune_registrations();
  if (!registered.empty()) {
    base::log::debug(kRelayClientTarget, "polling pending pairing code lookups",
                     {{"count", static_cast<std::uint64_t>(registered.size())}});
    for (const std::string& code : registered) {
      if (!core.pairing_code->lookup_due(code)) continue;
      protocol::Frame frame = lookup_for(code);
      co_await send_quietly(frame, send);
    }
  }
  // Forgets the back-off of codes that are no longer registered.
  core.pairing_code->prune_lookup_backoff();
}

asio::awaitable<void> heartbeat_tick(const RelayClock& clock, const FrameSender& send) {
  const std::int64_t now = clock.now();
  protocol::Frame ping = protocol::Frame::ping(protocol::PingFrame{static_cast<std::uint64_t>(now < 0 ? 0 : now)});
  co_await send_quietly(ping, send);
}

asio::awaitable<void> turn_refresh_tick(agent::AgentCore& core) {
  auto expiring = co_await core.state->turn_credentials_expiring();
  if (expiring && *expiring) {
    base::log::debug(kRelayClientTarget, "TURN credentials expiring — next heartbeat ping will trigger refresh via Pong");
  }
}

}  // namespace tavrel::zizaru
