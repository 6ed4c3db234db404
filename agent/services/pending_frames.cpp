/*
 * Holds frames in one bounded queue per source number until a drain hands them all over at once.
 * Both ways in end in insert, and both drains share one pass that empties the queues and separates
 * the entries by age.
 */
#include "agent/services/pending_frames.hpp"

#include "agent/observability/outbound_drops.hpp"

namespace tavrel::agent {

void PendingFrames::stash(std::uint8_t source, protocol::Frame frame, std::string_view origin) {
  insert(StashedFrame{clock_.steady_now(), std::move(frame), origin, source});
}

void PendingFrames::insert(StashedFrame entry) {
  std::lock_guard lock(mutex_);
  std::deque<StashedFrame>& queue = queues_[entry.source];
  // The 65th entry of a source evicts its first. That drop is counted here and is not part of the
  // number drain reports.
  if (queue.size() >= kPendingFramesPerSource) {
    queue.pop_front();
    record_outbound_drop(OutboundDropReason::kPendingFrameExpired, 1);
  }
  queue.push_back(std::move(entry));
}

std::vector<StashedFrame> PendingFrames::drain() {
  std::uint64_t expired = 0;
  return drain(expired);
}

std::vector<StashedFrame> PendingFrames::drain(std::uint64_t& expired) {
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  std::vector<StashedFrame> kept;
  std::uint64_t dropped = 0;
  for (auto& [source, queue] : queues_) {
    while (!queue.empty()) {
      StashedFrame entry = std::move(queue.front());
      queue.pop_front();
      // An entry aged exactly 60 s is still kept.
      if (now - entry.stashed_at > kMaxStashAge) {
        ++dropped;
      } else {
        kept.push_back(std::move(entry));
      }
    }
  }
  if (dropped > 0) record_outbound_drop(OutboundDropReason::kPendingFrameExpired, dropped);
  expired = dropped;
  return kept;
}

}  // namespace tavrel::agent
