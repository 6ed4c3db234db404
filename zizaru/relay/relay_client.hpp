#pragma once
// The relay client: one authenticated WebSocket connection to a relay for the life of the daemon.
//
// run_relay_client keeps connections going one after another with back-off and address rotation.
// One connection (run_relay_connection) picks the route (direct or through a CONNECT proxy), runs
// TLS with the pinned trust for wss addresses, authenticates with the cached token or a signed
// statement, and then, on one strand, handles frames and runs the five interval ticks strictly one
// after another, so frames are handled in arrival order. Reading runs a few messages ahead of the
// handling, no further, so a slow handler still holds back reading.
//
// Everything the relay client uses process-wide lives in one RelayContext: the daemon
// builds one from the process; tests build one per agent, so two agents share nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/services/pairing_code.hpp"
#include "base/expected.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/supervise.hpp"
#include "base/time.hpp"
#include "protocol/frame.hpp"
#include "zizaru/relay/auth_recovery.hpp"
#include "zizaru/relay/proxy.hpp"
#include "zizaru/relay/relay_clock.hpp"
#include "zizaru/relay/tls.hpp"

namespace tavrel::zizaru {

inline constexpr std::string_view kRelayClientTarget = "tavrel_zizaru::relay_client";
inline constexpr std::string_view kAuthRecoveryTarget = "tavrel_zizaru::auth_recovery";
inline constexpr std::string_view kAuthRotationTarget = "tavrel_zizaru::auth_rotation";

// This build's relay address when TAVREL_RELAY_URL names none.
std::string_view built_in_relay_url();

class RelayContext {
 public:
  // `clock` and `tokens` must outlive the context. An empty address list gets the built-in address.
  // The short-link client's TLS is built here over the trust's roots; the pins stay with the
  // WebSocket connection.
  RelayContext(std::vector<std::string> relay_urls, RelayTrust trust, AuthTokenCache& tokens, base::Clock& clock,
               EnvReader env);
  RelayContext(const RelayContext&) = delete;
  RelayContext& operator=(const RelayContext&) = delete;

  // The daemon's one context: the addresses from TAVREL_RELAY_URL, the built-in trust, the proxy
  // options stored by init_cli_proxy_flags, the process environment, the system clock.
  static std::unique_ptr<RelayContext> from_process(AuthTokenCache& tokens);

  std::vector<std::string> relay_urls;
  RelayTrust trust;
  AuthTokenCache& tokens;
  base::Clock& clock;
  RelayClock relay_clock;
  std::optional<std::string> relay_proxy;  // --relay-proxy
  bool disable_direct_relay = false;       // --disable-direct-relay
  EnvReader env;
  // The short-link client's TLS, over the trust's roots. Tests may replace it; without one every
  // https request of the short-link client fails.
  std::shared_ptr<boost::asio::ssl::context> short_link_tls;
  // The jitter source of the interval ticks.
  base::UniformDraw draw = base::default_uniform_draw;
  // The auth answer wait.
  std::chrono::nanoseconds auth_timeout = std::chrono::seconds(10);
  // Name resolution, TCP (or the proxy tunnel), TLS and the WebSocket upgrade together.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(20);
};

// ---- Deadlines of an established connection ----

// The heartbeat's period; an established connection that has received nothing at all (no frame,
// no WebSocket ping or pong) for three of them is taken for dead and ended.
inline constexpr std::chrono::seconds kHeartbeatPeriod{30};
inline constexpr std::chrono::seconds kRelaySilenceLimit = 3 * kHeartbeatPeriod;
// The closing handshake's bound, well inside the daemon's shutdown grace period.
inline constexpr std::chrono::seconds kRelayCloseTimeout{1};

// A write of `bytes` must be done within 30 s for every 64 KiB begun (30 s for an empty one): a
// relay that takes in less than about 2 KiB a second is as good as gone.
constexpr std::chrono::seconds relay_write_timeout(std::size_t bytes) {
  constexpr std::size_t kSlice = std::size_t{64} * 1024;
  const std::size_t slices = bytes == 0 ? 1 : (bytes + kSlice - 1) / kSlice;
  return std::chrono::seconds(30) * static_cast<std::int64_t>(slices);
}

// ---- The loop ----

// Splits TAVREL_RELAY_URL as given (nullopt: unset); falls back to the built-in address.
std::vector<std::string> parse_relay_urls(const std::optional<std::string>& value);

// The wait after an ended connection: 1 s after a closed one; 2, 4, 8, 16 s after the 1st, 2nd,
// 3rd, 4th and later failure, plus `jitter_ms` (0-999, read from the wall clock).
std::chrono::milliseconds reconnect_delay(bool failed, std::uint32_t attempt, std::uint32_t jitter_ms);

// Runs connections until `shutdown` is cancelled; returns only then. The daemon supervises it as
// the task "zizaru_relay_client".
boost::asio::awaitable<void> run_relay_client(agent::AgentCore& core, base::CancellationToken shutdown,
                                              RelayContext& ctx);

// ---- One connection ----

struct RelayTarget {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool tls = false;
  std::string path;  // "/ws", with the query when there is one
};
// "invalid relay URL {}: {}" / "relay URL has no host: {}".
base::Expected<RelayTarget, std::string> relay_target(std::string_view url);

// "wss://h/ws" → "https://h": every "wss://" → "https://", then "ws://" → "http://", then every
// "/ws" removed.
std::string short_link_base_url(std::string_view relay_url);

// ---- What a relay may impose ----

inline constexpr std::size_t kMaxAuthTokenBytes = 4096;
inline constexpr std::size_t kMaxEdgeNodeIdBytes = 256;
inline constexpr std::size_t kMaxTurnUris = 16;
inline constexpr std::size_t kMaxTurnUriBytes = 1024;
inline constexpr std::size_t kMaxLoggedValueChars = 256;

// An authentication answer whose token (auth_token or rotated_auth_token) exceeds 4 KiB, whose
// edge node id exceeds 256 bytes, or whose TURN credentials fail check_turn_credentials, is refused
// with a text naming the field and its size: such a token would go back in every Auth and such an
// id into the log.
base::Expected<void, std::string> check_auth_answer(const protocol::AuthResultFrame& answer);
// At most 16 URIs, none over 1 KiB.
base::Expected<void, std::string> check_turn_credentials(const protocol::TurnCredentials& turn);

// A value the relay chose, fit for one log line: unchanged up to 256 characters, otherwise its
// first 256 characters (never cutting one in two) and "… ({n} bytes)".
std::string log_value(std::string_view value);

// Success: a connection was established and has ended. An error: none was established; its text.
boost::asio::awaitable<base::Expected<void, std::string>> run_relay_connection(std::string url,
                                                                               agent::AgentCore& core,
                                                                               base::CancellationToken& shutdown,
                                                                               std::shared_ptr<AuthRecoveryState> recovery,
                                                                               RelayContext& ctx);

// ---- What runs on a connection ----

// Sends one encoded frame as one binary message; the error's text on failure.
using FrameSender = std::function<boost::asio::awaitable<base::Expected<void, std::string>>(std::vector<std::uint8_t>)>;

// The five tick handlers. Each runs to its end and never fails towards the connection.
boost::asio::awaitable<void> relay_outbound_tick(agent::AgentCore& core, const FrameSender& send);
boost::asio::awaitable<void> outbox_tick(agent::AgentCore& core, const FrameSender& send);
boost::asio::awaitable<void> invite_lookup_tick(agent::AgentCore& core, const FrameSender& send);
boost::asio::awaitable<void> heartbeat_tick(const RelayClock& clock, const FrameSender& send);
boost::asio::awaitable<void> turn_refresh_tick(agent::AgentCore& core);

// Handles one frame the relay sent on an authenticated connection; never fails.
boost::asio::awaitable<void> handle_relay_frame(protocol::Frame frame, agent::AgentCore& core,
                                                const protocol::MailboxId& own_mailbox_id);

// Deliver frames that arrived one after another with nothing between them: each goes through the
// inbound pipeline exactly as handle_relay_frame would take it, in the order given, the next only
// once the one before has ended; a refusal is logged and the next goes on.
boost::asio::awaitable<void> handle_delivered_frames(std::vector<protocol::Envelope> envelopes, agent::AgentCore& core);

// The most results the agent core's pairing_results list holds; a further one drops the oldest.
inline constexpr std::size_t kPairingResultsLimit = 256;

// A PairingResult: invite completion, the initiator's side of a pairing code, or the responder's
// side for a code this agent is looking up (PairingCodeService::is_registered).
boost::asio::awaitable<void> handle_pairing_result(protocol::PairingFrame result, agent::AgentCore& core,
                                                   const protocol::MailboxId& own_mailbox_id);

using agent::redact_code;

}  // namespace tavrel::zizaru
