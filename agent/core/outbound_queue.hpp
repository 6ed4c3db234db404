#pragma once
// OutboundQueue: relay control frames waiting for the relay connection, held unencoded.
//
// It keeps the newest pairing lookup per pairing code, the newest ping and the newest pong; every
// other frame waits in arrival order, at most kControlCap of them, and beyond that the producer is
// refused at once (OutboundBackpressure) rather than the queue growing without bound. The agent
// core holds one per process behind an AsyncMutex; the queue itself has no locking, so every call
// runs under that mutex, and a drain sees either all or none of an enqueue.

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "protocol/frame.hpp"

namespace tavrel::agent {

class OutboundQueue {
 public:
  static constexpr std::size_t kControlCap = 256;

  // Takes the frame; coalesced kinds replace their predecessor and always succeed. Any other kind
  // is appended, or refused with AgentError OutboundBackpressure when kControlCap frames are
  // already waiting (the frame is dropped and the queue stays as it was).
  Result<void> enqueue(protocol::Frame frame);

  // Takes every frame out, in sending order: the pong, the ping, the pairing lookups by ascending
  // pairing code, then the other frames oldest first. The queue is empty afterwards.
  std::vector<protocol::Frame> drain();
  // Puts back frames a drain took whose send failed (`failed` in drained order): lookups and the
  // ping and pong retake their places, replacing what was queued since; the others go in front of
  // the frames queued since, in drained order. The newest frames beyond kControlCap are then
  // dropped, counted and logged; returns how many.
  std::size_t requeue_failed_control(std::vector<protocol::Frame> failed);

  const std::deque<protocol::Frame>& fifo() const { return fifo_; }
  const std::optional<protocol::Frame>& ping_slot() const { return ping_slot_; }
  const std::optional<protocol::Frame>& pong_slot() const { return pong_slot_; }
  const std::map<std::string, protocol::Frame>& pairing_lookups() const { return pairing_lookups_; }
  // Frames of every kind waiting now.
  std::size_t size() const;

 private:
  std::deque<protocol::Frame> fifo_;
  std::optional<protocol::Frame> pong_slot_;
  std::optional<protocol::Frame> ping_slot_;
  std::map<std::string, protocol::Frame> pairing_lookups_;  // no order is promised to readers
};

}  // namespace tavrel::agent
