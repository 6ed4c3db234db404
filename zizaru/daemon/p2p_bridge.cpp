#include "zizaru/daemon/p2p_bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/outbound_queue.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/p2p/service.hpp"
#include "agent/services/contacts.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/strand.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/payload.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;
using agent::p2p::P2pEvent;

namespace {

constexpr std::string_view kP2pBridgeTarget = "tavrel_zizaru::daemon";
using CoreRef = std::shared_ptr<agent::AgentCore>;

std::string signal_type_text(agent::P2PSignalKind kind) {
  return fmt::format("Discriminant({})", static_cast<int>(kind));
}

// Nothing overtakes the relay queue: the contact's epoch steps still waiting in the outbox (sealed
// before the signal, so the contact needs them to open it), oldest first.
agent::Result<std::vector<protocol::Envelope>> pending_epoch_steps(agent::Database& db, const std::string& contact_id) {
  return db.with_connection([&](agent::Connection& c) -> agent::Result<std::vector<protocol::Envelope>> {
    auto stmt = c.prepare(
        "SELECT o.envelope_blob FROM outbox o JOIN messages m ON m.message_id = o.message_id WHERE m.contact_id = ?1 "
        "AND m.direction = 'outgoing' AND m.content_type = 'EpochRatchet' AND m.status = 'sending' ORDER BY o.rowid");
    if (!stmt) return agent::fail(std::move(stmt).error());
    const std::array<agent::SqlValue, 1> values{contact_id};
    if (auto bound = stmt->bind_all(values); !bound) return agent::fail(std::move(bound).error());
    std::vector<protocol::Envelope> envelopes;
    for (;;) {
      auto row = stmt->step();
      if (!row) return agent::fail(std::move(row).error());
      if (!*row) break;
      auto blob = stmt->get<agent::Blob>(0);
      if (!blob) return agent::fail(std::move(blob).error());
      auto envelope = protocol::decode_envelope(*blob);
      if (!envelope) return agent::fail(agent::AgentError::database("outbox envelope does not decode"));
      envelopes.push_back(std::move(*envelope));
    }
    return envelopes;
  });
}

asio::awaitable<void> send_signal(agent::AgentCore& core, const std::string& contact_id, const agent::p2p::P2PSignal& signal) {
  const std::string json = agent::p2p::write_p2p_signal(signal);
  auto contact = co_await core.contacts->get_contact(contact_id);
  if (!contact || !*contact) {
    base::log::warn(kP2pBridgeTarget, "P2P signal: contact not found", {{"contact_id", contact_id}});
    co_return;
  }
  auto mailbox = base::hex_decode_array<32>((*contact)->mailbox_id);
  if (!mailbox) {
    base::log::warn(kP2pBridgeTarget, "P2P signal: invalid mailbox_id hex");
    co_return;
  }
  // Read before sealing: a step queued after this read would be sealed after the signal too.
  agent::Database* db = core.db.get();
  auto read_steps = [db, &contact_id] { return pending_epoch_steps(*db, contact_id); };
  auto steps = co_await agent::sql::blocking(read_steps);
  protocol::PlaintextPayload payload;
  payload.content_type = protocol::ContentKind::P2PSignal;
  payload.body.assign(json.begin(), json.end());
  // Sealed with its step in hand: the contact opens only an unbroken run of this chain, so a signal
  // that never leaves must give its step back or every later message to the contact fails to open.
  auto sealed = co_await core.crypto->encrypt_to_wire(*mailbox, payload, std::numeric_limits<std::size_t>::max());
  if (!sealed) {
    base::log::warn(kP2pBridgeTarget, "failed to encrypt P2P signal", {{"error", sealed.error().display()}});
    co_return;
  }
  auto& wire = std::get<agent::seal_outcome::Sealed>(*sealed);
  std::vector<protocol::Frame> frames;
  if (steps) {
    for (auto& step : *steps) frames.push_back(protocol::Frame::send(std::move(step)));
  }
  frames.push_back(protocol::Frame::send(std::move(wire.envelope)));
  std::optional<agent::AgentError> refused;
  {
    auto queue = co_await core.outbound_queue->lock();
    if (queue->fifo().size() + frames.size() > agent::OutboundQueue::kControlCap) {
      refused = agent::AgentError(agent::AgentErrorKind::kOutboundBackpressure);
    } else {
      for (auto& frame : frames) {
        if (auto queued = queue->enqueue(std::move(frame)); !queued) refused = queued.error();
      }
    }
  }
  if (refused) {
    co_await core.crypto->undo_send_step(*mailbox, std::move(wire.step));
    agent::record_outbound_drop(agent::OutboundDropReason::kBackpressure, 1);
    base::log::warn(kP2pBridgeTarget,
                    "OutboundQueue backpressure — P2P signal frame dropped (caller will retry on next ICE tick)",
                    {{"error", refused->display()}, {"contact_id", contact_id}, {"callsite", "daemon::P2P_signal"}});
    co_return;
  }
  base::log::debug(kP2pBridgeTarget, "P2P signal queued for relay",
                   {{"contact_id", contact_id}, {"signal_type", signal_type_text(signal.type)}});
}

asio::awaitable<void> route_inbound(agent::p2p::P2pService& service, agent::p2p::InboundP2PSignal inbound) {
  agent::p2p::P2pCommand command = agent::p2p::P2pSignalCommand{inbound.first, std::move(inbound.second)};
  if (co_await service.send_command(std::move(command)) == base::SendStatus::kClosed) {
    base::log::warn(kP2pBridgeTarget, "failed to route inbound P2P signal to event loop",
                    {{"error", agent::AgentError(agent::AgentErrorKind::kP2P, "event loop closed").display()}});
    co_return;
  }
  base::log::debug(kP2pBridgeTarget, "inbound P2P signal routed to event loop", {{"contact_id", inbound.first}});
}

// Logs the event, or sends the signal it carries.
asio::awaitable<void> handle_event(agent::AgentCore& core, P2pEvent event) {
  if (auto* signal = std::get_if<agent::p2p::P2pSignalEvent>(&event)) {
    co_await send_signal(core, signal->contact_id, signal->signal);
  } else if (auto* state = std::get_if<agent::p2p::P2pStateChanged>(&event)) {
    base::log::info(kP2pBridgeTarget, "P2P connection state changed",
                    {{"contact_id", state->contact_id}, {"state", agent::p2p::p2p_connection_state_name(state->state)}});
  } else if (auto* opened = std::get_if<agent::p2p::P2pChannelOpened>(&event)) {
    base::log::info(kP2pBridgeTarget, "P2P DataChannel opened", {{"contact_id", opened->contact_id}});
  } else if (auto* data = std::get_if<agent::p2p::P2pDataReceived>(&event)) {
    // Nothing reads, stores or forwards the bytes.
    base::log::info(kP2pBridgeTarget, "P2P data received",
                    {{"contact_id", data->contact_id}, {"len", data->data.size()}});
  }
}

asio::awaitable<std::optional<agent::p2p::P2PSignalReceiver>> take_inbound_queue(agent::AgentCore& core) {
  if (!core.p2p_signals) co_return std::nullopt;
  auto slot = co_await core.p2p_signals->lock();
  std::optional<agent::p2p::P2PSignalReceiver> taken = std::move(*slot);
  slot->reset();
  co_return taken;
}

// Never completes: stands for the inbound queue when another taker has it.
asio::awaitable<std::optional<agent::p2p::InboundP2PSignal>> next_inbound(
    std::optional<agent::p2p::P2PSignalReceiver>& inbound, base::CancellationToken& never) {
  if (inbound) co_return co_await inbound->receive();
  co_await never.cancelled();
  co_return std::nullopt;
}

asio::awaitable<std::optional<P2pEvent>> next_event(agent::p2p::P2pService& service) {
  auto events = co_await service.events().lock();
  if (!*events) co_return std::nullopt;
  co_return co_await (*events)->receive();
}

}  // namespace

asio::awaitable<void> p2p_signal_bridge(CoreRef core, base::CancellationToken shutdown) {
  using namespace asio::experimental::awaitable_operators;
  if (!core->p2p) {
    base::log::debug(kP2pBridgeTarget, "P2P bridge: no event loop, exiting");
    co_return;
  }
  agent::p2p::P2pService& service = *core->p2p;
  auto inbound = co_await take_inbound_queue(*core);
  base::CancellationToken never;
  // An inbound queue whose senders are gone waits like a missing one.
  bool inbound_open = inbound.has_value();
  for (;;) {
    std::optional<agent::p2p::P2PSignalReceiver> none;
    auto race = base::on_strand(shutdown.cancelled() || next_inbound(inbound_open ? inbound : none, never) ||
                                next_event(service));
    auto next = co_await std::move(race);
    if (next.index() == 0) co_return;
    if (next.index() == 1) {
      auto item = std::get<1>(std::move(next));
      if (!item) {
        inbound_open = false;
        continue;
      }
      co_await route_inbound(service, std::move(*item));
      continue;
    }
    auto event = std::get<2>(std::move(next));
    if (!event) {
      base::log::info(kP2pBridgeTarget, "P2P event loop closed");
      co_return;
    }
    co_await handle_event(*core, std::move(*event));
  }
}

}  // namespace tavrel::zizaru
