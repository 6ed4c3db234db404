/*
 * Decides whether a chat's ping may go ahead, from one map of each chat's last accepted time.
 * admit cleans out, counts, checks and records under a single lock, so two concurrent calls cannot
 * both take the last free place.
 */
#include "zizaru/ipc/push_routes_limiter.hpp"

#include <chrono>
#include <iterator>

namespace tavrel::zizaru {
namespace {

// Longer than both windows below, so the clean-out never drops an entry that a limit still counts.
constexpr std::chrono::seconds kForgetAfter{300};
constexpr std::chrono::seconds kGlobalWindow{60};
constexpr std::size_t kGlobalChats = 60;
constexpr std::chrono::seconds kPerChatGap{1};

}  // namespace

WindowPingVerdict WindowPingLimiter::admit(std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  const base::SteadyTime now = clock_.steady_now();
  std::erase_if(last_accepted_, [now](const auto& entry) { return entry.second <= now - kForgetAfter; });
  const auto young = [now](base::SteadyTime at, auto limit) { return at > now - limit; };
  std::size_t recent = 0;
  for (const auto& [chat, at] : last_accepted_) {
    if (young(at, kGlobalWindow)) ++recent;
  }
  if (recent >= kGlobalChats) return WindowPingVerdict::kGlobalLimit;
  const auto own = last_accepted_.find(std::string(chat_id));
  if (own != last_accepted_.end() && young(own->second, kPerChatGap)) return WindowPingVerdict::kPerChatLimit;
  last_accepted_.insert_or_assign(std::string(chat_id), now);
  return WindowPingVerdict::kAccepted;
}

std::size_t WindowPingLimiter::size() const {
  std::lock_guard lock(mutex_);
  return last_accepted_.size();
}

}  // namespace tavrel::zizaru
