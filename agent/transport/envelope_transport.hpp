#pragma once
// The seam of a direct route (same-host mesh, LAN, peer to peer): offered one signed envelope, it
// answers delivered (with the path that carried it), no way to the recipient (nothing sent), or a
// failure with its text. Implementations are shared by every sending task and must be thread-safe.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "agent/core/error.hpp"
#include "agent/transport/delivery_path.hpp"
#include "protocol/envelope.hpp"

namespace tavrel::agent {

namespace publish_outcome {
struct Delivered {
  DeliveryVia via = DeliveryVia::Mesh;
};
struct NoWay {};
struct Failed {
  std::string error;
};
}  // namespace publish_outcome
using PublishOutcome = std::variant<publish_outcome::Delivered, publish_outcome::NoWay, publish_outcome::Failed>;

class EnvelopeTransport {
 public:
  virtual ~EnvelopeTransport() = default;
  // `envelope` lives until the returned awaitable completes.
  virtual boost::asio::awaitable<PublishOutcome> publish(const protocol::Envelope& envelope) = 0;
  // The route's name in log lines ("local-mesh-uds" for the same-host mesh).
  virtual std::string_view name() const = 0;
};

// Which same-host peers are present, and where they listen. The queries never fail; they may do
// blocking file-system work on the calling task (at most one directory walk a minute). Thread-safe.
class PeerRegistry {
 public:
  virtual ~PeerRegistry() = default;
  virtual bool contains(const std::array<std::uint8_t, 32>& mailbox_id) const = 0;
  // The socket path of the peer's live record, or none.
  virtual std::optional<std::string> lookup(const std::array<std::uint8_t, 32>& mailbox_id) const = 0;
  // The number of distinct mailbox ids with a live record.
  virtual std::size_t peer_count() const = 0;
  // Announces this process (identity public key, mailbox id, socket path) to the other peers.
  virtual Result<void> publish_self(std::span<const std::uint8_t> pubkey, const std::array<std::uint8_t, 32>& mailbox_id,
                                    const std::string& socket_path) = 0;
};

// The registry of a process without a local-mesh server: nobody is present, and announcing
// oneself has no effect.
class NoopRegistry final : public PeerRegistry {
 public:
  bool contains(const std::array<std::uint8_t, 32>&) const override { return false; }
  std::optional<std::string> lookup(const std::array<std::uint8_t, 32>&) const override { return std::nullopt; }
  std::size_t peer_count() const override { return 0; }
  Result<void> publish_self(std::span<const std::uint8_t>, const std::array<std::uint8_t, 32>&,
                            const std::string&) override {
    return {};
  }
};

}  // namespace tavrel::agent
