#include "agent/p2p/event_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/log/log.hpp"

namespace tavrel::agent::p2p {

namespace asio = boost::asio;
using boost::asio::ip::udp;

namespace {

constexpr std::string_view kTarget = kP2pLoopTarget;

rtc::Endpoint to_rtc_endpoint(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return rtc::Endpoint::ipv4(address.to_v4().to_bytes(), endpoint.port());
  if (address.to_v6().is_v4_mapped()) {
    return rtc::Endpoint::ipv4(asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes(),
                               endpoint.port());
  }
  rtc::Endpoint converted;
  converted.family = rtc::Endpoint::Family::kIpv6;
  const auto bytes = address.to_v6().to_bytes();
  std::memcpy(converted.address.data(), bytes.data(), bytes.size());
  converted.port = endpoint.port();
  return converted;
}

udp::endpoint to_udp_endpoint(const rtc::Endpoint& endpoint) {
  if (endpoint.is_ipv4()) {
    asio::ip::address_v4::bytes_type bytes{};
    std::memcpy(bytes.data(), endpoint.address.data(), bytes.size());
    return {asio::ip::address_v4(bytes), endpoint.port};
  }
  asio::ip::address_v6::bytes_type bytes{};
  std::memcpy(bytes.data(), endpoint.address.data(), bytes.size());
  return {asio::ip::address_v6(bytes), endpoint.port};
}

Result<void> p2p_failure(std::string text) { return fail(AgentError(AgentErrorKind::kP2P, std::move(text))); }

void send_reply(P2pReplySender& reply, Result<void> result) {
  // A receiver that is gone drops the answer.
  (void)reply.try_send(std::move(result));
}

std::optional<P2pConnectionState> mapped_state(rtc::IceConnectionState state) {
  switch (state) {
    case rtc::IceConnectionState::kNew: return P2pConnectionState::New;
    case rtc::IceConnectionState::kChecking: return P2pConnectionState::Connecting;
    case rtc::IceConnectionState::kConnected:
    case rtc::IceConnectionState::kCompleted: return P2pConnectionState::Connected;
    case rtc::IceConnectionState::kDisconnected: return P2pConnectionState::Disconnected;
  }
  return std::nullopt;
}

// The stack's event as the loop reports it, with the peer's channel id kept up to date.
std::optional<P2pEvent> translate_event(P2pPeer& peer, rtc::ConnectionEvent event) {
  using Kind = rtc::ConnectionEvent::Kind;
  switch (event.kind) {
    case Kind::kIceStateChanged:
      if (const auto state = mapped_state(event.ice_state)) return P2pStateChanged{peer.contact_id, *state};
      return std::nullopt;
    case Kind::kChannelOpened:
      peer.channel_id = event.channel_id;
      return P2pChannelOpened{peer.contact_id};
    case Kind::kChannelMessage: return P2pDataReceived{peer.contact_id, std::move(event.data)};
    case Kind::kChannelClosed: peer.channel_id.reset(); return std::nullopt;
    case Kind::kFailed: return std::nullopt;
  }
  return std::nullopt;
}

std::string signal_discriminant(P2PSignalKind kind) {
  return fmt::format("Discriminant({})", static_cast<int>(kind));
}

// Rung by the receive task after each datagram it queues and by the command pump for each command,
// so that the loop takes both as they come rather than at its tick. All share the loop's thread.
class DatagramBell {
 public:
  explicit DatagramBell(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void ring() {
    rung_ = true;
    timer_.cancel();
  }
  // Whether it rang since the last take.
  bool take() { return std::exchange(rung_, false); }
  // Until it rings (at once when it rang since the last take).
  asio::awaitable<void> wait() {
    if (rung_) co_return;
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  asio::steady_timer timer_;
  bool rung_ = false;
};

// Takes commands off the queue one at a time and holds each until the loop takes it, ringing the
// bell. The loop waits on the bell and a deadline only: a receive given up when another wait won
// could have taken a command with it, and that command (and its reply) would be lost.
class CommandPump {
 public:
  CommandPump(const asio::any_io_executor& executor, P2pCommandReceiver commands, std::shared_ptr<DatagramBell> bell)
      : commands_(std::move(commands)), bell_(std::move(bell)), room_(executor, asio::steady_timer::time_point::max()) {}

  // Until the queue closes or `cancel` fires (the loop has ended).
  asio::awaitable<void> run(base::CancellationToken cancel) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      auto next = co_await (cancel.cancelled_or_aborted() || commands_.receive());
      if (next.index() == 0) co_return;
      auto command = std::get<1>(std::move(next));
      const bool closed = !command;
      held_.emplace(std::move(command));
      bell_->ring();
      if (closed) co_return;
      while (held_ && !cancel.is_cancelled()) (void)co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (cancel.is_cancelled()) co_return;
    }
  }

  // The command held, if any; an empty one inside means the queue has closed.
  std::optional<std::optional<P2pCommand>> take() {
    auto out = std::exchange(held_, std::nullopt);
    if (out) room_.cancel();
    return out;
  }

  void stop() { room_.cancel(); }

 private:
  P2pCommandReceiver commands_;
  std::shared_ptr<DatagramBell> bell_;
  asio::steady_timer room_;
  std::optional<std::optional<P2pCommand>> held_;
};

class P2pLoop {
 public:
  P2pLoop(base::Clock& clock, P2pEventSender events, std::shared_ptr<udp::socket> socket, rtc::Endpoint local,
          std::vector<rtc::Endpoint> candidates)
      : clock_(clock),
        events_(std::move(events)),
        socket_(std::move(socket)),
        local_(local),
        candidates_(std::move(candidates)) {}

  // Takes the datagrams queued, drives every peer, then takes the command waiting, if any, or waits
  // for a command, a datagram, the nearest deadline of a connection or the tick, whichever comes
  // first. A command waiting is taken on every turn, so a stream of datagrams does not hold
  // commands back.
  asio::awaitable<void> run(CommandPump& commands, base::ChannelReceiver<P2pDatagram>& datagrams,
                            DatagramBell& bell) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      (void)bell.take();
      while (auto datagram = datagrams.try_receive()) offer_datagram(*datagram);
      co_await drive_all();
      auto command = commands.take();
      if (!command) {
        if (!bell.take()) (void)co_await (bell.wait() || clock_.sleep_until_or_cancelled(next_wake()));
        continue;
      }
      if (!*command || std::holds_alternative<P2pShutdown>(**command)) {
        if (*command) co_await shut_down();
        co_return;
      }
      co_await handle(std::move(**command));
    }
  }

 private:
  asio::awaitable<void> handle(P2pCommand command) {
    if (auto* connect = std::get_if<P2pConnect>(&command)) co_await on_connect(*connect);
    if (auto* signal = std::get_if<P2pSignalCommand>(&command)) co_await on_signal(*signal);
    if (auto* send = std::get_if<P2pSend>(&command)) on_send(*send);
    if (auto* disconnect = std::get_if<P2pDisconnect>(&command)) co_await on_disconnect(*disconnect);
  }

  base::Expected<std::unique_ptr<rtc::Connection>, std::string> new_connection() const {
    return rtc::Connection::create(clock_.steady_now(), rtc::ConnectionOptions{candidates_, nullptr});
  }

  asio::awaitable<void> on_connect(P2pConnect& command) {
    base::log::info(kTarget, "creating P2P peer connection", {{"contact_id", command.contact_id}});
    auto connection = new_connection();
    std::optional<rtc::PendingOffer> offer;
    if (connection) {
      (*connection)->add_data_channel(std::string(kP2pDataChannelLabel));
      offer = (*connection)->create_offer(clock_.steady_now());
    }
    if (!offer) {
      send_reply(command.reply, p2p_failure("failed to generate SDP offer"));
      co_return;
    }
    std::string sdp = rtc::write_sdp(offer->offer);
    // Events are built as named values: GCC 12 destroys an aggregate temporary of a co_await twice.
    P2pEvent connecting = P2pStateChanged{command.contact_id, P2pConnectionState::Connecting};
    co_await emit(std::move(connecting));
    P2pEvent offer_signal = P2pSignalEvent{command.contact_id, P2PSignal{P2PSignalKind::Offer, std::move(sdp)}};
    co_await emit(std::move(offer_signal));
    peers_.insert_or_assign(command.contact_id,
                            P2pPeer{std::move(*connection), std::move(offer), std::nullopt, command.contact_id});
    send_reply(command.reply, {});
  }

  asio::awaitable<void> on_signal(P2pSignalCommand& command) {
    base::log::debug(kTarget, "P2P signal received",
                     {{"contact_id", command.contact_id}, {"signal_type", signal_discriminant(command.signal.type)}});
    switch (command.signal.type) {
      case P2PSignalKind::Offer: co_await on_offer(command.contact_id, command.signal.text); break;
      case P2PSignalKind::Answer: on_answer(command.contact_id, command.signal.text); break;
      case P2PSignalKind::IceCandidate: on_candidate(command.contact_id, command.signal.text); break;
    }
  }

  asio::awaitable<void> on_offer(const std::string& contact_id, const std::string& text) {
    auto connection = new_connection();
    if (!connection) {
      base::log::warn(kTarget, fmt::format("failed to accept SDP offer: {}", connection.error()));
      co_return;
    }
    const auto offer = rtc::parse_sdp(rtc::SdpType::kOffer, text);
    if (!offer) {
      base::log::warn(kTarget, fmt::format("failed to parse SDP offer for {}: {}", contact_id, offer.error()));
      co_return;
    }
    const auto answer = (*connection)->accept_offer(*offer, clock_.steady_now());
    if (!answer) {
      base::log::warn(kTarget, fmt::format("failed to accept SDP offer: {}", answer.error()));
      co_return;
    }
    P2pEvent answer_signal = P2pSignalEvent{contact_id, P2PSignal{P2PSignalKind::Answer, rtc::write_sdp(*answer)}};
    co_await emit(std::move(answer_signal));
    peers_.insert_or_assign(contact_id, P2pPeer{std::move(*connection), std::nullopt, std::nullopt, contact_id});
  }

  void on_answer(const std::string& contact_id, const std::string& text) {
    const auto found = peers_.find(contact_id);
    if (found == peers_.end()) return;
    P2pPeer& peer = found->second;
    const auto pending = std::exchange(peer.pending_offer, std::nullopt);
    if (!pending) return;
    const auto answer = rtc::parse_sdp(rtc::SdpType::kAnswer, text);
    if (!answer) {
      base::log::warn(kTarget, fmt::format("failed to parse SDP answer for {}: {}", contact_id, answer.error()));
      return;
    }
    const auto accepted = peer.connection->accept_answer(*answer, *pending, clock_.steady_now());
    if (!accepted) base::log::warn(kTarget, fmt::format("failed to accept SDP answer: {}", accepted.error()));
  }

  void on_candidate(const std::string& contact_id, const std::string& text) {
    const auto found = peers_.find(contact_id);
    if (found == peers_.end()) return;
    const auto info = read_candidate_info(text);
    if (!info) {
      base::log::warn(kTarget, fmt::format("failed to parse ICE candidate: {}", info.error()));
      return;
    }
    const auto candidate = rtc::parse_candidate(info->candidate);
    if (!candidate) {
      base::log::warn(kTarget, fmt::format("failed to parse ICE candidate: {}", candidate.error()));
      return;
    }
    // The fragment is read, but our candidates carry none: a connection has one remote ufrag.
    found->second.connection->add_remote_candidate(*candidate, clock_.steady_now());
  }

  void on_send(P2pSend& command) {
    const auto found = peers_.find(command.contact_id);
    if (found == peers_.end()) return send_reply(command.reply, p2p_failure("no session for this contact"));
    P2pPeer& peer = found->second;
    if (!peer.channel_id) return send_reply(command.reply, p2p_failure("no DataChannel for this peer"));
    if (!peer.connection->channel_open(*peer.channel_id)) {
      return send_reply(command.reply, p2p_failure("DataChannel not open yet"));
    }
    const auto written = peer.connection->send(*peer.channel_id, command.data);
    if (!written) return send_reply(command.reply, p2p_failure(fmt::format("DataChannel write: {}", written.error())));
    if (*written == rtc::ChannelSendOutcome::kBufferFull) {
      return send_reply(command.reply, p2p_failure("DataChannel buffer full"));
    }
    send_reply(command.reply, {});
  }

  asio::awaitable<void> on_disconnect(P2pDisconnect& command) {
    base::log::info(kTarget, "P2P disconnect", {{"contact_id", command.contact_id}});
    auto node = peers_.extract(command.contact_id);
    if (node) co_await close_peer(node.mapped());
    P2pEvent disconnected = P2pStateChanged{command.contact_id, P2pConnectionState::Disconnected};
    co_await emit(std::move(disconnected));
  }

  asio::awaitable<void> shut_down() {
    base::log::info(kTarget, "P2P event loop shutting down");
    auto peers = std::exchange(peers_, {});
    for (auto& [contact_id, peer] : peers) co_await close_peer(peer);
  }

  // Disconnects and sends what the disconnect produced (the DTLS close), so the contact's side
  // closes its channel at once rather than when consent runs out.
  asio::awaitable<void> close_peer(P2pPeer& peer) {
    peer.connection->disconnect();
    while (auto transmit = peer.connection->poll_transmit()) co_await send_datagram(*transmit);
  }

  void offer_datagram(const P2pDatagram& datagram) {
    if (datagram.bytes.empty()) return;
    const auto now = clock_.steady_now();
    const rtc::Endpoint source = to_rtc_endpoint(datagram.source);
    for (auto& [contact_id, peer] : peers_) {
      if (peer.connection->accepts(source, datagram.bytes)) {
        peer.connection->handle_datagram(now, source, local_, datagram.bytes);
      }
    }
  }

  asio::awaitable<void> drive_all() {
    std::vector<std::string> contact_ids;
    contact_ids.reserve(peers_.size());
    for (const auto& [contact_id, peer] : peers_) contact_ids.push_back(contact_id);
    for (const auto& contact_id : contact_ids) {
      const auto found = peers_.find(contact_id);
      if (found != peers_.end()) co_await drive(found->second);
    }
  }

  // Serves the connection's timers first, so that what they produce leaves on this turn.
  asio::awaitable<void> drive(P2pPeer& peer) {
    peer.connection->handle_timeout(clock_.steady_now());
    for (;;) {
      if (auto transmit = peer.connection->poll_transmit()) {
        co_await send_datagram(*transmit);
        continue;
      }
      if (auto event = peer.connection->poll_event()) {
        if (auto translated = translate_event(peer, std::move(*event))) co_await emit(std::move(*translated));
        continue;
      }
      break;
    }
  }

  // The tick, or sooner the nearest deadline of a connection; never a deadline already served
  // (at least a millisecond ahead), so a stack that keeps a past deadline cannot spin the loop.
  base::SteadyTime next_wake() const {
    const auto now = clock_.steady_now();
    auto wake = now + kP2pTick;
    for (const auto& [contact_id, peer] : peers_) {
      if (const auto deadline = peer.connection->next_deadline()) wake = std::min(wake, *deadline);
    }
    return std::max(wake, now + std::chrono::milliseconds(1));
  }

  asio::awaitable<void> send_datagram(const rtc::Transmit& transmit) {
    const udp::endpoint destination = to_udp_endpoint(transmit.destination);
    if (!socket_) {
      if (base::log::enabled(base::log::Level::kTrace, kTarget)) {
        base::log::trace(kTarget, "P2P transmit dropped (no socket)",
                         {{"dest", transmit.destination.to_string()}, {"len", transmit.bytes.size()}});
      }
      co_return;
    }
    // The socket does not block: a datagram leaves at once when the kernel has room, without a pass
    // through the scheduler, and waits for room only when it has none.
    boost::system::error_code error;
    std::size_t sent = socket_->send_to(asio::buffer(transmit.bytes), destination, 0, error);
    if (error == asio::error::would_block) {
      std::tie(error, sent) = co_await socket_->async_send_to(asio::buffer(transmit.bytes), destination,
                                                              asio::as_tuple(asio::use_awaitable));
    }
    if (error) {
      base::log::debug(kTarget, "P2P UDP send failed",
                       {{"dest", transmit.destination.to_string()}, {"error", error.message()}});
    } else if (base::log::enabled(base::log::Level::kTrace, kTarget)) {
      base::log::trace(kTarget, "P2P UDP sent", {{"dest", transmit.destination.to_string()}, {"len", sent}});
    }
  }

  // Waits for room; a closed queue drops the event.
  asio::awaitable<void> emit(P2pEvent event) { (void)co_await events_.send(std::move(event)); }

  base::Clock& clock_;
  P2pEventSender events_;
  std::shared_ptr<udp::socket> socket_;
  rtc::Endpoint local_;
  std::vector<rtc::Endpoint> candidates_;
  std::map<std::string, P2pPeer> peers_;
};

std::shared_ptr<udp::socket> bind_p2p_socket(const asio::any_io_executor& executor, const udp::endpoint& bind) {
  auto socket = std::make_shared<udp::socket>(executor);
  boost::system::error_code error;
  socket->open(bind.protocol(), error);
  if (!error) socket->bind(bind, error);
  if (error) {
    base::log::warn(kTarget, fmt::format("failed to bind P2P UDP socket: {} — transmit will be disabled", error.message()));
    return nullptr;
  }
  boost::system::error_code ignored;
  // Sends and receives are tried at once and waited for only when the kernel would block.
  socket->non_blocking(true, error);
  if (error) {
    base::log::warn(kTarget, fmt::format("failed to bind P2P UDP socket: {} — transmit will be disabled", error.message()));
    return nullptr;
  }
  // A burst from a peer can outrun the loop for a moment; the kernel's default buffer would drop it.
  socket->set_option(asio::socket_base::receive_buffer_size(kP2pSocketReceiveBuffer), ignored);
  const auto local = socket->local_endpoint(ignored);
  base::log::info(kTarget, "P2P UDP socket bound", {{"addr", to_rtc_endpoint(local).to_string()}});
  return socket;
}

rtc::Endpoint local_address_of(const std::shared_ptr<udp::socket>& socket) {
  if (!socket) return rtc::Endpoint::ipv4({0, 0, 0, 0}, 0);
  boost::system::error_code error;
  const auto local = socket->local_endpoint(error);
  if (error) return rtc::Endpoint::ipv4({0, 0, 0, 0}, 0);
  return to_rtc_endpoint(local);
}

asio::awaitable<void> p2p_loop_main(P2pCommandReceiver commands, P2pEventSender events,
                                    std::optional<P2pCompletionSender> completion, P2pLoopOptions options,
                                    base::Clock& clock) {
  base::CancellationToken cancel;
  const auto executor = co_await asio::this_coro::executor;
  auto socket = bind_p2p_socket(executor, options.bind);
  auto [datagram_sender, datagram_receiver] = base::bounded_channel<P2pDatagram>(kP2pDatagramQueueCapacity);
  // Shared with the receive task, which may resume once more after the loop has ended.
  auto bell = std::make_shared<DatagramBell>(executor);
  if (socket) {
    asio::co_spawn(executor, p2p_udp_recv_loop(socket, std::move(datagram_sender), cancel, [bell] { bell->ring(); }),
                   asio::detached);
  } else {
    const auto unused = std::move(datagram_sender);
  }
  const rtc::Endpoint local = local_address_of(socket);
  std::vector<rtc::Endpoint> candidates;
  for (const auto& address : options.local_candidates) candidates.push_back(rtc::Endpoint::ipv4(address.to_bytes(), local.port));

  auto pump = std::make_shared<CommandPump>(executor, std::move(commands), bell);
  asio::co_spawn(executor, [pump, cancel]() -> asio::awaitable<void> { co_await pump->run(cancel); }, asio::detached);
  {
    P2pLoop loop(clock, std::move(events), socket, local, std::move(candidates));
    co_await loop.run(*pump, datagram_receiver, *bell);
    cancel.cancel();
    pump->stop();
    if (completion) (void)completion->try_send(std::monostate{});
  }
}

}  // namespace

std::string_view p2p_connection_state_name(P2pConnectionState state) {
  static constexpr std::array<std::string_view, 5> kNames = {"New", "Connecting", "Connected", "Disconnected",
                                                              "Failed"};
  return kNames[static_cast<std::size_t>(state)];
}

std::pair<P2pReplySender, P2pReplyReceiver> p2p_reply_channel() { return base::bounded_channel<Result<void>>(1); }

const std::string& p2p_event_contact(const P2pEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.contact_id; }, event);
}

void run_p2p_event_loop(P2pCommandReceiver commands, P2pEventSender events,
                        std::optional<P2pCompletionSender> completion, P2pLoopOptions options) {
  asio::io_context context(1);
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::system_clock();
  asio::co_spawn(context,
                 p2p_loop_main(std::move(commands), std::move(events), std::move(completion), std::move(options), clock),
                 asio::detached);
  context.run();
}

namespace {

// Queues one datagram for the loop; false once the loop is gone.
asio::awaitable<bool> queue_datagram(base::ChannelSender<P2pDatagram>& datagrams, std::span<const std::uint8_t> bytes,
                                     const udp::endpoint& source, const std::function<void()>& queued) {
  P2pDatagram datagram{{bytes.begin(), bytes.end()}, source};
  if (co_await datagrams.send(std::move(datagram)) == base::SendStatus::kClosed) co_return false;
  if (queued) queued();
  co_return true;
}

}  // namespace

asio::awaitable<void> p2p_udp_recv_loop(std::shared_ptr<udp::socket> socket, base::ChannelSender<P2pDatagram> datagrams,
                                        base::CancellationToken cancel, std::function<void()> queued) {
  using namespace asio::experimental::awaitable_operators;
  std::array<std::uint8_t, kP2pReceiveBufferBytes> buffer{};
  udp::endpoint source;
  for (;;) {
    auto next = co_await (cancel.cancelled_or_aborted() ||
                          socket->async_receive_from(asio::buffer(buffer), source, asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 0) {
      base::log::debug(kTarget, "p2p UDP recv loop: cancel token fired, exiting");
      co_return;
    }
    const auto [error, length] = std::get<1>(next);
    if (error) {
      base::log::trace(kTarget, fmt::format("UDP recv error: {}", error.message()));
      continue;
    }
    if (!co_await queue_datagram(datagrams, {buffer.data(), length}, source, queued)) co_return;
    // What else the kernel holds is taken without a wait each: a burst costs one wait, not one per
    // datagram. A socket left blocking (a caller's own) is read only by the wait above.
    if (!socket->non_blocking()) continue;
    for (;;) {
      boost::system::error_code read_error;
      const std::size_t read = socket->receive_from(asio::buffer(buffer), source, 0, read_error);
      if (read_error || cancel.is_cancelled()) {
        // An error other than an empty queue is left to the wait above, which reports it.
        break;
      }
      if (!co_await queue_datagram(datagrams, {buffer.data(), read}, source, queued)) co_return;
    }
  }
}

}  // namespace tavrel::agent::p2p
