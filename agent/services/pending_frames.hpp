#pragma once
// PendingFrames: pairing frames that the relay outbound queue refused with backpressure, waiting for
// the relay client's next tick. One FIFO per stashing site, at most 64 entries each (the oldest is
// sacrificed and counted); an entry older than 60 s is dropped and counted at the next drain.
// Nothing is persisted. Thread-safe (one mutex, held only for the map work; the drop counter's own
// mutex is taken inside it).

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"
#include "protocol/frame.hpp"

namespace tavrel::agent {

inline constexpr std::size_t kPendingFramesPerSource = 64;
inline constexpr std::chrono::seconds kMaxStashAge{60};

struct StashedFrame {
  base::SteadyTime stashed_at;
  protocol::Frame frame;
  std::string_view origin;  // static text naming the stashing code
  std::uint8_t source = 0;  // 0: the MCP pairing tool; 2: the relay client
};

class PendingFrames {
 public:
  explicit PendingFrames(const base::Clock& clock = base::system_clock()) : clock_(clock) {}

  // Stashes `frame` with the current monotonic time.
  void stash(std::uint8_t source, protocol::Frame frame, std::string_view origin);
  // Appends `entry` to its source's queue with its own stash time.
  void insert(StashedFrame entry);
  // Takes every entry out, queue by queue, oldest first; returns those at most 60 s old.
  std::vector<StashedFrame> drain();
  // The same, also giving how many expired entries it dropped (and counted).
  std::vector<StashedFrame> drain(std::uint64_t& expired);

 private:
  const base::Clock& clock_;
  std::mutex mutex_;
  std::unordered_map<std::uint8_t, std::deque<StashedFrame>> queues_;  // guarded by mutex_
};

}  // namespace tavrel::agent
