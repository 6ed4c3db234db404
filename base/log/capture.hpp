#pragma once
// Recording of events for tests. While a ScopedCapture lives, every event its own filter admits
// is recorded, whatever the process-wide pipeline does with it.
//
// Captures may be created and read from any thread; several may live at once.

#include "base/log/log.hpp"
#include "base/time.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::base::log {

struct CapturedEvent {
  SystemTime time;
  Level level;
  std::string target;
  std::string message;
  // Field names with their values rendered as in a line (text escaped, lists in debug form).
  std::vector<std::pair<std::string, std::string>> fields;
  std::string file_line;  // the line as the file receives it, without the final line feed

  // The rendered value of the first field called `name`; empty when there is none.
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
  // The line in file form: no colour, no final line feed.
  std::string line() const { return file_line; }
};

class ScopedCapture {
 public:
  // `filter` is a directive list as the filter variable takes it; "" records nothing and malformed
  // text falls back to the default filter.
  explicit ScopedCapture(std::string_view filter);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Recorded events with this exact message.
  std::vector<CapturedEvent> events_with_message(std::string_view message) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::base::log
