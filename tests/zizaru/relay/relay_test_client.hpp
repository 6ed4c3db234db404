#pragma once
// A bare WebSocket client of the test relay, for the relay's own tests: an Ed25519 identity, wss
// trusting the test root, and every operation bounded in real time.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sodium.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "protocol/frame.hpp"
#include "tests/support/test_pki.hpp"

namespace tavrel::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct TestIdentity {
  protocol::PublicKey pubkey{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  protocol::MailboxId mailbox{};

  TestIdentity() {
    crypto_sign_keypair(pubkey.data(), secret.data());
    crypto_generichash(mailbox.data(), mailbox.size(), pubkey.data(), pubkey.size(), nullptr, 0);
  }

  protocol::Frame signed_auth(std::uint64_t timestamp) const {
    return protocol::Frame::auth(protocol::make_signed_auth_frame(
        mailbox, pubkey, timestamp, [this](std::span<const std::uint8_t> statement) {
          protocol::Signature signature{};
          crypto_sign_detached(signature.data(), nullptr, statement.data(), statement.size(), secret.data());
          return signature;
        }));
  }

  protocol::Frame token_auth(std::string token) const {
    protocol::AuthFrame auth;
    auth.mailbox_id = mailbox;
    auth.auth_token = std::move(token);
    auth.supported_protocol_versions = {2, 3};
    return protocol::Frame::auth(auth);
  }
};

// What one read gave: a frame, a text message, or the end of the connection (with its error).
struct ReadResult {
  std::optional<protocol::Frame> frame;
  std::optional<std::string> text;
  beast::error_code error;  // timeout: beast::error::timeout
};

class RelayTestClient {
 public:
  RelayTestClient(const TestPki& pki, bool tls) : ssl_(boost::asio::ssl::context::tls_client), tls_(tls) {
    ssl_.add_certificate_authority(boost::asio::buffer(pki.root().cert_pem));
    ssl_.set_verify_mode(boost::asio::ssl::verify_peer);
  }

  // Connects to 127.0.0.1:port and upgrades at /ws. False on any failure.
  bool connect(std::uint16_t port) {
    ws_.emplace(io_, ssl_);
    plain_.emplace(io_);
    beast::error_code ec;
    lowest().socket().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    const std::string host = "localhost:" + std::to_string(port);
    if (tls_) {
      ws_->next_layer().handshake(boost::asio::ssl::stream_base::client, ec);
      if (ec) return false;
      ws_->handshake(host, "/ws", ec);
      ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings_;
      });
    } else {
      plain_->handshake(host, "/ws", ec);
      plain_->control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings_;
      });
    }
    return !ec;
  }

  void send(const protocol::Frame& frame) {
    auto bytes = protocol::encode_frame(frame);
    beast::error_code ec;
    if (tls_) {
      ws_->binary(true);
      ws_->write(boost::asio::buffer(*bytes), ec);
    } else {
      plain_->binary(true);
      plain_->write(boost::asio::buffer(*bytes), ec);
    }
  }

  // Reads the next message, waiting at most `timeout`. The default only guards against a hang: a
  // loaded machine running the sanitizer build can take seconds over an answer.
  ReadResult read(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    ReadResult result;
    beast::flat_buffer buffer;
    boost::asio::steady_timer timer(io_, timeout);
    bool timed_out = false;
    const auto on_read = [&](beast::error_code ec, std::size_t) {
      result.error = ec;
      timer.cancel();
    };
    timer.async_wait([&](beast::error_code ec) {
      if (ec) return;
      timed_out = true;  // the stream is unusable afterwards: only the last read of a test may time out
      beast::error_code ignored;
      lowest().socket().cancel(ignored);
    });
    if (tls_) {
      ws_->async_read(buffer, on_read);
    } else {
      plain_->async_read(buffer, on_read);
    }
    io_.restart();
    io_.run();
    if (timed_out) {
      result.error = beast::error::timeout;
      return result;
    }
    if (result.error) return result;
    const bool binary = tls_ ? ws_->got_binary() : plain_->got_binary();
    const auto data = buffer.cdata();
    const auto* begin = static_cast<const std::uint8_t*>(data.data());
    if (!binary) {
      result.text = std::string(begin, begin + data.size());
      return result;
    }
    auto frame = protocol::decode_frame(std::span(begin, data.size()));
    if (frame) result.frame = std::move(*frame);
    return result;
  }

  // Reads until a frame of `kind` arrives (others are skipped), or nothing comes for `timeout`.
  std::optional<protocol::Frame> read_kind(protocol::FrameKind kind,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    for (;;) {
      auto r = read(timeout);
      if (r.error) return std::nullopt;
      if (r.frame && r.frame->kind() == kind) return r.frame;
    }
  }

  int pings() const { return pings_; }

 private:
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*ws_) : beast::get_lowest_layer(*plain_); }

  boost::asio::io_context io_;
  boost::asio::ssl::context ssl_;
  bool tls_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
  std::optional<websocket::stream<beast::tcp_stream>> plain_;
  int pings_ = 0;
};

}  // namespace tavrel::test
