// One relay connection: route, connect, authenticate, set up, then the connection loop.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "zizaru/relay/name_lookup.hpp"
#include "zizaru/relay/relay_client.hpp"
#include "zizaru/relay/short_link.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Expected;
using Failure = base::Unexpected<std::string>;

namespace {

using base::kTuple;

Failure failure(std::string text) { return Failure(std::move(text)); }

// One message read from the socket, or the end of reading. The message is copied out of the read
// buffer into bytes of its exact size and the buffer goes: the buffer grows by doubling, so holding
// it while the frame is decoded would cost more than the copy.
struct ReadItem {
  beast::error_code error;
  bool binary = false;
  std::vector<std::uint8_t> data;
};

// The WebSocket over TLS or plain TCP. One read and one write may be outstanding at a time; every
// operation runs on the connection's strand.
class RelaySocket {
 public:
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  using PlainWs = websocket::stream<beast::tcp_stream>;

  std::optional<TlsWs> tls;
  std::optional<PlainWs> plain;

  template <class F>
  void control_callback(F f) {
    if (tls) tls->control_callback(std::move(f));
    if (plain) plain->control_callback(std::move(f));
  }
  void clear_control_callback() {
    if (tls) tls->control_callback();
    if (plain) plain->control_callback();
  }

  asio::awaitable<beast::error_code> write(const std::vector<std::uint8_t>& bytes) {
    beast::error_code ec;
    if (tls) {
      tls->binary(true);
      auto [e, n] = co_await tls->async_write(asio::buffer(bytes), kTuple);
      ec = e;
    } else {
      plain->binary(true);
      auto [e, n] = co_await plain->async_write(asio::buffer(bytes), kTuple);
      ec = e;
    }
    co_return ec;
  }

  asio::awaitable<ReadItem> read() {
    beast::flat_buffer buffer;
    ReadItem item;
    if (tls) {
      auto [e, n] = co_await tls->async_read(buffer, kTuple);
      item.error = e;
      item.binary = tls->got_binary();
    } else {
      auto [e, n] = co_await plain->async_read(buffer, kTuple);
      item.error = e;
      item.binary = plain->got_binary();
    }
    if (!item.error) {
      const auto data = buffer.data();
      const auto* p = static_cast<const std::uint8_t*>(data.data());
      item.data.assign(p, p + data.size());
    }
    co_return item;
  }

  asio::awaitable<void> close() {
    if (tls) {
      auto [e] = co_await tls->async_close(websocket::close_code::normal, kTuple);
      (void)e;
    } else if (plain) {
      auto [e] = co_await plain->async_close(websocket::close_code::normal, kTuple);
      (void)e;
    }
  }

  // Ends the TCP connection under everything, so a pending read completes.
  void shut() {
    beast::error_code ec;
    if (tls) beast::get_lowest_layer(*tls).socket().close(ec);
    if (plain) beast::get_lowest_layer(*plain).socket().close(ec);
  }
};

std::string host_header(const RelayTarget& target, bool explicit_port) {
  std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  if (explicit_port) host += ":" + std::to_string(target.port);
  return host;
}

// One attempt at opening the WebSocket, shared by the task that runs it and the connection that
// waits for it. When the wait runs out, the connection leaves at once: abandon() closes whatever
// socket the attempt holds, so its pending step ends with an error, wakes a name lookup or proxy
// tunnel still under way, and every later step sees the flag.
struct Opening {
  explicit Opening(const asio::any_io_executor& ex) : raw(ex) {
    auto [tx, rx] = base::bounded_channel<int>(1);
    abort_tx.emplace(std::move(tx));
    abort_rx.emplace(std::move(rx));
  }
  void abandon() {
    abandoned = true;
    beast::error_code ignored;
    raw.close(ignored);
    sock.shut();
    (void)abort_tx->try_send(1);
  }

  std::shared_ptr<RelayTlsConfig> tls_config;  // outlives the socket made from its context
  RelaySocket sock;
  tcp::socket raw;  // the TCP connection until the WebSocket takes it over
  bool abandoned = false;
  std::optional<base::ChannelSender<int>> abort_tx;
  std::optional<base::ChannelReceiver<int>> abort_rx;
};

// What the opening needs, copied: it may go on after the connection has left.
struct OpenPlan {
  RelayTarget target;
  std::string header_host;
  bool tls = false;
  std::optional<std::string> proxy_url;
};

constexpr std::string_view kHandshakeTimeout = "relay handshake timeout";

asio::awaitable<Expected<void, std::string>> connect_direct(Opening& o, const RelayTarget& target) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (look_up_name(target.host, std::to_string(target.port)) || o.abort_rx->receive());
  if (raced.index() == 1 || o.abandoned) co_return failure(std::string(kHandshakeTimeout));
  const NameLookup& found = std::get<0>(raced);
  if (found.error) co_return failure(found.error.message());
  auto [cec, endpoint] = co_await asio::async_connect(o.raw, found.endpoints, kTuple);
  if (o.abandoned) co_return failure(std::string(kHandshakeTimeout));
  if (cec) co_return failure(cec.message());
  co_return Expected<void, std::string>{};
}

asio::awaitable<Expected<void, std::string>> connect_proxied(Opening& o, const OpenPlan& plan) {
  using namespace asio::experimental::awaitable_operators;
  std::string proxy_url = *plan.proxy_url;
  std::string host = plan.target.host;
  auto raced = co_await (connect_via_proxy(std::move(proxy_url), std::move(host), plan.target.port) ||
                         o.abort_rx->receive());
  if (raced.index() == 1 || o.abandoned) co_return failure(std::string(kHandshakeTimeout));
  auto& tunnel = std::get<0>(raced);
  if (!tunnel) co_return failure(tunnel.error().message);
  o.raw = std::move(*tunnel);
  co_return Expected<void, std::string>{};
}

// Connects (directly or through the proxy) and runs TLS and the WebSocket upgrade; a failure is
// the failed step's text.
asio::awaitable<Expected<void, std::string>> open_socket(Opening& o, const OpenPlan& plan) {
  Expected<void, std::string> connected;
  if (plan.proxy_url) {
    connected = co_await connect_proxied(o, plan);
  } else {
    connected = co_await connect_direct(o, plan.target);
  }
  if (!connected) co_return connected;
  if (plan.tls) {
    o.sock.tls.emplace(beast::tcp_stream(std::move(o.raw)), o.tls_config->context());
    SSL* ssl = o.sock.tls->next_layer().native_handle();
    if (auto prepared = prepare_relay_tls(ssl, plan.target.host); !prepared) co_return failure(prepared.error());
    auto [hec] = co_await o.sock.tls->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
    if (o.abandoned) co_return failure(std::string(kHandshakeTimeout));
    if (hec) co_return failure(tls_failure_text(ssl, hec));
    auto [wec] = co_await o.sock.tls->async_handshake(plan.header_host, plan.target.path, kTuple);
    if (o.abandoned) co_return failure(std::string(kHandshakeTimeout));
    if (wec) co_return failure(wec.message());
  } else {
    o.sock.plain.emplace(beast::tcp_stream(std::move(o.raw)));
    auto [wec] = co_await o.sock.plain->async_handshake(plan.header_host, plan.target.path, kTuple);
    if (o.abandoned) co_return failure(std::string(kHandshakeTimeout));
    if (wec) co_return failure(wec.message());
  }
  co_return Expected<void, std::string>{};
}

asio::awaitable<void> run_opening(std::shared_ptr<Opening> o, OpenPlan plan,
                                  base::ChannelSender<Expected<void, std::string>> done) {
  auto opened = co_await open_socket(*o, plan);
  (void)done.try_send(std::move(opened));
}

// Route and connect: picks the route, then opens the WebSocket within the handshake deadline (name
// resolution, TCP or the proxy tunnel, TLS and the upgrade together). A failure is the failed
// step's text, or "relay handshake timeout".
asio::awaitable<Expected<std::shared_ptr<Opening>, std::string>> open_connection(const std::string& url,
                                                                                const RelayTarget& target,
                                                                                bool explicit_port,
                                                                                RelayContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  const std::string target_text = fmt::format("{}:{}", target.host, target.port);
  auto proxy = resolve_proxy(ProxyTarget::Relay, ctx.relay_proxy, target.host, ctx.env);
  if (!proxy && ctx.disable_direct_relay) {
    co_return failure(fmt::format(
        "relay_client: --disable-direct-relay is set but no proxy could be resolved for {}; set --relay-proxy <url> "
        "or HTTPS_PROXY env",
        target.host));
  }
  OpenPlan plan{target, host_header(target, explicit_port), url.starts_with("wss://"), std::nullopt};
  if (!proxy) {
    base::log::info(kRelayClientTarget, "relay_client: connecting direct", {{"mode", "direct"}, {"target", target_text}});
  } else {
    // The proxy URL may carry a password: only its redacted form is logged.
    base::log::info(kRelayClientTarget, "relay_client: connecting via proxy",
                    {{"mode", "proxied"},
                     {"proxy", base::redact_url_userinfo(proxy->url)},
                     {"source", proxy->source},
                     {"target", target_text}});
    plan.proxy_url = proxy->url;
  }
  const base::SteadyTime deadline = ctx.clock.steady_now() + ctx.handshake_timeout;
  auto ex = co_await asio::this_coro::executor;
  auto opening = std::make_shared<Opening>(ex);
  if (plan.tls) opening->tls_config = build_relay_tls_config(ctx.trust);
  auto [done_tx, done_rx] = base::bounded_channel<Expected<void, std::string>>(1);
  asio::co_spawn(ex, run_opening(opening, std::move(plan), std::move(done_tx)), asio::detached);
  auto raced = co_await (done_rx.receive() || ctx.clock.sleep_until_or_cancelled(deadline));
  if (raced.index() == 1) {
    opening->abandon();
    co_return failure(std::string(kHandshakeTimeout));
  }
  std::optional<Expected<void, std::string>>& opened = std::get<0>(raced);
  if (!opened) co_return failure(std::string(kHandshakeTimeout));
  if (!*opened) co_return failure(opened->error());
  co_return opening;
}

bool is_closed_error(const beast::error_code& ec) { return ec == websocket::error::closed; }
bool is_eof(const beast::error_code& ec) {
  return ec == beast::http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Ends the auth wait on the deadline (1) or a control frame (2). A pending WebSocket read does not
// always honour cancellation, so the socket is closed under it to make it complete.
asio::awaitable<int> watch_auth(RelaySocket& sock, base::Clock& clock, base::SteadyTime deadline,
                                base::ChannelReceiver<int>& control_rx) {
  using namespace asio::experimental::awaitable_operators;
  auto fired = co_await (clock.sleep_until(deadline) || control_rx.receive());
  sock.shut();
  co_return fired.index() == 0 ? 1 : 2;
}

// Reads the relay's answer to Auth within the timeout.
asio::awaitable<Expected<protocol::Frame, std::string>> read_auth_answer(RelaySocket& sock, RelayContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  // Beast answers pings itself and never returns them as messages: a control frame seen while
  // waiting fails the wait as a non-binary answer would.
  auto [control_sender, control_rx] = base::bounded_channel<int>(4);
  base::ChannelSender<int> control_tx = control_sender;
  sock.control_callback([control_tx](websocket::frame_type kind, beast::string_view) mutable {
    if (kind != websocket::frame_type::close) (void)control_tx.try_send(1);
  });
  const base::SteadyTime deadline = ctx.clock.steady_now() + ctx.auth_timeout;
  auto raced = co_await (sock.read() || watch_auth(sock, ctx.clock, deadline, control_rx));
  sock.clear_control_callback();
  if (raced.index() == 1) {
    co_return failure(std::get<1>(raced) == 1 ? "auth timeout" : "expected binary auth response");
  }
  ReadItem item = std::move(std::get<0>(raced));
  if (item.error) {
    if (is_closed_error(item.error)) co_return failure("expected binary auth response");
    if (is_eof(item.error)) co_return failure("connection closed during auth");
    co_return failure(fmt::format("ws error: {}", item.error.message()));
  }
  if (!item.binary) co_return failure("expected binary auth response");
  auto frame = protocol::decode_frame(item.data);
  if (!frame) co_return failure(frame.error().message);
  co_return std::move(*frame);
}

// A message the reader took from the socket, decoded, or the end of reading.
struct Received {
  beast::error_code error;
  std::optional<protocol::Frame> frame;  // none for a message that is not a binary frame
  std::size_t size = 0;                  // its bytes on the wire
};

Received decode_read(ReadItem item) {
  Received out;
  out.error = item.error;
  out.size = item.data.size();
  if (!item.error && item.binary) {
    auto frame = protocol::decode_frame(item.data);
    if (frame) out.frame = std::move(*frame);
  }
  return out;
}

bool is_delivery(const Received& item) {
  return !item.error && item.frame && item.frame->kind() == protocol::FrameKind::Deliver &&
         item.frame->get_if<protocol::Envelope>() != nullptr;
}

// The reader runs ahead of the handling by at most this many messages, and stops once those it
// holds come to this many bytes, so a slow handler still holds back reading. Messages that came
// together are then read by the time the first of them has been handled, and the deliveries among
// them share one trip to the blocking pool.
constexpr std::size_t kReadAheadMessages = 16;
constexpr std::size_t kReadAheadBytes = std::size_t{1} << 20;

// Shared by the reader and the loop, which both run on the connection's strand.
struct ReadAhead {
  std::size_t bytes = 0;  // of the messages read and not yet taken by the loop
  bool handing = false;   // the reader holds a message read and waits to hand it over
  bool stopped = false;   // the connection is ending: no further read is started
  // The relay's silence is counted only while a read waits on the socket, from the later of the
  // read's start and the last frame of any kind (a control frame included): a reader held back
  // by slow handling is not a silent relay.
  bool reading = false;
  base::SteadyTime heard{};
};

asio::awaitable<void> reader_loop(RelaySocket& sock, base::ChannelSender<Received> out, base::ChannelReceiver<int>& room,
                                  ReadAhead& ahead, const base::Clock& clock) {
  for (;;) {
    while (!ahead.stopped && ahead.bytes >= kReadAheadBytes) {
      if (!co_await room.receive()) co_return;
    }
    if (ahead.stopped) co_return;
    ahead.heard = clock.steady_now();
    ahead.reading = true;
    ReadItem read = co_await sock.read();
    ahead.reading = false;
    Received item = decode_read(std::move(read));
    ahead.bytes += item.size;
    const bool end = static_cast<bool>(item.error);
    ahead.handing = true;
    const base::SendStatus sent = co_await out.send(std::move(item));
    ahead.handing = false;
    if (sent != base::SendStatus::kOk || end) co_return;
  }
}

// The loop's end of the read-ahead: every message it takes gives its bytes back to the reader.
class ReadMessages {
 public:
  ReadMessages(base::ChannelReceiver<Received> messages, base::ChannelSender<int> room, ReadAhead& ahead)
      : messages_(std::move(messages)), room_(std::move(room)), ahead_(ahead) {}

  // A message already read, without waiting.
  std::optional<Received> try_take() {
    std::optional<Received> item = messages_.try_receive();
    if (item) taken(*item);
    return item;
  }
  // The next message, waiting for it; passed to accept once it came.
  asio::awaitable<std::optional<Received>> receive() { return messages_.receive(); }
  // What receive brought; nothing means the reader is gone: the end of reading.
  Received accept(std::optional<Received> got) {
    if (!got) {
      Received ended;
      ended.error = asio::error::eof;
      return ended;
    }
    taken(*got);
    return std::move(*got);
  }

  // No further read is started; what was read is still taken.
  void stop_reading() {
    ahead_.stopped = true;
    (void)room_.try_send(1);
  }
  // The reader is about to hand over a message it has read.
  bool handing() const { return ahead_.handing; }
  // The reader may be waiting to hand over one more message or for room: both waits end.
  void release() {
    messages_.close();
    const base::ChannelSender<int> released = std::move(room_);
  }

 private:
  void taken(const Received& item) {
    ahead_.bytes -= std::min(ahead_.bytes, item.size);
    (void)room_.try_send(1);
  }

  base::ChannelReceiver<Received> messages_;
  base::ChannelSender<int> room_;
  ReadAhead& ahead_;
};

// Hands over one message the loop took. A delivery takes along the deliveries read right after
// it, up to the first message of another kind, which is kept in `next` to be handled after them;
// waiting for more is never done.
asio::awaitable<void> handle_read(Received item, ReadMessages& read, std::optional<Received>& next,
                                  agent::AgentCore& core, const protocol::MailboxId& own_mailbox) {
  if (!item.frame) co_return;
  if (!is_delivery(item)) {
    co_await handle_relay_frame(std::move(*item.frame), core, own_mailbox);
    co_return;
  }
  std::vector<protocol::Envelope> deliveries;
  deliveries.push_back(std::move(*item.frame->get_if<protocol::Envelope>()));
  while (std::optional<Received> more = read.try_take()) {
    if (is_delivery(*more)) {
      deliveries.push_back(std::move(*more->frame->get_if<protocol::Envelope>()));
    } else if (more->error || more->frame) {
      next = std::move(more);
      break;
    }
    // A message that is no frame is dropped here as the loop would drop it.
  }
  co_await handle_delivered_frames(std::move(deliveries), core);
}

// Before the connection closes, the messages already read are handled in order, up to the end of
// reading: none that was read is lost.
asio::awaitable<void> handle_read_before_closing(ReadMessages& read, std::optional<Received>& pending,
                                                 agent::AgentCore& core, const protocol::MailboxId& own_mailbox) {
  read.stop_reading();
  for (;;) {
    std::optional<Received> item = std::move(pending);
    pending.reset();
    if (!item) item = read.try_take();
    if (!item && read.handing()) {
      // Its hand-over runs on this strand: one turn lets it land.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    if (!item || item->error) co_return;
    co_await handle_read(std::move(*item), read, pending, core, own_mailbox);
  }
}

struct TickerSlot {
  const char* name;
  std::chrono::seconds period;
  base::Nanos jitter_end;
};

constexpr std::array<TickerSlot, 5> kTickers = {{
    {"relay_outbound", std::chrono::seconds(1), std::chrono::milliseconds(100) + std::chrono::nanoseconds(1)},
    {"outbox", std::chrono::seconds(5), std::chrono::milliseconds(500)},
    {"invite_lookup", std::chrono::seconds(10), std::chrono::seconds(1)},
    {"heartbeat", kHeartbeatPeriod, std::chrono::seconds(3)},
    {"turn_refresh", std::chrono::seconds(60), std::chrono::seconds(6)},
}};

// Sets up the established connection: token, short-link client, TURN, edge node, Connected.
asio::awaitable<Expected<void, std::string>> set_up(const protocol::AuthResultFrame& answer, const std::string& url,
                                                    agent::AgentCore& core, AuthRecoveryState& recovery,
                                                    std::shared_ptr<AuthRecoveryState> recovery_handle,
                                                    const protocol::MailboxId& own_mailbox, RelayContext& ctx) {
  base::log::info(kRelayClientTarget, "relay auth successful");
  const std::optional<std::string>& token = answer.rotated_auth_token ? answer.rotated_auth_token : answer.auth_token;
  if (token) {
    // Stored before auth_completed is written, so a recovery woken by that write finds it.
    ctx.tokens.set(*token);
    recovery.auth_completed.write(recovery.generation.load());
    if (answer.rotated_auth_token) {
      base::log::info(kAuthRotationTarget, "relay rotated auth_token (SEC-P1-M1); cached token updated");
    }
    auto client = std::make_shared<ShortLinkClient>(short_link_base_url(url), *token, own_mailbox, ctx.short_link_tls,
                                                    ctx.clock);
    AuthTokenCache& tokens = ctx.tokens;
    base::Clock& clock = ctx.clock;
    client->with_auth_recovery(std::make_shared<std::function<asio::awaitable<std::optional<std::string>>()>>(
        [recovery_handle, &tokens, &clock]() -> asio::awaitable<std::optional<std::string>> {
          // The state is held by the handle copied into this frame, not by the closure.
          std::shared_ptr<AuthRecoveryState> state = recovery_handle;
          co_return co_await recover_short_link_auth(*state, tokens, clock);
        }));
    std::shared_ptr<agent::ShortLinkPublisher> publisher = client;
    std::shared_ptr<agent::ShortLinkResolver> resolver = client;
    std::shared_ptr<agent::ShortLinkPublisher> publisher2 = client;
    if (core.create_invite_link) co_await core.create_invite_link->set_short_link_publisher(std::move(publisher));
    if (core.respond_to_invite) co_await core.respond_to_invite->set_short_link_resolver(std::move(resolver));
    if (core.complete_invite_pairing) {
      co_await core.complete_invite_pairing->set_short_link_publisher(std::move(publisher2));
    }
    base::log::info(kRelayClientTarget, "short link client injected (with auth recovery trigger)");
  }
  if (answer.turn_credentials) {
    const std::uint32_t ttl = answer.turn_credentials->ttl_seconds;
    auto stored = co_await core.state->set_turn_credentials(*answer.turn_credentials, wall_seconds(ctx.clock));
    if (stored) {
      base::log::info(kRelayClientTarget, "TURN credentials stored", {{"ttl", ttl}});
    } else {
      base::log::warn(kRelayClientTarget, "failed to persist TURN credentials", {{"error", stored.error().display()}});
    }
  }
  std::optional<std::string> node = answer.edge_node_id;
  auto node_set = co_await core.state->set_relay_node_id(node);
  if (!node_set) {
    base::log::warn(kRelayClientTarget, "failed to store relay node id", {{"error", node_set.error().display()}});
  } else if (node) {
    base::log::info(kRelayClientTarget, "relay edge node identified", {{"relay_node_id", log_value(*node)}});
  }
  auto connected = co_await core.state->set_connection_state(agent::ConnectionState::of(agent::ConnectionStateKind::Connected));
  if (!connected) co_return failure(connected.error().display());
  co_return Expected<void, std::string>{};
}

// Closes the socket under a write (or the closing handshake) on its deadline (1) or on the
// shutdown request (2), so that it ends; 0 when it ended first.
asio::awaitable<int> watch_write(RelaySocket& sock, base::Clock& clock, base::SteadyTime deadline,
                                 const base::CancellationToken& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto fired = co_await (clock.sleep_until_or_cancelled(deadline) || shutdown.cancelled_or_aborted());
  const bool came = fired.index() == 0 ? std::get<0>(fired) : std::get<1>(fired);
  if (!came) co_return 0;
  sock.shut();
  co_return fired.index() == 0 ? 1 : 2;
}

enum class WriteEnd : std::uint8_t { kWritten, kFailed, kTimedOut, kShutdown };

struct Written {
  WriteEnd end = WriteEnd::kWritten;
  beast::error_code error;
};

// One message written within its deadline; a write still blocked when the deadline or the shutdown
// request comes is cut by closing the socket under it.
asio::awaitable<Written> timed_write(RelaySocket& sock, const std::vector<std::uint8_t>& bytes, base::Clock& clock,
                                     const base::CancellationToken& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  const base::SteadyTime deadline = clock.steady_now() + relay_write_timeout(bytes.size());
  auto raced = co_await (sock.write(bytes) || watch_write(sock, clock, deadline, shutdown));
  if (raced.index() == 0) {
    const beast::error_code ec = std::get<0>(raced);
    co_return Written{ec ? WriteEnd::kFailed : WriteEnd::kWritten, ec};
  }
  co_return Written{std::get<1>(raced) == 1 ? WriteEnd::kTimedOut : WriteEnd::kShutdown, {}};
}

// The closing handshake, bounded: a relay that does not read must not hold up the end.
asio::awaitable<void> close_within_bound(RelaySocket& sock, base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const base::SteadyTime deadline = clock.steady_now() + kRelayCloseTimeout;
  const base::CancellationToken never;
  auto raced = co_await (sock.close() || watch_write(sock, clock, deadline, never));
  (void)raced;
}

// Why the established connection ends, when the connection itself decided it.
enum class Cut : std::uint8_t { kNone, kSilence, kWriteTimeout, kShutdown };

// The established connection's loop; returns when one of its endings fired. The connection state
// turns Disconnected as soon as the ending is decided, before the socket is closed.
asio::awaitable<void> connection_loop(RelaySocket& sock, agent::AgentCore& core, base::CancellationToken& shutdown,
                                      AuthRecoveryState& recovery, const protocol::MailboxId& own_mailbox,
                                      RelayContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<base::Ticker> tickers;
  tickers.reserve(kTickers.size());
  for (const TickerSlot& slot : kTickers) {
    base::IntervalTask task{slot.name, base::Criticality::restart(std::chrono::seconds(60), 5),
                            std::make_pair(base::Nanos{0}, slot.jitter_end)};
    tickers.push_back(base::schedule_interval(task, slot.period, ctx.clock, ctx.draw));
  }
  const WatchCell::Seen baseline = recovery.reconnect_request.read();
  std::uint64_t seen_version = baseline.version;

  Cut cut = Cut::kNone;
  std::size_t cut_bytes = 0;
  FrameSender send = [&sock, &ctx, &shutdown, &cut, &cut_bytes](
                         std::vector<std::uint8_t> bytes) -> asio::awaitable<Expected<void, std::string>> {
    std::vector<std::uint8_t> owned = std::move(bytes);
    if (cut != Cut::kNone) co_return failure("relay connection ending");
    const Written written = co_await timed_write(sock, owned, ctx.clock, shutdown);
    switch (written.end) {
      case WriteEnd::kWritten: co_return Expected<void, std::string>{};
      case WriteEnd::kFailed: co_return failure(written.error.message());
      case WriteEnd::kTimedOut:
        cut = Cut::kWriteTimeout;
        cut_bytes = owned.size();
        co_return failure("relay write timeout");
      case WriteEnd::kShutdown: cut = Cut::kShutdown; co_return failure("relay client shutdown requested");
    }
    co_return failure("relay write timeout");
  };

  auto [msg_tx, msg_rx] = base::bounded_channel<Received>(kReadAheadMessages);
  auto [room_tx, room_rx] = base::bounded_channel<int>(1);
  auto [done_tx, reader_done_rx] = base::bounded_channel<int>(1);
  ReadAhead ahead;
  ahead.heard = ctx.clock.steady_now();
  // Pings, pongs and closes of the WebSocket itself are signs of life too.
  const base::Clock& clock = ctx.clock;
  sock.control_callback([&ahead, &clock](websocket::frame_type, beast::string_view) { ahead.heard = clock.steady_now(); });
  ReadMessages read(std::move(msg_rx), std::move(room_tx), ahead);
  {
    base::ChannelSender<int> done = done_tx;
    auto on_done = [done](std::exception_ptr) mutable { (void)done.try_send(1); };
    asio::co_spawn(co_await asio::this_coro::executor, reader_loop(sock, std::move(msg_tx), room_rx, ahead, ctx.clock),
                   on_done);
  }
  const auto ended = [&core]() -> asio::awaitable<void> {
    (void)co_await core.state->set_connection_state(agent::ConnectionState::of(agent::ConnectionStateKind::Disconnected));
    (void)co_await core.state->set_relay_node_id(std::nullopt);
  };

  std::optional<Received> pending;
  for (;;) {
    if (!pending) pending = read.try_take();
    const base::SteadyTime now = ctx.clock.steady_now();
    if (cut == Cut::kNone && !pending && ahead.reading && now - ahead.heard >= kRelaySilenceLimit) cut = Cut::kSilence;
    if (cut != Cut::kNone) break;
    std::array<bool, 8> ready{};
    ready[0] = pending.has_value();
    base::SteadyTime earliest = tickers[0].next_due();
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      ready[1 + i] = now >= tickers[i].next_due();
      earliest = std::min(earliest, tickers[i].next_due());
    }
    if (ahead.reading) earliest = std::min(earliest, ahead.heard + kRelaySilenceLimit);
    ready[6] = recovery.reconnect_request.read().version != seen_version;
    ready[7] = shutdown.is_cancelled();
    bool any = false;
    for (bool r : ready) any = any || r;
    if (!any) {
      // Every branch but the one that wins is cancelled, on nearly every pass: none of them throws
      // when it is, as an exception per lost branch costs more than reading the next frame.
      auto woke = co_await (read.receive() || ctx.clock.sleep_until_or_cancelled(earliest) ||
                            recovery.reconnect_request.changed_or_aborted(seen_version) ||
                            shutdown.cancelled_or_aborted());
      if (woke.index() == 0) pending = read.accept(std::move(std::get<0>(woke)));
      continue;
    }
    // Every pass starts at a random branch, so none can starve the others.
    const std::size_t start = static_cast<std::size_t>(ctx.draw(ready.size()));
    std::size_t branch = 0;
    for (std::size_t k = 0; k < ready.size(); ++k) {
      const std::size_t i = (start + k) % ready.size();
      if (ready[i]) {
        branch = i;
        break;
      }
    }
    if (branch == 0) {
      Received item = std::move(*pending);
      pending.reset();
      if (item.error) {
        if (is_closed_error(item.error) || is_eof(item.error)) {
          base::log::info(kRelayClientTarget, "relay connection closed by server");
        } else {
          base::log::warn(kRelayClientTarget, "relay ws error", {{"error", item.error.message()}});
        }
        co_await ended();
        break;
      }
      co_await handle_read(std::move(item), read, pending, core, own_mailbox);
      continue;
    }
    if (branch >= 1 && branch <= 5) {
      co_await tickers[branch - 1].tick();
      switch (branch) {
        case 1: co_await relay_outbound_tick(core, send); break;
        case 2: co_await outbox_tick(core, send); break;
        case 3: co_await invite_lookup_tick(core, send); break;
        case 4:
          co_await heartbeat_tick(ctx.relay_clock, send);
          // Refusals held back in a flood are counted in the log once their minute is over.
          if (core.handle_incoming) core.handle_incoming->refusal_log().flush(core.handle_incoming->clock().steady_now());
          break;
        default: co_await turn_refresh_tick(core); break;
      }
      continue;
    }
    if (branch == 6) {
      const WatchCell::Seen now_seen = recovery.reconnect_request.read();
      seen_version = now_seen.version;
      if (now_seen.value > baseline.value) {
        base::log::warn(kAuthRecoveryTarget, "short_link requested auth refresh; reconnecting relay WebSocket",
                        {{"generation", now_seen.value}});
        co_await handle_read_before_closing(read, pending, core, own_mailbox);
        co_await ended();
        co_await close_within_bound(sock, ctx.clock);
        break;
      }
      continue;
    }
    cut = Cut::kShutdown;
  }
  if (cut != Cut::kNone) {
    // The connection ends on its own account: what was read is still handled, then it is closed.
    switch (cut) {
      case Cut::kSilence: {
        const auto silent = std::chrono::duration_cast<std::chrono::seconds>(ctx.clock.steady_now() - ahead.heard);
        base::log::warn(kRelayClientTarget, "relay silent, closing the connection",
                        {{"silent_secs", static_cast<std::int64_t>(silent.count())}});
        break;
      }
      case Cut::kWriteTimeout:
        base::log::warn(kRelayClientTarget, "relay write timed out, closing the connection",
                        {{"bytes", static_cast<std::uint64_t>(cut_bytes)},
                         {"timeout_secs", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                         relay_write_timeout(cut_bytes))
                                                                         .count())}});
        break;
      default: base::log::info(kRelayClientTarget, "relay client shutdown requested"); break;
    }
    co_await handle_read_before_closing(read, pending, core, own_mailbox);
    co_await ended();
    if (cut != Cut::kWriteTimeout) co_await close_within_bound(sock, ctx.clock);
  }
  sock.clear_control_callback();
  // The reader ends once its read completes: closing the socket under it makes sure of that. It
  // may instead hold a message read while the closing handshake ran, or wait for room: releasing
  // the loop's ends of both makes those waits end too.
  read.release();
  sock.shut();
  (void)co_await reader_done_rx.receive();
}

asio::awaitable<Expected<void, std::string>> connection_body(std::string url, agent::AgentCore& core,
                                                             base::CancellationToken& shutdown,
                                                             std::shared_ptr<AuthRecoveryState> recovery,
                                                             RelayContext& ctx) {
  auto target = relay_target(url);
  if (!target) co_return failure(target.error());
  const bool explicit_port = boost::urls::parse_uri(url)->has_port();

  auto opened = co_await open_connection(url, *target, explicit_port, ctx);
  if (!opened) co_return failure(opened.error());
  // Holds the socket (and the TLS configuration under it) for the rest of the connection.
  const std::shared_ptr<Opening> opening = std::move(*opened);
  RelaySocket& sock = opening->sock;

  auto identity = co_await core.identity->get_identity();
  if (!identity) co_return failure(identity.error().display());
  auto mailbox_bytes = base::hex_decode(identity->mailbox_id);
  if (!mailbox_bytes) co_return failure(mailbox_bytes.error().message());
  if (mailbox_bytes->size() != 32) co_return failure("bad mailbox length");
  protocol::MailboxId own_mailbox{};
  std::copy(mailbox_bytes->begin(), mailbox_bytes->end(), own_mailbox.begin());

  protocol::AuthFrame auth;
  const std::optional<std::string> cached = ctx.tokens.get();
  if (cached && base::is_valid_utf8(*cached)) {
    auth.mailbox_id = own_mailbox;
    auth.auth_token = *cached;
    auth.supported_protocol_versions = {2, 3};
  } else {
    auto key = co_await core.identity->load_signing_key();
    if (!key) co_return failure(key.error().display());
    const std::int64_t t = ctx.relay_clock.now();
    const auto pub = key->public_key();
    auth = protocol::make_signed_auth_frame(own_mailbox, pub, static_cast<std::uint64_t>(t),
                                            [&key](std::span<const std::uint8_t> statement) {
                                              protocol::Signature sig{};
                                              crypto_sign_detached(sig.data(), nullptr, statement.data(),
                                                                   statement.size(), key->secret().data());
                                              return sig;
                                            });
  }
  auto encoded = protocol::encode_frame(protocol::Frame::auth(std::move(auth)));
  if (!encoded) co_return failure(encoded.error().message);
  // Nothing watches the shutdown request before the connection is established.
  const base::CancellationToken never;
  const Written written = co_await timed_write(sock, *encoded, ctx.clock, never);
  if (written.end == WriteEnd::kTimedOut) co_return failure("relay write timeout");
  if (written.end != WriteEnd::kWritten) co_return failure(written.error.message());

  auto answer = co_await read_auth_answer(sock, ctx);
  if (!answer) co_return failure(answer.error());
  if (const auto* result = answer->get_if<protocol::AuthResultFrame>(); result != nullptr &&
                                                                          answer->kind() == protocol::FrameKind::AuthResult) {
    if (result->status == protocol::AuthStatus::Failed) {
      ctx.tokens.clear();
      const std::string_view status = protocol::auth_status_name(result->status);
      base::log::warn(kAuthRecoveryTarget,
                      "relay AuthResult rejected auth; cleared TAVREL_AUTH_TOKEN cache — next attempt will re-derive "
                      "via first-connect (pubkey+sig)",
                      {{"status", status}});
      (void)co_await core.state->set_connection_state(
          agent::ConnectionState::auth_failed(fmt::format("auth_result_status={}", status)));
      co_return failure(fmt::format("auth failed: {}", status));
    }
    if (auto checked = check_auth_answer(*result); !checked) co_return failure(checked.error());
    auto ready = co_await set_up(*result, url, core, *recovery, recovery, own_mailbox, ctx);
    if (!ready) co_return failure(ready.error());
  } else if (const auto* error = answer->get_if<protocol::ErrorFrame>(); error != nullptr) {
    if (error->code == 1001) {
      ctx.tokens.clear();
      base::log::warn(kAuthRecoveryTarget,
                      "relay returned invalid_token; cleared TAVREL_AUTH_TOKEN cache — next attempt will re-derive via "
                      "first-connect (pubkey+sig)");
    }
    // The relay's text is kept to one log line's worth wherever it goes.
    const std::string message = log_value(error->message);
    if (error->code == 1001 || error->code == 1002) {
      (void)co_await core.state->set_connection_state(
          agent::ConnectionState::auth_failed(fmt::format("error_code={} {}", error->code, message)));
    } else if (error->code == 1004 && error->server_timestamp) {
      const std::int64_t drift = ctx.relay_clock.drift_from(*error->server_timestamp);
      ctx.relay_clock.store_drift(drift);
      (void)co_await core.state->set_connection_state(agent::ConnectionState::clock_drift(drift));
      base::log::warn(kRelayClientTarget, "clock drift detected, compensating on next attempt", {{"drift_secs", drift}});
      co_return failure(fmt::format("clock drift: {}s (compensating)", drift));
    }
    co_return failure(fmt::format("auth error {}: {}", error->code, message));
  } else {
    co_return failure("unexpected auth response frame");
  }

  co_await connection_loop(sock, core, shutdown, *recovery, own_mailbox, ctx);
  co_return Expected<void, std::string>{};
}

}  // namespace

base::Expected<void, std::string> check_turn_credentials(const protocol::TurnCredentials& turn) {
  if (turn.uris.size() > kMaxTurnUris) {
    return failure(fmt::format("relay sent {} TURN URIs (limit {})", turn.uris.size(), kMaxTurnUris));
  }
  for (const std::string& uri : turn.uris) {
    if (uri.size() > kMaxTurnUriBytes) {
      return failure(fmt::format("relay sent a TURN URI of {} bytes (limit {})", uri.size(), kMaxTurnUriBytes));
    }
  }
  return {};
}

base::Expected<void, std::string> check_auth_answer(const protocol::AuthResultFrame& answer) {
  for (const auto* token : {&answer.auth_token, &answer.rotated_auth_token}) {
    if (*token && (*token)->size() > kMaxAuthTokenBytes) {
      return failure(fmt::format("relay sent an auth token of {} bytes (limit {})", (*token)->size(), kMaxAuthTokenBytes));
    }
  }
  if (answer.edge_node_id && answer.edge_node_id->size() > kMaxEdgeNodeIdBytes) {
    return failure(fmt::format("relay sent an edge node id of {} bytes (limit {})", answer.edge_node_id->size(),
                               kMaxEdgeNodeIdBytes));
  }
  if (answer.turn_credentials) return check_turn_credentials(*answer.turn_credentials);
  return {};
}

std::string log_value(std::string_view value) {
  std::size_t chars = 0;
  std::size_t cut = 0;
  for (; cut < value.size(); ++cut) {
    // A byte that does not continue a character starts the next one.
    if ((static_cast<unsigned char>(value[cut]) & 0xC0) != 0x80 && chars++ == kMaxLoggedValueChars) break;
  }
  if (cut == value.size()) return std::string(value);
  return fmt::format("{}… ({} bytes)", value.substr(0, cut), value.size());
}

base::Expected<RelayTarget, std::string> relay_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return failure(fmt::format("invalid relay URL {}: {}", url, parsed.error().message()));
  RelayTarget target;
  target.host = std::string(parsed->host_address());
  if (target.host.empty()) return failure(fmt::format("relay URL has no host: {}", url));
  if (parsed->has_port()) {
    target.port = parsed->port_number();
  } else {
    target.port = parsed->scheme() == "wss" ? 443 : 80;
  }
  target.tls = url.starts_with("wss://");
  target.path = std::string(parsed->encoded_path());
  if (target.path.empty()) target.path = "/";
  if (parsed->has_query()) target.path += "?" + std::string(parsed->encoded_query());
  return target;
}

std::string short_link_base_url(std::string_view relay_url) {
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
      const std::size_t at = text.find(from, pos);
      if (at == std::string::npos) break;
      out.append(text, pos, at - pos);
      out.append(to);
      pos = at + from.size();
    }
    out.append(text, pos, std::string::npos);
    return out;
  };
  std::string out = replace_all(std::string(relay_url), "wss://", "https://");
  out = replace_all(std::move(out), "ws://", "http://");
  return replace_all(std::move(out), "/ws", "");
}

asio::awaitable<base::Expected<void, std::string>> run_relay_connection(std::string url, agent::AgentCore& core,
                                                                        base::CancellationToken& shutdown,
                                                                        std::shared_ptr<AuthRecoveryState> recovery,
                                                                        RelayContext& ctx) {
  // The whole connection runs on one strand: reading, frame handling and the ticks never overlap.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, connection_body(std::move(url), core, shutdown, std::move(recovery), ctx),
                                    asio::use_awaitable);
}

}  // namespace tavrel::zizaru
