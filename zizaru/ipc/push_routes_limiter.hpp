#pragma once
// WindowPingLimiter: how often the push hook may reopen WhatsApp windows. One per daemon, in
// memory only, on the monotonic clock: at most 60 distinct chats per minute across the daemon
// (the requesting chat counts too) and one ping per chat per second. Thread-safe: one mutex, held
// for the map work only.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.hpp"

namespace tavrel::zizaru {

enum class WindowPingVerdict { kAccepted, kGlobalLimit, kPerChatLimit };

class WindowPingLimiter {
 public:
  // `clock` must outlive the limiter.
  explicit WindowPingLimiter(base::Clock& clock) : clock_(clock) {}

  // Forgets entries 300 s old or older, then refuses when 60 or more chats pinged in the last
  // 60 s, or when this chat pinged less than 1 s ago (an entry stamped after now counts as young
  // for both); otherwise records this chat at now. A refusal records nothing.
  WindowPingVerdict admit(std::string_view chat_id);
  // The chats remembered now (for tests of the clean-out).
  std::size_t size() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, base::SteadyTime> last_accepted_;  // guarded by mutex_
};

}  // namespace tavrel::zizaru
