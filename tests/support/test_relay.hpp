#pragma once
// A relay for the tests: a Beast server on 127.0.0.1, ws or wss (the TestPki leaf and intermediate),
// on its own thread, speaking our frame codec at /ws. It plays the relay's side of the frames:
//   - Auth: signature mode checks BLAKE2b(pubkey) = mailbox, |t - relay clock| <= 300 s (else
//     Error 1004 with server_timestamp) and the Ed25519 signature of the auth statement; token mode
//     accepts only tokens it issued (else 1001). Success issues a fresh token, optionally a rotated
//     one, TURN credentials and an edge node id. The next answers can be scripted.
//   - Send: Deliver to the recipient (held in memory while it is offline, delivered at its next
//     authentication), then Receipt Delivered to the sender; switches withhold receipts, answer
//     Failed or drop Delivers.
//   - Ping: Pong with scriptable TURN credentials and cluster_degraded.
//   - A connection can misbehave (ConnectionMode): silent from its accept, silent after its
//     authentication, or no longer reading after it.
//   - PairingRegister: stored per code and mailbox, forwarded as PairingResult to the code's other
//     registrants. PairingLookup: the other party's registration, else the asker's own (echo), else
//     Error 3002.
// Every frame received is recorded per mailbox. Other HTTP targets go to a replaceable handler
// (404 by default); a response carrying the header kDelayHeader (milliseconds) is written that
// much later, without the header.
//
// Thread-safe: every public member may be called from any thread; waits are bounded in real time.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "protocol/frame.hpp"
#include "tests/support/test_pki.hpp"

namespace tavrel::test {

inline constexpr const char* kDelayHeader = "x-test-relay-delay-ms";

struct TestRelayOptions {
  bool tls = true;
  const TestPki* pki = nullptr;  // required with tls; must outlive the relay
  std::uint16_t port = 0;        // 0: any free port
  base::Clock* clock = nullptr;  // the relay's clock; the system clock when null
  // Writes without Nagle's delay. Left on, a frame written while an earlier one to the same agent
  // is unacknowledged waits for that agent's delayed ACK (about 40 ms on Linux loopback): the
  // benchmarks turn it off so that such relay-side waits do not stand in for the client's costs.
  bool no_delay = false;
};

// How the relay answers one Auth frame.
enum class AuthAnswer : std::uint8_t {
  Verify,       // check it and answer Ok or the matching error
  Failed,       // AuthResult with status Failed
  Error1001,    // invalid token
  Error1002,    // unauthorised
  Error1004,    // clock drift, with server_timestamp = relay clock
  ErrorOther,   // the code given to script_auth
  Ping,         // a WebSocket ping
  Text,         // a text message
  Silence,      // nothing at all
  Close,        // a WebSocket close
};

// How the relay behaves on one connection, from its TCP accept on.
enum class ConnectionMode : std::uint8_t {
  Normal,
  SilentAfterAccept,  // takes the TCP connection and never says or reads anything (no TLS, no upgrade)
  SilentAfterAuth,    // authenticates, then reads and records every frame but answers none
  NotReading,         // authenticates, then never reads again: what the client writes piles up
};

class TestRelay {
 public:
  using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
  using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;
  using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

  explicit TestRelay(TestRelayOptions options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const;
  // "wss://<host>:<port>/ws" (or ws://).
  std::string url(const std::string& host = "127.0.0.1") const;

  // ---- Authentication ----
  // Queues the answer for the next Auth frames, one per frame; Verify once the queue is empty.
  void script_auth(AuthAnswer answer, std::uint16_t other_code = 4000);
  void set_rotate_tokens(bool rotate);
  // Off: a successful authentication carries no token at all (on by default).
  void set_issue_tokens(bool issue);
  void set_turn_credentials(std::optional<protocol::TurnCredentials> turn);
  // The text of the tokens issued from now on (rotated ones included); none: random tokens.
  void set_token_text(std::optional<std::string> text);
  void set_edge_node_id(std::optional<std::string> edge_node_id);
  // The relay clock reads the clock plus this many seconds.
  void set_clock_offset(std::int64_t seconds);
  std::int64_t relay_now() const;
  // Tokens issued so far (rotated ones included), oldest first.
  std::vector<std::string> issued_tokens() const;
  bool is_online(const protocol::MailboxId& mailbox) const;

  // ---- Misbehaving connections ----
  // Queues the mode of the next accepted connections, one per connection; then the default.
  void script_connection(ConnectionMode mode);
  // The mode of every connection that no script names (Normal at first).
  void set_connection_mode(ConnectionMode mode);

  // ---- Delivery switches ----
  void set_withhold_receipts(bool withhold);
  void set_fail_sends(bool fail);         // answer every Send with Receipt Failed, deliver nothing
  void drop_next_delivers(std::size_t n);  // lose the next n Sends: no Deliver, no receipt
  void set_pong(std::optional<protocol::TurnCredentials> turn, std::optional<bool> cluster_degraded);

  // ---- Injection and control ----
  // Sends to the mailbox's current connection; false when it has none.
  bool inject(const protocol::MailboxId& mailbox, const protocol::Frame& frame);
  bool inject_raw(const protocol::MailboxId& mailbox, std::vector<std::uint8_t> bytes, bool binary = true);
  // Closes the mailbox's connection with a close frame; false when it has none.
  bool close_connection(const protocol::MailboxId& mailbox);
  // Drops every connection and all memory (tokens, held frames, registrations, records, scripts)
  // and listens again on the same port. Switches set with the setters stay.
  void restart();
  void set_http_handler(HttpHandler handler);

  // ---- Observation ----
  // Every frame received from connections that presented this mailbox, in arrival order (the Auth
  // frame included).
  std::vector<protocol::Frame> received(const protocol::MailboxId& mailbox) const;
  // The codes of the close frames that authenticated connections of this mailbox sent, each
  // answered by the relay, in order.
  std::vector<std::uint16_t> close_codes(const protocol::MailboxId& mailbox) const;
  // TCP connections accepted since start (restart included).
  std::size_t connections_accepted() const;
  // Polls `done` until it holds or `timeout` passes; returns its last value. The default only
  // guards against a hang: a loaded machine running the sanitizer build can take seconds over a
  // TLS handshake and an authentication.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::test
