// The daemon's answer to the events request as the bridge reads it: any bytes, cut into reads of
// any size up to the bridge's 8 KiB, end in Ended or Failed once the connection ends, and the
// reader never holds more than its bounds allow (a line or an event's data of 1 MiB).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "agent/mcp/sse_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavrel::agent::mcp::EventStreamReader;
  using tavrel::agent::mcp::kMaxStreamLine;
  using tavrel::agent::mcp::SseEvent;
  if (size == 0) return 0;
  constexpr std::size_t kReadSize = 8192;
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 32;  // 1 to 8161 bytes per read
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  // One line or one event's data, the bytes of the read that brought them, and the copy that
  // de-chunking makes of the head's last read.
  constexpr std::size_t kHeld = 3 * kMaxStreamLine + 2 * kReadSize;

  EventStreamReader reader;
  std::size_t at = 0;
  for (std::size_t steps = 0;; ++steps) {
    if (steps > 4 * size + 16) std::abort();  // every step consumes bytes or ends the stream
    auto step = reader.next();
    if (reader.buffered() > kHeld) std::abort();
    if (const auto* event = std::get_if<SseEvent>(&step)) {
      if (event->name.empty() || event->name.size() > kMaxStreamLine || event->data.size() > kMaxStreamLine) {
        std::abort();
      }
      continue;
    }
    if (std::holds_alternative<EventStreamReader::Ended>(step)) break;
    if (const auto* failed = std::get_if<EventStreamReader::Failed>(&step)) {
      if (failed->error.empty()) std::abort();
      break;
    }
    if (at == stream.size()) {
      reader.finish();
    } else {
      const std::string_view read = stream.substr(at, piece);
      reader.feed(read);
      at += read.size();
    }
  }
  return 0;
}
