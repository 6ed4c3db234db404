/*
 * Holds frames for sending and sorts them by kind into a map of lookups, one slot each for ping
 * and pong, and a capped deque for the rest. drain empties all of these into one vector, and
 * frames whose send failed come back through requeue_failed_control, which sorts them the same way
 * but puts deque frames at the front. The cap applies to the deque alone.
 */
#include "agent/core/outbound_queue.hpp"

#include <fmt/format.h>

#include "agent/observability/outbound_drops.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {

using protocol::FrameKind;

Result<void> OutboundQueue::enqueue(protocol::Frame frame) {
  switch (frame.kind()) {
    case FrameKind::PairingLookup: {
      const auto* pairing = frame.get_if<protocol::PairingFrame>();
      // Copied out before the frame is moved into the map, because the code lives inside the
      // frame. A lookup without a PairingFrame body gets the empty code, so such frames replace
      // one another.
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
      // With 256 frames waiting the next one is refused, while lookups, pings and pongs are still
      // accepted above.
      if (fifo_.size() >= kControlCap) return fail(AgentError(AgentErrorKind::kOutboundBackpressure));
      fifo_.push_back(std::move(frame));
      return {};
  }
}

std::vector<protocol::Frame> OutboundQueue::drain() {
  std::vector<protocol::Frame> out;
  out.reserve(size());
  if (pong_slot_) out.push_back(std::move(*pong_slot_));
  if (ping_slot_) out.push_back(std::move(*ping_slot_));
  // A moved-from optional still holds a value, so without the reset the next drain would hand out
  // a moved-from frame.
  pong_slot_.reset();
  ping_slot_.reset();
  // std::map orders its keys by byte value, which is the order lookups leave in.
  for (auto& [code, frame] : pairing_lookups_) out.push_back(std::move(frame));
  pairing_lookups_.clear();
  for (auto& frame : fifo_) out.push_back(std::move(frame));
  fifo_.clear();
  return out;
}

std::size_t OutboundQueue::requeue_failed_control(std::vector<protocol::Frame> failed) {
  // Walking from the last failed frame to the first and pushing each to the front leaves the failed
  // ones in drained order ahead of whatever was queued since the drain.
  for (auto it = failed.rbegin(); it != failed.rend(); ++it) {
    protocol::Frame& frame = *it;
    switch (frame.kind()) {
      case FrameKind::PairingLookup: {
        const auto* pairing = frame.get_if<protocol::PairingFrame>();
        std::string code = pairing != nullptr ? pairing->pairing_code : std::string();
        pairing_lookups_.insert_or_assign(std::move(code), std::move(frame));
        break;
      }
      case FrameKind::Ping:
        ping_slot_.emplace(std::move(frame));
        break;
      case FrameKind::Pong:
        pong_slot_.emplace(std::move(frame));
        break;
      default:
        fifo_.push_front(std::move(frame));
        break;
    }
  }
  std::size_t dropped = 0;
  // Trimming from the back spares the failed frames just put in front: with 255 queued since the
  // drain and 3 put back, 258 are waiting and the newest 2 go.
  while (fifo_.size() > kControlCap) {
    fifo_.pop_back();
    ++dropped;
  }
  if (dropped > 0) {
    base::log::warn("tavrel_agent::transport::outbound_queue",
                    fmt::format("OutboundQueue::requeue_failed_control: dropped {} newest-tail control frames to "
                                "honor CONTROL_CAP (older failed frames preserved per FWD-AC-06)",
                                dropped),
                    {{"dropped", static_cast<std::uint64_t>(dropped)}, {"cap", static_cast<std::uint64_t>(kControlCap)}});
    record_outbound_drop(OutboundDropReason::kRequeueTailDrop, dropped);
  }
  return dropped;
}

std::size_t OutboundQueue::size() const {
  // May exceed kControlCap: a full deque with 2 lookups, a ping and a pong counts 260.
  return fifo_.size() + pairing_lookups_.size() + (ping_slot_ ? 1 : 0) + (pong_slot_ ? 1 : 0);
}

}  // namespace tavrel::agent
