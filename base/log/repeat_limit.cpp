/*
 * Limits repeated warnings by keeping one time window per message and cause in a map under a
 * mutex. A warning first closes its own window if that has run out, then is either written or
 * counted in the current one. Flushing closes expired windows whose cause has not come back, so
 * their counts are still reported.
 */
#include "base/log/repeat_limit.hpp"

#include <fmt/format.h>

#include <iterator>

namespace tavrel::base::log {

namespace {

std::string key_of(std::string_view message, std::string_view cause) {
  std::string key(message);
  if (!cause.empty()) key.append(" / ").append(cause);
  return key;
}

void summarise(std::string_view target, std::string_view key, std::uint64_t held) {
  emit(Level::kWarn, target, fmt::format("… and {} more like this in the last minute", held), {{"like", key}});
}

}  // namespace

bool RepeatLimit::close_if_over(Window& window, std::string_view key, SteadyTime now) {
  if (now - window.start < kWindow) return false;
  if (window.held > 0) summarise(window.target, key, window.held);
  return true;
}

void RepeatLimit::warn(SteadyTime now, std::string_view target, std::string_view message, std::string_view cause,
                       std::string_view sender, std::initializer_list<Field> fields) {
  std::string key = key_of(message, cause);
  {
    std::lock_guard lock(mutex_);
    // With 64 windows open, a new cause falls back to the message alone as its key, so such causes
    // share the senders and count of one window.
    if (windows_.size() >= kMaxCauses && !windows_.contains(key)) key = key_of(message, "");
    auto it = windows_.find(key);
    if (it != windows_.end() && close_if_over(it->second, it->first, now)) {
      windows_.erase(it);
      it = windows_.end();
    }
    if (it == windows_.end()) {
      it = windows_.try_emplace(key).first;
      it->second.target = std::string(target);
      it->second.start = now;
    }
    Window& window = it->second;
    const bool seen = window.senders.contains(std::string(sender));
    // With senders A, A, B, C, D, E, F, the second A and F are held: five lines written, two
    // counted.
    if (seen || window.senders.size() >= kLinesPerWindow) {
      ++window.held;
      return;
    }
    window.senders.emplace(sender);
  }
  emit(Level::kWarn, target, message, fields);
}

void RepeatLimit::flush(SteadyTime now) {
  std::lock_guard lock(mutex_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    // Erasing returns the next iterator, since the erased one is no longer valid.
    it = close_if_over(it->second, it->first, now) ? windows_.erase(it) : std::next(it);
  }
}

}  // namespace tavrel::base::log
