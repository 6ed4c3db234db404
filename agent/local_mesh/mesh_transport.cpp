/*
 * Delivers an envelope to a process on the same machine: looks up the recipient's socket, encodes
 * the envelope and runs one mesh_exchange. Once a socket is found, each failure is returned as
 * Failed with its path.
 */
#include "agent/local_mesh/mesh_transport.hpp"

#include <fmt/format.h>

#include "agent/local_mesh/client.hpp"

namespace tavrel::agent {

namespace {

publish_outcome::Failed dial_failed(const std::string& socket_path, const std::string& why) {
  return publish_outcome::Failed{fmt::format("mesh dial {} failed: {}", socket_path, why)};
}

}  // namespace

boost::asio::awaitable<PublishOutcome> MeshTransport::publish(const protocol::Envelope& envelope) {
  const std::optional<std::string> socket_path = registry_->lookup(envelope.recipient_mailbox_id);
  if (!socket_path) co_return publish_outcome::NoWay{};
  auto encoded = protocol::encode_envelope(envelope);
  if (!encoded) {
    co_return dial_failed(*socket_path, fmt::format("mesh envelope encode failed: {}", encoded.error().message));
  }
  // Exactly 1,048,576 bytes still pass. Checked here because mesh_exchange does not check the size
  // itself.
  if (encoded->size() > MAX_MESH_ENVELOPE_BYTES) {
    co_return dial_failed(*socket_path, fmt::format("mesh envelope {} bytes exceeds MAX_MESH_ENVELOPE_BYTES ({})",
                                                    encoded->size(), MAX_MESH_ENVELOPE_BYTES));
  }
  // `encoded` must stay in this frame, since the exchange only borrows its bytes.
  auto exchanged = co_await mesh_exchange(*socket_path, *encoded, clock_);
  if (!exchanged) co_return dial_failed(*socket_path, exchanged.error());
  co_return publish_outcome::Delivered{DeliveryVia::Mesh};
}

}  // namespace tavrel::agent
