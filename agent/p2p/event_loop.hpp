#pragma once
// The P2P event loop: one thread with its own single-threaded runtime owns every direct peer
// connection of the daemon, one UDP socket shared by all of them and a receive task on it. The rest
// of the daemon reaches it only through two bounded queues: commands in, events out. Each contact
// has at most one peer (one WebRTC connection carrying the data channel "tavrel-data").
// Everything inside runs on the loop's thread; the queue ends are thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/p2p/rtc/connection.hpp"
#include "agent/p2p/signal.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/channel.hpp"
#include "base/time.hpp"

namespace tavrel::agent::p2p {

inline constexpr std::size_t kP2pCommandQueueCapacity = 64;
inline constexpr std::size_t kP2pEventQueueCapacity = 64;
inline constexpr std::size_t kP2pDatagramQueueCapacity = 256;
inline constexpr std::chrono::milliseconds kP2pTick{50};
inline constexpr std::size_t kP2pReceiveBufferBytes = 2048;
inline constexpr int kP2pSocketReceiveBuffer = 2 << 20;  // asked of the kernel for the UDP socket
inline constexpr std::string_view kP2pDataChannelLabel = "tavrel-data";
inline constexpr std::string_view kP2pLoopTarget = "tavrel_agent::p2p::event_loop";

enum class P2pConnectionState : std::uint8_t { New, Connecting, Connected, Disconnected, Failed };
// "New", "Connecting", ...
std::string_view p2p_connection_state_name(P2pConnectionState state);

// A one-shot answer: a channel of one slot, written once with try_send.
using P2pReplySender = base::ChannelSender<Result<void>>;
using P2pReplyReceiver = base::ChannelReceiver<Result<void>>;
std::pair<P2pReplySender, P2pReplyReceiver> p2p_reply_channel();

struct P2pConnect {
  std::string contact_id;
  P2pReplySender reply;
};
struct P2pSignalCommand {
  std::string contact_id;
  P2PSignal signal;
};
struct P2pSend {
  std::string contact_id;
  std::vector<std::uint8_t> data;
  P2pReplySender reply;
};
struct P2pDisconnect {
  std::string contact_id;
};
struct P2pShutdown {};
using P2pCommand = std::variant<P2pConnect, P2pSignalCommand, P2pSend, P2pDisconnect, P2pShutdown>;

struct P2pSignalEvent {
  std::string contact_id;
  P2PSignal signal;
  bool operator==(const P2pSignalEvent&) const = default;
};
struct P2pStateChanged {
  std::string contact_id;
  P2pConnectionState state = P2pConnectionState::New;
  bool operator==(const P2pStateChanged&) const = default;
};
struct P2pChannelOpened {
  std::string contact_id;
  bool operator==(const P2pChannelOpened&) const = default;
};
struct P2pDataReceived {
  std::string contact_id;
  std::vector<std::uint8_t> data;
  bool operator==(const P2pDataReceived&) const = default;
};
using P2pEvent = std::variant<P2pSignalEvent, P2pStateChanged, P2pChannelOpened, P2pDataReceived>;
// The contact every event names.
const std::string& p2p_event_contact(const P2pEvent& event);

using P2pCommandSender = base::ChannelSender<P2pCommand>;
using P2pCommandReceiver = base::ChannelReceiver<P2pCommand>;
using P2pEventSender = base::ChannelSender<P2pEvent>;
using P2pEventReceiver = base::ChannelReceiver<P2pEvent>;
// Fired once when the loop has ended.
using P2pCompletionSender = base::ChannelSender<std::monostate>;

// The daemon keeps the defaults: bound to all interfaces, no local candidate (its connections never
// leave "checking"). A test binds 127.0.0.1:0 and names 127.0.0.1, which takes the socket's port.
struct P2pLoopOptions {
  boost::asio::ip::udp::endpoint bind{boost::asio::ip::address_v4::any(), 0};
  std::vector<boost::asio::ip::address_v4> local_candidates;
  base::Clock* clock = nullptr;  // null: the system clock
};

// One peer connection of a contact.
struct P2pPeer {
  std::unique_ptr<rtc::Connection> connection;
  std::optional<rtc::PendingOffer> pending_offer;  // offering side, until the first answer
  std::optional<std::uint16_t> channel_id;         // while the data channel is open
  std::string contact_id;
};

// One received datagram and where it came from.
struct P2pDatagram {
  std::vector<std::uint8_t> bytes;
  boost::asio::ip::udp::endpoint source;
};

// Runs the loop on the calling thread inside a runtime of its own until `Shutdown` or until every
// command sender is gone; then fires `completion`, if given.
void run_p2p_event_loop(P2pCommandReceiver commands, P2pEventSender events,
                        std::optional<P2pCompletionSender> completion, P2pLoopOptions options = {});

// The loop's receive task: every datagram the socket delivers goes on `datagrams`, waiting for room,
// and `queued` (if given) is called after each; ends when `cancel` fires or the queue's receiver is
// gone.
boost::asio::awaitable<void> p2p_udp_recv_loop(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                               base::ChannelSender<P2pDatagram> datagrams,
                                               base::CancellationToken cancel, std::function<void()> queued = {});

}  // namespace tavrel::agent::p2p
