/*
 * Runs a scriptable relay server on loopback: HTTP requests go to a handler, while a WebSocket on
 * /ws must authenticate before its other frames are recorded and acted on. One thread runs the
 * io_context and owns the sessions; test threads change settings and read records under a mutex,
 * or post work through on_relay when they need a session. Each WebSocket has one coroutine that
 * reads and one that writes from a queue, so replies, deliveries and injected frames leave in the
 * order queued. Messages for a mailbox without a connection are held until it authenticates.
 */
#include "tests/support/child_process.hpp"
#include "tests/support/test_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sodium.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/hex.hpp"
#include "tests/support/loopback_listener.hpp"

// g++ 12 reports asio's awaitable frame allocator as mismatched inside coroutines at -O2; both sides
// are asio's own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using protocol::Frame;
using protocol::MailboxId;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so a broken
// connection ends a loop through an ordinary check and the clean-up after the loop still runs.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::int64_t kMaxSkewSecs = 300;

// Binary and Text send the data of their Outgoing; Ping and Close ignore it.
enum class OutKind : std::uint8_t { Binary, Text, Ping, Close };
struct Outgoing {
  OutKind kind;
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> encode(const Frame& frame) {
  auto bytes = protocol::encode_frame(frame);
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

Frame error_frame(std::uint16_t code, std::string message, std::optional<std::uint64_t> server_timestamp = {}) {
  protocol::ErrorFrame e;
  e.code = code;
  e.message = std::move(message);
  e.server_timestamp = server_timestamp;
  return Frame::error(std::move(e));
}

std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return base::hex_encode(bytes);
}

}  // namespace

// One connection, whatever its stream. Lives on the relay thread only.
class Session {
 public:
  virtual ~Session() = default;
  void send(Outgoing out) {
    // This works whatever the writer is doing. If it waits on wake_, the cancel resumes it; if it
    // is in the middle of a write, the cancel finds no waiter and the writer sees the new entry on
    // its next turn. Nothing slips in between its empty check and its wait, since both run on the
    // relay thread without a suspension.
    queue_.push_back(std::move(out));
    wake_.cancel();
  }
  virtual void drop() = 0;  // closes the socket under the connection
  // Waits until the connection is dropped: a connection that no longer reads stands here.
  asio::awaitable<void> hold() {
    // The timer stands at the maximum time, so a wait ends by cancel; testing `closed` again keeps
    // a stray wake-up from releasing the connection.
    while (!closed) {
      auto [ec] = co_await hold_.async_wait(kTuple);
      (void)ec;
    }
  }
  // The reading coroutine calls this when its loop has ended. Without it the writer would wait on
  // wake_ for ever and keep the session alive through its shared_ptr. Unlike drop, it leaves the
  // socket alone.
  void finish() {
    closed = true;
    wake_.cancel();  // the writer sees `closed` and ends
    hold_.cancel();
  }

  std::uint64_t id = 0;
  std::optional<MailboxId> mailbox;  // set once authenticated
  bool closed = false;

 protected:
  explicit Session(asio::any_io_executor executor)
      : wake_(executor, asio::steady_timer::time_point::max()), hold_(executor, asio::steady_timer::time_point::max()) {}
  std::deque<Outgoing> queue_;
  asio::steady_timer wake_;
  asio::steady_timer hold_;
};

struct TestRelay::Impl {
  // options.pki must be set when options.tls is, and a null clock selects the system clock. The
  // TLS context is built in either case but passed to connections only when TLS is on.
  explicit Impl(TestRelayOptions opts)
      : options(opts), ssl_context(asio::ssl::context::tls_server), acceptor(io) {
    if (options.tls) options.pki->use_chain(ssl_context, TestChain::Good);
    clock = options.clock != nullptr ? options.clock : &base::system_clock();
  }

  TestRelayOptions options;
  base::Clock* clock;
  asio::io_context io;
  asio::ssl::context ssl_context;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  // Not recursive: a method that holds it must unlock before calling one that locks, as
  // authenticate and handle do before deliver.
  mutable std::mutex mutex;
  // Everything below is guarded by `mutex`; sessions are touched on the relay thread only.
  std::deque<std::pair<AuthAnswer, std::uint16_t>> scripts;
  bool rotate_tokens = false;
  bool issue_tokens = true;
  std::optional<protocol::TurnCredentials> turn;
  std::optional<std::string> token_text;
  std::optional<std::string> edge_node_id;
  std::int64_t clock_offset = 0;
  std::map<std::string, MailboxId> tokens;
  std::vector<std::string> token_order;
  bool withhold_receipts = false;
  bool fail_sends = false;
  std::size_t drop_delivers = 0;
  std::optional<protocol::TurnCredentials> pong_turn;
  std::optional<bool> pong_degraded;
  std::map<MailboxId, std::vector<Frame>> held;
  std::map<std::string, std::map<MailboxId, protocol::PairingFrame>> registrations;
  std::map<MailboxId, std::vector<Frame>> records;
  std::map<MailboxId, std::vector<std::uint16_t>> close_codes;
  std::size_t accepted = 0;
  HttpHandler http_handler;
  std::deque<ConnectionMode> mode_scripts;
  ConnectionMode default_mode = ConnectionMode::Normal;

  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;  // relay thread only
  // Maps a mailbox to the id of its newest session; an older connection of the same mailbox may
  // still be open in `sessions`.
  std::map<MailboxId, std::uint64_t> online;                   // relay thread only
  // Not set back by restart, so an old coroutine that ends late cannot erase the entry of a new
  // session by its id.
  std::uint64_t next_id = 1;                                   // relay thread only
  std::vector<tcp::socket> silent_sockets;                     // relay thread only

  // The caller must hold the mutex, which guards clock_offset; relay_now_unlocked is the form for
  // callers that do not.
  std::int64_t now_locked() const { return static_cast<std::int64_t>(clock->unix_seconds_now()) + clock_offset; }

  // The result is stored back in `port`, so that restart asks for the number the first call got.
  void listen() {
    port = listen_on_loopback(acceptor, port);
    asio::co_spawn(io, accept_each(acceptor, [this](tcp::socket socket) { on_accepted(std::move(socket)); }),
                   asio::detached);
  }

  // Runs `fn` on the relay thread and waits for it, bounded.
  template <class F>
  auto on_relay(F fn) -> decltype(fn()) {
    // The posted lambda refers to the task on this stack frame, so returning after a timeout would
    // leave it a dead object; the process is aborted instead. Call this from another thread only:
    // on the relay thread it would wait for itself for 10 seconds and then abort. The caller must
    // not hold the mutex if `fn` locks it. An exception thrown by `fn` comes out of result.get().
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();
    return result.get();
  }

  std::shared_ptr<Session> session_of(const MailboxId& mailbox) {
    auto it = online.find(mailbox);
    if (it == online.end()) return nullptr;
    auto s = sessions.find(it->second);
    return s == sessions.end() ? nullptr : s->second;
  }

  void send_to(const MailboxId& mailbox, const Frame& frame) {
    // A mailbox without a live session is skipped silently; holding messages for later is the work
    // of deliver.
    if (auto session = session_of(mailbox)) session->send({OutKind::Binary, encode(frame)});
  }

  void on_accepted(tcp::socket socket) {
    if (options.no_delay) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
    }
    ConnectionMode mode = ConnectionMode::Normal;
    {
      std::lock_guard lock(mutex);
      ++accepted;
      // Each accepted connection uses up one scripted mode, oldest first, and then the default
      // applies. With SilentAfterAccept queued once and a Normal default, the first connection
      // gets silence and the second is served. Plain HTTP connections count too.
      mode = default_mode;
      if (!mode_scripts.empty()) {
        mode = mode_scripts.front();
        mode_scripts.pop_front();
      }
    }
    if (mode == ConnectionMode::SilentAfterAccept) {
      // Storing the socket keeps it open; letting it go out of scope would close it. The client
      // gets a connection on which no byte arrives, not even a TLS handshake reply.
      silent_sockets.push_back(std::move(socket));
      return;
    }
    if (mode == ConnectionMode::NotReading) {
      // A small window fills with the first few frames the client writes.
      beast::error_code ignored;
      socket.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
    }
    asio::co_spawn(io,
                   serve_plain_or_tls(std::move(socket), options.tls ? &ssl_context : nullptr,
                                      [this, mode](auto stream) { return serve_http(this, std::move(stream), mode); }),
                   asio::detached);
  }

  void drop_silent_sockets() {
    beast::error_code ignored;
    for (tcp::socket& socket : silent_sockets) socket.close(ignored);
    silent_sockets.clear();
  }

  template <class Stream>
  static asio::awaitable<void> serve_http(Impl* self, Stream stream, ConnectionMode mode) {
    // Declared outside the loop because one read may also take in the first bytes of the next
    // request.
    beast::flat_buffer buffer;
    for (;;) {
      HttpRequest request;
      auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kTuple);
      if (read_ec) co_return;
      if (websocket::is_upgrade(request)) {
        // An upgrade on another path gets no HTTP answer; the coroutine ends and the connection
        // goes with it.
        if (request.target() != "/ws") co_return;
        // A named local: g++ 12 may destroy a temporary of an await expression twice.
        websocket::stream<Stream> ws(std::move(stream));
        co_await serve_websocket(self, std::move(ws), std::move(request), mode);
        co_return;
      }
      HttpHandler handler;
      {
        std::lock_guard lock(self->mutex);
        // Copied so that it runs without the mutex and may call the setters that lock it. It runs
        // on the relay thread, so it must not call methods that go through on_relay, such as
        // is_online, and other connections stand still until it returns.
        handler = self->http_handler;
      }
      HttpResponse response;
      if (handler) {
        response = handler(request);
      } else {
        response = HttpResponse(http::status::not_found, request.version());
        response.body() = "not found";
      }
      // A handler delays its answer with this header; the wait runs on the relay's own thread
      // without holding up other connections, and a very long one never answers.
      if (auto delay = response.find(kDelayHeader); delay != response.end()) {
        // The header must hold a whole number of milliseconds: "250" waits a quarter of a second.
        // It is erased so that the client does not receive it.
        const auto ms = std::chrono::milliseconds(std::stoll(std::string(delay->value())));
        response.erase(delay);
        asio::steady_timer timer(stream.get_executor(), ms);
        auto [timer_ec] = co_await timer.async_wait(kTuple);
        (void)timer_ec;
      }
      response.keep_alive(request.keep_alive());
      // Sets the length fields from the final body, so it must come after the last change to the
      // response.
      response.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(stream, response, kTuple);
      if (write_ec || !request.keep_alive()) co_return;
    }
  }

  template <class Stream>
  class WsSession final : public Session {
   public:
    // The base class is built before the `ws` member, so the executor is read before the stream is
    // moved from.
    WsSession(websocket::stream<Stream> stream)
        : Session(stream.get_executor()), ws(std::move(stream)) {}
    // Closes the socket without a WebSocket close handshake, so the client sees the connection
    // break off. The pending read then fails and serve_websocket cleans up. The session is not
    // removed from the maps here, which lets restart and the destructor call this while looping
    // over `sessions`.
    void drop() override {
      closed = true;
      beast::error_code ignored;
      beast::get_lowest_layer(ws).socket().close(ignored);
      wake_.cancel();
      hold_.cancel();
    }
    // The `keep` argument holds the session alive while this coroutine is suspended, even after
    // the maps have let go of it. Data writes all go through this one loop because Beast does not
    // allow a second async_write before the first has finished.
    asio::awaitable<void> writer(std::shared_ptr<Session> keep) {
      while (!closed) {
        if (queue_.empty()) {
          wake_.expires_at(asio::steady_timer::time_point::max());
          auto [ec] = co_await wake_.async_wait(kTuple);
          (void)ec;
          continue;
        }
        // Moved into a local because the buffer handed to async_write must stay valid until the
        // write completes.
        Outgoing out = std::move(queue_.front());
        queue_.pop_front();
        beast::error_code ec;
        switch (out.kind) {
          case OutKind::Binary:
          case OutKind::Text: {
            ws.binary(out.kind == OutKind::Binary);
            auto [write_ec, n] = co_await ws.async_write(asio::buffer(out.data), kTuple);
            ec = write_ec;
            break;
          }
          case OutKind::Ping: {
            websocket::ping_data payload;
            auto [ping_ec] = co_await ws.async_ping(payload, kTuple);
            ec = ping_ec;
            break;
          }
          case OutKind::Close: {
            websocket::close_reason reason(websocket::close_code::normal);
            auto [close_ec] = co_await ws.async_close(reason, kTuple);
            ec = close_ec;
            break;
          }
        }
        // Ends just the writer; the session stays registered until the reading loop ends as well.
        if (ec) break;
      }
      (void)keep;
    }
    websocket::stream<Stream> ws;
  };

  template <class Stream>
  static asio::awaitable<void> serve_websocket(Impl* self, websocket::stream<Stream> ws, HttpRequest request,
                                               ConnectionMode mode) {
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    auto [accept_ec] = co_await ws.async_accept(request, kTuple);
    if (accept_ec) co_return;
    auto session = std::make_shared<WsSession<Stream>>(std::move(ws));
    session->id = self->next_id++;
    // Registered before authentication so that a restart or shutdown can drop it; it enters
    // `online` only once authenticate accepts it.
    self->sessions[session->id] = session;
    asio::co_spawn(self->io, session->writer(session), asio::detached);

    bool authenticated = false;
    bool silenced = false;
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await session->ws.async_read(buffer, kTuple);
      // Beast has already answered the client's close frame when the read ends with `closed`.
      if (read_ec == websocket::error::closed && session->mailbox) {
        // Recorded only for a connection that has authenticated. A dropped socket ends the read
        // with a different error and adds no code.
        std::lock_guard lock(self->mutex);
        self->close_codes[*session->mailbox].push_back(session->ws.reason().code);
      }
      if (read_ec) break;
      const auto data = buffer.cdata();
      std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.data()),
                                      static_cast<const std::uint8_t*>(data.data()) + data.size());
      buffer.consume(buffer.size());
      // Text messages, and below them bytes that do not decode, are skipped without an answer, and
      // the connection stays open.
      if (!session->ws.got_binary()) continue;
      auto frame = protocol::decode_frame(bytes);
      if (!frame) continue;
      if (!authenticated) {
        // After a refusal the client may send another Auth on the same connection; after Silenced,
        // whatever it sends is ignored.
        if (silenced || frame->kind() != protocol::FrameKind::Auth) continue;
        const auto result = self->authenticate(*session, *frame->get_if<protocol::AuthFrame>());
        authenticated = result == AuthOutcome::Accepted;
        silenced = result == AuthOutcome::Silenced;
        // While this coroutine stands in hold nothing is read, so the client's writes back up. The
        // writer is a coroutine of its own and still sends the Auth result. When hold returns the
        // session is closed, and the next check leaves the loop.
        if (authenticated && mode == ConnectionMode::NotReading) co_await session->hold();
        if (session->closed) break;
        continue;
      }
      if (mode == ConnectionMode::SilentAfterAuth) {
        // The frame is recorded but skips handle, so it gets no receipt, pong or delivery.
        std::lock_guard lock(self->mutex);
        self->records[*session->mailbox].push_back(std::move(*frame));
        continue;
      }
      self->handle(*session, std::move(*frame));
    }
    session->finish();
    self->sessions.erase(session->id);
    if (session->mailbox) {
      auto it = self->online.find(*session->mailbox);
      // A newer session may have taken over the mailbox. If sessions 1 and 2 both authenticated as
      // it, `online` holds 2, and the end of session 1 must leave that entry in place.
      if (it != self->online.end() && it->second == session->id) self->online.erase(it);
    }
  }

  enum class AuthOutcome : std::uint8_t { Accepted, Refused, Silenced };

  AuthOutcome authenticate(Session& session, const protocol::AuthFrame& auth) {
    std::unique_lock lock(mutex);
    // Recorded under the claimed mailbox before any check, so refused attempts show up in received
    // as well.
    records[auth.mailbox_id].push_back(Frame::auth(auth));
    // One script is used per Auth frame, not per connection. The entry is copied, so it can be
    // popped before it is acted on.
    auto [answer, other_code] = scripts.empty() ? std::pair(AuthAnswer::Verify, std::uint16_t{0}) : scripts.front();
    if (!scripts.empty()) scripts.pop_front();
    const std::int64_t now = now_locked();
    const auto reply = [&](const Frame& frame) { session.send({OutKind::Binary, encode(frame)}); };
    switch (answer) {
      case AuthAnswer::Verify: break;
      case AuthAnswer::Failed: {
        protocol::AuthResultFrame failed;
        failed.status = protocol::AuthStatus::Failed;
        reply(Frame::auth_result(failed));
        return AuthOutcome::Refused;
      }
      case AuthAnswer::Error1001: reply(error_frame(1001, "invalid_token")); return AuthOutcome::Refused;
      case AuthAnswer::Error1002: reply(error_frame(1002, "unauthorized")); return AuthOutcome::Refused;
      case AuthAnswer::Error1004:
        reply(error_frame(1004, "clock_skew", static_cast<std::uint64_t>(now)));
        return AuthOutcome::Refused;
      case AuthAnswer::ErrorOther: reply(error_frame(other_code, "scripted error")); return AuthOutcome::Refused;
      case AuthAnswer::Ping: session.send({OutKind::Ping, {}}); return AuthOutcome::Refused;
      case AuthAnswer::Text: session.send({OutKind::Text, {'h', 'i'}}); return AuthOutcome::Refused;
      case AuthAnswer::Silence: return AuthOutcome::Silenced;
      case AuthAnswer::Close: session.send({OutKind::Close, {}}); return AuthOutcome::Refused;
    }

    if (auth.auth_token) {
      // A token counts only for the mailbox it was issued to. Using it does not consume it, and
      // rotation leaves earlier tokens valid.
      auto it = tokens.find(*auth.auth_token);
      if (it == tokens.end() || it->second != auth.mailbox_id) {
        reply(error_frame(1001, "invalid_token"));
        return AuthOutcome::Refused;
      }
    } else {
      if (!auth.pubkey || !auth.signature || !auth.timestamp) {
        reply(error_frame(1002, "missing signature fields"));
        return AuthOutcome::Refused;
      }
      MailboxId derived{};
      // The mailbox id must be the hash of the public key. This ties the key to the mailbox;
      // otherwise a valid signature by some other key could claim it.
      crypto_generichash(derived.data(), derived.size(), auth.pubkey->data(), auth.pubkey->size(), nullptr, 0);
      if (derived != auth.mailbox_id) {
        reply(error_frame(1002, "mailbox does not match pubkey"));
        return AuthOutcome::Refused;
      }
      const auto t = static_cast<std::int64_t>(*auth.timestamp);
      // Exactly 300 seconds either way still passes: with now = 1000, timestamps 700 to 1300 are
      // accepted, while 699 and 1301 get error 1004 with the relay's time. Signed values let the
      // difference go below zero.
      if (t - now > kMaxSkewSecs || now - t > kMaxSkewSecs) {
        reply(error_frame(1004, "clock_skew", static_cast<std::uint64_t>(now)));
        return AuthOutcome::Refused;
      }
      const auto statement = protocol::auth_statement(auth.mailbox_id, *auth.timestamp);
      if (crypto_sign_verify_detached(auth.signature->data(), statement.data(), statement.size(),
                                      auth.pubkey->data()) != 0) {
        reply(error_frame(1002, "bad signature"));
        return AuthOutcome::Refused;
      }
    }

    protocol::AuthResultFrame ok;
    ok.status = protocol::AuthStatus::Ok;
    ok.negotiated_protocol_version = 3;
    if (issue_tokens) {
      // With token_text set, this token and a rotated one have the same text, so `tokens` gets one
      // entry while token_order gets two.
      ok.auth_token = token_text.value_or(random_token());
      tokens[*ok.auth_token] = auth.mailbox_id;
      token_order.push_back(*ok.auth_token);
    }
    if (issue_tokens && rotate_tokens) {
      ok.rotated_auth_token = token_text.value_or(random_token());
      tokens[*ok.rotated_auth_token] = auth.mailbox_id;
      token_order.push_back(*ok.rotated_auth_token);
    }
    ok.turn_credentials = turn;
    ok.edge_node_id = edge_node_id;
    reply(Frame::auth_result(ok));

    // A newer connection of the same mailbox takes over its deliveries.
    session.mailbox = auth.mailbox_id;
    online[auth.mailbox_id] = session.id;
    // Taken out under the lock and delivered after it is released, since deliver locks the mutex
    // itself. The Auth result is already queued, so the client receives it ahead of the held
    // messages.
    std::vector<Frame> waiting = std::move(held[auth.mailbox_id]);
    held.erase(auth.mailbox_id);
    lock.unlock();
    for (const auto& frame : waiting) deliver(frame);
    return AuthOutcome::Accepted;
  }

  // Writes a Deliver to its recipient, or holds it; the sender gets its receipt once it is written.
  void deliver(const Frame& deliver_frame) {
    const auto& envelope = *deliver_frame.get_if<protocol::Envelope>();
    std::unique_lock lock(mutex);
    auto recipient = session_of(envelope.recipient_mailbox_id);
    if (!recipient) {
      held[envelope.recipient_mailbox_id].push_back(deliver_frame);
      return;
    }
    // Read while the lock is held, which must then be released: relay_now_unlocked locks again and
    // would deadlock. A sender that has gone offline misses its receipt, because send_to does
    // nothing for it.
    const bool receipt = !withhold_receipts;
    lock.unlock();
    recipient->send({OutKind::Binary, encode(deliver_frame)});
    if (receipt) {
      protocol::ReceiptFrame r;
      r.receipt_type = protocol::ReceiptType::Delivered;
      r.message_ids = {envelope.message_id};
      r.timestamp = static_cast<std::uint64_t>(relay_now_unlocked());
      send_to(envelope.sender_mailbox_id, Frame::receipt(r));
    }
  }

  std::int64_t relay_now_unlocked() const {
    std::lock_guard lock(mutex);
    return now_locked();
  }

  void handle(Session& session, Frame frame) {
    const MailboxId me = *session.mailbox;
    std::unique_lock lock(mutex);
    records[me].push_back(frame);
    switch (frame.kind()) {
      case protocol::FrameKind::Send: {
        const auto& envelope = *frame.get_if<protocol::Envelope>();
        // Tested first, so failed sends do not count down drop_delivers. A dropped send gets
        // neither a delivery nor a receipt, whereas a failed one gets a Failed receipt.
        if (fail_sends) {
          protocol::ReceiptFrame r;
          r.receipt_type = protocol::ReceiptType::Failed;
          r.message_ids = {envelope.message_id};
          lock.unlock();
          send_to(me, Frame::receipt(r));
          return;
        }
        if (drop_delivers > 0) {
          --drop_delivers;
          return;
        }
        lock.unlock();
        deliver(Frame::deliver(envelope));
        return;
      }
      case protocol::FrameKind::Ping: {
        protocol::PongFrame pong;
        pong.timestamp = static_cast<std::uint64_t>(now_locked());
        pong.turn_credentials = pong_turn;
        pong.cluster_degraded = pong_degraded;
        lock.unlock();
        send_to(me, Frame::pong(pong));
        return;
      }
      case protocol::FrameKind::PairingRegister: {
        const auto& registration = *frame.get_if<protocol::PairingFrame>();
        auto& by_mailbox = registrations[registration.pairing_code];
        // A mailbox registering the same code again replaces its own entry. Those already
        // registered are told of the newcomer, but not the other way round: if A registers and
        // then B, A receives B's registration and B has to look up A's.
        by_mailbox[me] = registration;
        std::vector<MailboxId> others;
        for (const auto& [mailbox, ignored] : by_mailbox) {
          if (mailbox != me) others.push_back(mailbox);
        }
        lock.unlock();
        for (const auto& other : others) send_to(other, Frame::pairing_result(registration));
        return;
      }
      case protocol::FrameKind::PairingLookup: {
        const auto& lookup = *frame.get_if<protocol::PairingFrame>();
        std::optional<Frame> answer;
        auto it = registrations.find(lookup.pairing_code);
        if (it != registrations.end()) {
          // Another mailbox's registration is preferred, the first in map order if there are
          // several. The caller's own is the fallback, and error 3002 is the answer when the code
          // is unknown.
          for (const auto& [mailbox, registration] : it->second) {
            if (mailbox != me) {
              answer = Frame::pairing_result(registration);
              break;
            }
          }
          if (!answer) {
            if (auto own = it->second.find(me); own != it->second.end()) answer = Frame::pairing_result(own->second);
          }
        }
        lock.unlock();
        send_to(me, answer ? *answer : error_frame(3002, "pairing code not found"));
        return;
      }
      default:
        return;
    }
  }
};

TestRelay::TestRelay(TestRelayOptions options) : impl_(std::make_shared<Impl>(options)) {
  impl_->port = options.port;
  // Listening comes before the thread starts, so the port is settled when the constructor returns
  // and run() finds work waiting; with none it would return at once.
  impl_->listen();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestRelay::~TestRelay() {
  // Sockets and sessions belong to the relay thread, so they are closed there, and this has to
  // happen before stop, after which a posted task would not run. The join comes last because the
  // thread uses a raw pointer to the Impl.
  impl_->on_relay([impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [id, session] : impl->sessions) session->drop();
    impl->sessions.clear();
    impl->online.clear();
    impl->drop_silent_sockets();
  });
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t TestRelay::port() const { return impl_->port; }

std::string TestRelay::url(const std::string& host) const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) + "/ws";
}

void TestRelay::script_auth(AuthAnswer answer, std::uint16_t other_code) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.emplace_back(answer, other_code);
}

void TestRelay::set_issue_tokens(bool issue) {
  std::lock_guard lock(impl_->mutex);
  impl_->issue_tokens = issue;
}

void TestRelay::set_rotate_tokens(bool rotate) {
  std::lock_guard lock(impl_->mutex);
  impl_->rotate_tokens = rotate;
}

void TestRelay::set_turn_credentials(std::optional<protocol::TurnCredentials> turn) {
  std::lock_guard lock(impl_->mutex);
  impl_->turn = std::move(turn);
}

void TestRelay::set_token_text(std::optional<std::string> text) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_text = std::move(text);
}

void TestRelay::set_edge_node_id(std::optional<std::string> edge_node_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->edge_node_id = std::move(edge_node_id);
}

void TestRelay::set_clock_offset(std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  // Shifts the skew check as well as the times in receipts, pongs and 1004 errors. An offset of
  // 400 makes a signed Auth from a client with the right time fail, as 400 exceeds 300.
  impl_->clock_offset = seconds;
}

std::int64_t TestRelay::relay_now() const { return impl_->relay_now_unlocked(); }

std::vector<std::string> TestRelay::issued_tokens() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_order;
}

bool TestRelay::is_online(const MailboxId& mailbox) const {
  // Asked on the relay thread because `online` and `sessions` are not guarded by the mutex.
  return impl_->on_relay([impl = impl_.get(), mailbox] { return impl->session_of(mailbox) != nullptr; });
}

void TestRelay::script_connection(ConnectionMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->mode_scripts.push_back(mode);
}

void TestRelay::set_connection_mode(ConnectionMode mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->default_mode = mode;
}

void TestRelay::set_withhold_receipts(bool withhold) {
  std::lock_guard lock(impl_->mutex);
  impl_->withhold_receipts = withhold;
}

void TestRelay::set_fail_sends(bool fail) {
  std::lock_guard lock(impl_->mutex);
  impl_->fail_sends = fail;
}

void TestRelay::drop_next_delivers(std::size_t n) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the remaining count instead of adding to it: with 3 left, a call with 2 leaves 2. The
  // count is shared by all senders.
  impl_->drop_delivers = n;
}

void TestRelay::set_pong(std::optional<protocol::TurnCredentials> turn, std::optional<bool> cluster_degraded) {
  std::lock_guard lock(impl_->mutex);
  impl_->pong_turn = std::move(turn);
  impl_->pong_degraded = cluster_degraded;
}

bool TestRelay::inject(const MailboxId& mailbox, const Frame& frame) { return inject_raw(mailbox, encode(frame)); }

bool TestRelay::inject_raw(const MailboxId& mailbox, std::vector<std::uint8_t> bytes, bool binary) {
  return impl_->on_relay([impl = impl_.get(), mailbox, bytes = std::move(bytes), binary]() mutable {
    auto session = impl->session_of(mailbox);
    if (!session) return false;
    // True means the message was queued for a live session, not that it has been written.
    session->send({binary ? OutKind::Binary : OutKind::Text, std::move(bytes)});
    return true;
  });
}

bool TestRelay::close_connection(const MailboxId& mailbox) {
  return impl_->on_relay([impl = impl_.get(), mailbox] {
    auto session = impl->session_of(mailbox);
    if (!session) return false;
    // Goes behind what is already queued, so earlier frames are sent first, and then closes with a
    // normal handshake, unlike the abrupt end in restart.
    session->send({OutKind::Close, {}});
    return true;
  });
}

void TestRelay::restart() {
  impl_->on_relay([impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& [id, session] : impl->sessions) session->drop();
    impl->sessions.clear();
    impl->online.clear();
    impl->drop_silent_sockets();
    {
      std::lock_guard lock(impl->mutex);
      // Scripts, tokens, held messages, registrations and records are forgotten. Settings made
      // through the setters, the HTTP handler, the default mode and the count of accepted
      // connections carry over.
      impl->scripts.clear();
      impl->mode_scripts.clear();
      impl->tokens.clear();
      impl->token_order.clear();
      impl->held.clear();
      impl->registrations.clear();
      impl->records.clear();
      impl->close_codes.clear();
    }
    // A fresh acceptor replaces the closed one, and listen passes the stored port so that clients
    // can reconnect to the same URL.
    impl->acceptor = tcp::acceptor(impl->io);
    impl->listen();
  });
}

void TestRelay::set_http_handler(HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->http_handler = std::move(handler);
}

std::vector<Frame> TestRelay::received(const MailboxId& mailbox) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->records.find(mailbox);
  // Returns a copy, so the caller can go through it while the relay keeps recording.
  return it == impl_->records.end() ? std::vector<Frame>{} : it->second;
}

std::vector<std::uint16_t> TestRelay::close_codes(const MailboxId& mailbox) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->close_codes.find(mailbox);
  return it == impl_->close_codes.end() ? std::vector<std::uint16_t>{} : it->second;
}

std::size_t TestRelay::connections_accepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

bool TestRelay::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  // No lock is held here, so `done` may itself call received, is_online and the like.
  return testing::eventually(done, timeout);
}

}  // namespace tavrel::test
