#pragma once
// The reader of the daemon's answer to GET /api/v1/events, over the bytes of one connection: the
// status line, the header block, then the body (de-chunked here when the head says chunked), cut
// into event-stream lines and gathered into events. It does no I/O: the caller feeds what it reads
// and asks for the next step, so every failure text is this system's own. Memory stays bounded by
// one line (or one event's data) of 1 MiB plus the bytes of one read.
// One per connection; not thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrel::agent::mcp {

// The longest line, and the most data one event may collect.
inline constexpr std::size_t kMaxStreamLine = std::size_t{1} << 20;

struct SseEvent {
  std::string name;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

// Bytes kept in arrival order and taken back line by line.
class LineBuffer {
 public:
  void append(std::string_view bytes);
  // The next complete line with its "\n"; empty when none is complete. Valid until the next call.
  std::string_view take_line();
  // Everything not taken yet.
  std::string_view take_rest();
  std::size_t pending() const { return bytes_.size() - start_; }

 private:
  std::string bytes_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // no "\n" in [start_, scanned_)
};

// The chunked transfer coding: chunk sizes in hex with their extensions, the data, CRLF after each
// chunk, the last chunk and its trailers. Extensions and trailers are ignored.
class ChunkedDecoder {
 public:
  enum class Result : std::uint8_t { kMore, kEnd, kInvalid };
  // Appends the chunk data found in `input` to `out`. kEnd once the last chunk and its trailers
  // are read (later bytes are ignored); kInvalid is final.
  Result decode(std::string_view input, std::string& out);
  // Whether the body may stop here: between two chunks, or after the last one.
  bool at_chunk_boundary() const { return state_ == State::kSizeStart || state_ == State::kDone; }

 private:
  enum class State : std::uint8_t {
    kSizeStart, kSize, kSizeSpace, kExtension, kSizeLf, kData, kDataCr, kDataLf,
    kTrailerStart, kTrailer, kTrailerLf, kLastLf, kDone, kInvalid,
  };
  State step(unsigned char c);

  State state_ = State::kSizeStart;
  std::uint64_t remaining_ = 0;  // chunk data still to come
  std::size_t line_bytes_ = 0;   // of the current size line, or of all trailers
};

class EventStreamReader {
 public:
  enum class Phase : std::uint8_t { kStatus, kHeaders, kBody };

  struct NeedBytes {};  // feed() the next read, or finish() when the connection has ended
  struct Ended {};      // the body ended: the connection closed, or the last chunk came
  struct Failed {
    std::string error;  // the whole text, e.g. "read push SSE: invalid chunk encoding"
  };
  using Step = std::variant<NeedBytes, SseEvent, Ended, Failed>;

  // The bytes of one read; call only after next() answered NeedBytes.
  void feed(std::string_view bytes);
  // The connection has ended (a read gave no byte).
  void finish();
  // What the stream holds next. An event with an empty name never comes out: its lines are
  // discarded at the blank line. Ended and Failed are final.
  Step next();

  Phase phase() const { return phase_; }
  // What a failed or timed-out read says first in this phase: "read daemon events status",
  // "read daemon events header" or "read push SSE".
  std::string_view read_error_context() const;
  // Bytes held, for the bound on memory.
  std::size_t buffered() const;

 private:
  Step next_in_head();
  Step next_in_body();
  std::optional<Step> take_head_line(std::string_view& line);
  void start_body();
  void decode_raw(std::string_view raw);
  std::optional<Step> body_line(std::string_view line);

  Phase phase_ = Phase::kStatus;
  bool connection_ended_ = false;
  std::optional<Step> final_;  // Ended or Failed, once reached

  LineBuffer head_;
  bool chunked_ = false;
  ChunkedDecoder chunks_;
  ChunkedDecoder::Result chunk_state_ = ChunkedDecoder::Result::kMore;
  LineBuffer body_;
  std::string decoded_;  // scratch for one read's chunk data

  std::string event_name_;
  std::string event_data_;
};

}  // namespace tavrel::agent::mcp
