#include "agent/core/outbound_queue.hpp"

namespace tavrel::agent {

using protocol::FrameKind;

Result<void> OutboundQueue::enqueue(protocol::Frame frame) {
  switch (frame.kind()) {
    case FrameKind::PairingLookup: {
      const auto* pairing = frame.get_if<protocol::PairingFrame>();
      std::string code = pairing != nullptr ? pairing->pairing_code : std::string();
      pairing_lookups_.insert_or_assign(std::move(code), std::move(frame));
      return {};
    }
    case FrameKind::Ping:
      ping_slot_.emplace(std::move(frame));
      return {};
    case FrameKind::Pong:
      pong_slot_.emplace(std::move(frame));
      return {};
    default:
      if (fifo_.size() >= kControlCap) return fail(AgentError(AgentErrorKind::kOutboundBackpressure));
      fifo_.push_back(std::move(frame));
      return {};
  }
}

std::size_t OutboundQueue::size() const {
  return fifo_.size() + pairing_lookups_.size() + (ping_slot_ ? 1 : 0) + (pong_slot_ ? 1 : 0);
}

}  // namespace tavrel::agent
