#pragma once
// RepeatLimit: keeps a WARN that anyone can provoke at will (a delivery from a stranger, say) from
// filling the log. The same line for the same cause is written at most once per sender in a
// minute, and at most kLinesPerWindow times in all; the rest are counted, and once the minute is
// over one line says how many were held back: "… and {n} more like this in the last minute".
// A window starts with the first line of its cause after the last window ended.
//
// Thread-safe. The summaries are written by the next warn of the same cause after the minute, or
// by flush, whichever comes first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/log/log.hpp"
#include "base/time.hpp"

namespace tavrel::base::log {

class RepeatLimit {
 public:
  static constexpr std::size_t kLinesPerWindow = 5;
  static constexpr std::chrono::seconds kWindow{60};
  // Causes followed at once; a further cause shares one window with the others beyond it.
  static constexpr std::size_t kMaxCauses = 64;

  // Writes the WARN unless it is held back. `cause` tells lines with the same message apart (an
  // error text, say); `sender` is whoever provoked it.
  void warn(SteadyTime now, std::string_view target, std::string_view message, std::string_view cause,
            std::string_view sender, std::initializer_list<Field> fields = {});
  // Writes the summaries of the windows over by `now`.
  void flush(SteadyTime now);

 private:
  struct Window {
    std::string target;
    SteadyTime start{};
    std::set<std::string> senders;  // of the lines written in this window
    std::uint64_t held = 0;
  };
  // Ends the window when it is over, writing its summary; true when it was.
  static bool close_if_over(Window& window, std::string_view key, SteadyTime now);

  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;  // by message and cause; guarded by mutex_
};

}  // namespace tavrel::base::log
