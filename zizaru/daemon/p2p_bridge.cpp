#include "zizaru/daemon/p2p_bridge.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdint>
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
#include "base/random.hpp"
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
  if (!steps) {
    // Sent without them, the signal would overtake steps the contact needs first; nothing is
    // sealed, so no step of the ratchet is taken.
    base::log::warn(kP2pBridgeTarget, "P2P signal: pending epoch steps could not be read",
                    {{"error", steps.error().display()}, {"contact_id", contact_id}});
    co_return;
  }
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
  for (auto& step : *steps) frames.push_back(protocol::Frame::send(std::move(step)));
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

enum class Source : std::uint8_t { kStop, kInbound, kEvent };

// A fresh order on every pass: under a steady stream of one kind the other still gets its turn.
std::array<Source, 3> examination_order() {
  std::array<Source, 3> order{Source::kStop, Source::kInbound, Source::kEvent};
  for (std::size_t i = order.size() - 1; i > 0; --i) std::swap(order[i], order[static_cast<std::size_t>(base::random_uniform_u64(i + 1))]);
  return order;
}

class SignalBridge {
 public:
  SignalBridge(CoreRef core, base::CancellationToken shutdown, std::optional<agent::p2p::P2PSignalReceiver> inbound)
      : core_(std::move(core)),
        service_(*core_->p2p),
        shutdown_(std::move(shutdown)),
        inbound_(std::move(inbound)),
        inbound_open_(inbound_.has_value()) {}

  asio::awaitable<void> run() {
    for (;;) {
      forget_taken();
      if (!take_ready()) co_await wait_for_any();
      if (taken_.stop) co_return;
      const bool going_on = co_await handle_taken();
      if (!going_on) co_return;
    }
  }

 private:
  // What one wait took. Two branches of a race can both finish before the first one's end cancels
  // the other, so each keeps what it took here rather than in the race's answer: nothing is lost.
  struct Taken {
    bool stop = false;
    std::optional<std::optional<agent::p2p::InboundP2PSignal>> inbound;  // outer: something was taken
    std::optional<std::optional<P2pEvent>> event;
    std::optional<base::SendStatus> sent;
  };

  // Not inline in a coroutine: g++ 12 mishandles an aggregate temporary there.
  void forget_taken() { taken_ = Taken{}; }

  // Takes one thing that is ready now, examining the three sources in a random order.
  bool take_ready() {
    for (const Source source : examination_order()) {
      switch (source) {
        case Source::kStop:
          if (shutdown_.is_cancelled()) taken_.stop = true;
          break;
        case Source::kInbound:
          if (inbound_open_) {
            if (auto item = inbound_->try_receive()) taken_.inbound.emplace(std::move(item));
          }
          break;
        case Source::kEvent:
          if (auto events = service_.events().try_lock(); events && **events) {
            if (auto event = (**events)->try_receive()) taken_.event.emplace(std::move(event));
          }
          break;
      }
      if (taken_.stop || taken_.inbound || taken_.event) return true;
    }
    return false;
  }

  asio::awaitable<void> wait_for_any() {
    using namespace asio::experimental::awaitable_operators;
    auto race = base::on_strand(take_stop() || take_inbound() || take_event());
    (void)co_await std::move(race);
  }

  // False: the bridge ends.
  asio::awaitable<bool> handle_taken() {
    // No co_await inside a condition: g++ 12 destroys the awaitable of a branch not taken.
    if (taken_.event) {
      const bool going_on = co_await on_event(*taken_.event);
      if (!going_on) co_return false;
    }
    if (!taken_.inbound) co_return true;
    auto item = std::move(*taken_.inbound);
    if (!item) {
      // The pipeline's side is gone: from now on the inbound queue waits like a missing one.
      inbound_open_ = false;
      co_return true;
    }
    const bool going_on = co_await route_inbound(*item);
    co_return going_on;
  }

  // Waits for room in the command queue, taking and handling the loop's events meanwhile: the loop
  // may itself be waiting for room in the event queue, which only this bridge makes. False: the
  // bridge ends.
  asio::awaitable<bool> route_inbound(const agent::p2p::InboundP2PSignal& inbound) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      forget_taken();
      agent::p2p::P2pCommand command = agent::p2p::P2pSignalCommand{inbound.first, inbound.second};
      auto race = base::on_strand(take_stop() || put_command(std::move(command)) || take_event());
      (void)co_await std::move(race);
      if (taken_.event) {
        const bool going_on = co_await on_event(*taken_.event);
        if (!going_on) co_return false;
      }
      if (taken_.sent) {
        log_routed(*taken_.sent, inbound.first);
        co_return true;
      }
      if (taken_.stop) co_return false;
    }
  }

  static void log_routed(base::SendStatus status, const std::string& contact_id) {
    if (status == base::SendStatus::kClosed) {
      base::log::warn(kP2pBridgeTarget, "failed to route inbound P2P signal to event loop",
                      {{"error", agent::AgentError(agent::AgentErrorKind::kP2P, "event loop closed").display()}});
      return;
    }
    base::log::debug(kP2pBridgeTarget, "inbound P2P signal routed to event loop", {{"contact_id", contact_id}});
  }

  // False: the event queue has ended and with it the bridge.
  asio::awaitable<bool> on_event(std::optional<P2pEvent>& event) {
    if (!event) {
      base::log::info(kP2pBridgeTarget, "P2P event loop closed");
      co_return false;
    }
    co_await handle_event(*core_, std::move(*event));
    co_return true;
  }

  // The branches of a wait; each records what it took in taken_.
  asio::awaitable<void> take_stop() {
    co_await shutdown_.cancelled();
    taken_.stop = true;
  }
  // Never finishes without an open inbound queue.
  asio::awaitable<void> take_inbound() {
    if (!inbound_open_) {
      co_await never_.cancelled();
      co_return;
    }
    auto item = co_await inbound_->receive();
    taken_.inbound.emplace(std::move(item));
  }
  // The event lock is held for the wait alone.
  asio::awaitable<void> take_event() {
    auto events = co_await service_.events().lock();
    if (!*events) {
      taken_.event.emplace(std::nullopt);
      co_return;
    }
    auto event = co_await (*events)->receive();
    taken_.event.emplace(std::move(event));
  }
  asio::awaitable<void> put_command(agent::p2p::P2pCommand command) {
    const auto status = co_await service_.send_command(std::move(command));
    taken_.sent = status;
  }

  CoreRef core_;
  agent::p2p::P2pService& service_;
  base::CancellationToken shutdown_;
  std::optional<agent::p2p::P2PSignalReceiver> inbound_;
  bool inbound_open_;
  base::CancellationToken never_;
  Taken taken_;
};

asio::awaitable<void> run_bridge(CoreRef core, base::CancellationToken shutdown) {
  auto inbound = co_await take_inbound_queue(*core);
  SignalBridge bridge(std::move(core), std::move(shutdown), std::move(inbound));
  co_await bridge.run();
}

}  // namespace

asio::awaitable<void> p2p_signal_bridge(CoreRef core, base::CancellationToken shutdown) {
  if (!core->p2p) {
    base::log::debug(kP2pBridgeTarget, "P2P bridge: no event loop, exiting");
    co_return;
  }
  co_await run_bridge(std::move(core), std::move(shutdown));
}

}  // namespace tavrel::zizaru
