/*
 * Turns the raw bytes of an HTTP response into server-sent events, leaving the reading itself to
 * the caller. The caller feeds bytes and asks for the next step until it is told more are needed,
 * and marks the end of the connection when no more will come. Status and header lines are cut from
 * one line buffer; after the blank line the remaining bytes go to a second one, through the chunk
 * decoder if the headers asked for it. Lines from that buffer build up an event, which a blank
 * line releases. An end or a failure is final and is repeated on later calls.
 */
#include "agent/mcp/sse_reader.hpp"

#include <algorithm>
#include <optional>

#include "agent/identity/unicode_text.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {

namespace {

constexpr std::string_view kStatusContext = "read daemon events status";
constexpr std::string_view kHeaderContext = "read daemon events header";
constexpr std::string_view kStreamContext = "read push SSE";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// A size line with its extensions; a real one is a few bytes.
constexpr std::size_t kMaxChunkSizeLine = 4096;

EventStreamReader::Failed failed(std::string_view context, std::string_view reason) {
  std::string text(context);
  text.append(": ").append(reason);
  return {std::move(text)};
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds just A to Z, so the locale has no influence on how header names compare.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim_ascii(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The codings of a Transfer-Encoding header line; nothing for any other line. The name is compared
// without regard to ASCII case.
std::optional<std::string_view> transfer_codings(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!equals_ascii_nocase(trim_ascii(line.substr(0, colon)), "transfer-encoding")) return std::nullopt;
  // The value keeps its surrounding blanks and line ending; ends_chunked trims them.
  return line.substr(colon + 1);
}

// Whether the last of the codings is "chunked", in any ASCII case.
bool ends_chunked(std::string_view codings) {
  // "gzip, chunked" leaves " chunked" and matches; "chunked, gzip" leaves " gzip" and does not.
  const auto comma = codings.rfind(',');
  if (comma != std::string_view::npos) codings = codings.substr(comma + 1);
  return equals_ascii_nocase(trim_ascii(codings), "chunked");
}

// Just the newline is left out, so a carriage return still counts towards the line limit.
std::size_t without_newline(std::string_view line) { return line.ends_with('\n') ? line.size() - 1 : line.size(); }

}  // namespace

// May move or reallocate the storage, so views handed out by take_line and take_rest must not be
// used after this call.
void LineBuffer::append(std::string_view bytes) {
  // Drop what was taken once it is most of the buffer, so a long line is not copied per read.
  if (start_ > 0 && start_ >= bytes_.size() / 2) {
    bytes_.erase(0, start_);
    // Cannot go below zero: both take methods leave scanned_ equal to start_, and a search without
    // a result only moves it forward.
    scanned_ -= start_;
    start_ = 0;
  }
  bytes_.append(bytes);
}

// An empty result means no complete line yet, since even a blank line comes back with its newline.
// scanned_ saves searching the same bytes twice: after "ab" it stands at 2, and once "c\n" is
// appended the search resumes there and yields "abc\n".
std::string_view LineBuffer::take_line() {
  const auto newline = bytes_.find('\n', scanned_);
  if (newline == std::string::npos) {
    scanned_ = bytes_.size();
    return {};
  }
  const std::string_view line(bytes_.data() + start_, newline + 1 - start_);
  start_ = newline + 1;
  scanned_ = start_;
  return line;
}

// Hands out the bytes that have no newline yet. They stay in the buffer until a later append,
// which keeps the view usable until then.
std::string_view LineBuffer::take_rest() {
  const std::string_view rest(bytes_.data() + start_, bytes_.size() - start_);
  start_ = bytes_.size();
  scanned_ = start_;
  return rest;
}

// Takes one framing byte and returns the state to follow, which decode stores. Chunk data does not
// pass through here; decode copies it in blocks.
ChunkedDecoder::State ChunkedDecoder::step(unsigned char c) {
  switch (state_) {
    case State::kSizeStart:
    case State::kSize: {
      const int digit = hex_value(c);
      if (digit >= 0) {
        // The first digit starts a new count, so the length limit applies to each size line
        // separately.
        if (state_ == State::kSizeStart) remaining_ = 0, line_bytes_ = 0;
        // Sixteen hex digits fill 64 bits; leading zeros do not count.
        if (remaining_ >> 60 != 0) return State::kInvalid;
        // For "1A" this gives 1, then 1 * 16 + 10 = 26 bytes.
        remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
        return State::kSize;
      }
      // A size line needs at least one digit.
      if (state_ == State::kSizeStart) return State::kInvalid;
      if (c == ' ' || c == '\t') return State::kSizeSpace;
      if (c == ';') return State::kExtension;
      if (c == '\r') return State::kSizeLf;
      return State::kInvalid;
    }
    // Blanks may follow the size but digits may not resume after them, so "1 A" is invalid.
    case State::kSizeSpace:
      if (c == ' ' || c == '\t') return State::kSizeSpace;
      if (c == ';') return State::kExtension;
      if (c == '\r') return State::kSizeLf;
      return State::kInvalid;
    // Extensions are skipped unread up to the carriage return; a bare newline is refused.
    case State::kExtension:
      if (c == '\r') return State::kSizeLf;
      if (c == '\n') return State::kInvalid;
      return State::kExtension;
    case State::kSizeLf:
      if (c != '\n') return State::kInvalid;
      // Size zero marks the last chunk, so trailers follow instead of data. This also means kData
      // is entered with at least one byte remaining.
      if (remaining_ == 0) {
        line_bytes_ = 0;
        return State::kTrailerStart;
      }
      return State::kData;
    // Data must be followed by exactly CR LF; anything else means the declared size and the data
    // disagree.
    case State::kDataCr:
      return c == '\r' ? State::kDataLf : State::kInvalid;
    case State::kDataLf:
      return c == '\n' ? State::kSizeStart : State::kInvalid;
    // A carriage return at the start of a trailer line means the line is blank, which closes the
    // body.
    case State::kTrailerStart:
      if (c == '\r') return State::kLastLf;
      return c == '\n' ? State::kInvalid : State::kTrailer;
    case State::kTrailer:
      if (c == '\r') return State::kTrailerLf;
      return c == '\n' ? State::kInvalid : State::kTrailer;
    case State::kTrailerLf:
      return c == '\n' ? State::kTrailerStart : State::kInvalid;
    case State::kLastLf:
      return c == '\n' ? State::kDone : State::kInvalid;
    case State::kData:
    case State::kDone:
    case State::kInvalid:
      break;
  }
  return state_;
}

// Appends the decoded data to `out` and keeps its place between calls, so a chunk or size line may
// be split anywhere. Input after the end of the body is left unread.
ChunkedDecoder::Result ChunkedDecoder::decode(std::string_view input, std::string& out) {
  std::size_t i = 0;
  while (i < input.size()) {
    if (state_ == State::kDone) return Result::kEnd;
    if (state_ == State::kInvalid) return Result::kInvalid;
    if (state_ == State::kData) {
      // Compared as 64-bit values because a chunk may declare more than size_t holds on some
      // platforms; the smaller value is bounded by the input and fits.
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, static_cast<std::uint64_t>(input.size() - i)));
      out.append(input.substr(i, take));
      i += take;
      remaining_ -= take;
      if (remaining_ == 0) state_ = State::kDataCr;
      continue;
    }
    // Noted before the step, so the byte is charged to the part it belongs to even when it ends
    // that part.
    const bool in_size_line = state_ == State::kSizeStart || state_ == State::kSize ||
                              state_ == State::kSizeSpace || state_ == State::kExtension;
    const bool in_trailers = state_ == State::kTrailerStart || state_ == State::kTrailer;
    state_ = step(static_cast<unsigned char>(input[i]));
    ++i;
    if (in_size_line && ++line_bytes_ > kMaxChunkSizeLine) state_ = State::kInvalid;
    // The count is not reset between trailer lines, so this limit covers all of them together.
    if (in_trailers && ++line_bytes_ > kMaxStreamLine) state_ = State::kInvalid;
  }
  // The last input byte may have ended or broken the encoding after the checks at the top of the
  // loop.
  if (state_ == State::kDone) return Result::kEnd;
  if (state_ == State::kInvalid) return Result::kInvalid;
  return Result::kMore;
}

std::string_view EventStreamReader::read_error_context() const {
  switch (phase_) {
    case Phase::kStatus: return kStatusContext;
    case Phase::kHeaders: return kHeaderContext;
    case Phase::kBody: break;
  }
  return kStreamContext;
}

std::size_t EventStreamReader::buffered() const {
  // decoded_ counts by capacity because clearing it between reads normally leaves its storage
  // allocated.
  return head_.pending() + body_.pending() + decoded_.capacity() + event_name_.size() + event_data_.size();
}

// Head bytes are just stored until next() parses them, while body bytes are decoded at once. A
// chunk error found here is remembered and reported later by next().
void EventStreamReader::feed(std::string_view bytes) {
  if (phase_ == Phase::kBody) {
    decode_raw(bytes);
  } else {
    head_.append(bytes);
  }
}

// Sets a mark and discards nothing: next() still works through the buffered lines before it
// reports the end.
void EventStreamReader::finish() { connection_ended_ = true; }

EventStreamReader::Step EventStreamReader::next() {
  if (final_) return *final_;
  Step step = phase_ == Phase::kBody ? next_in_body() : next_in_head();
  // Kept so that later calls repeat the same answer instead of parsing on after a failure.
  if (std::holds_alternative<Ended>(step) || std::holds_alternative<Failed>(step)) final_ = step;
  return step;
}

// The next head line in `line`, or the step to answer while there is none. At the end of the
// connection the bytes left form the last line, which may be empty.
std::optional<EventStreamReader::Step> EventStreamReader::take_head_line(std::string_view& line) {
  line = head_.take_line();
  if (line.empty()) {
    // Checked before the newline arrives, so an endless line cannot grow the buffer without limit.
    if (head_.pending() > kMaxStreamLine) return failed(read_error_context(), "line larger than 1 MiB");
    if (!connection_ended_) return NeedBytes{};
    line = head_.take_rest();
  }
  if (without_newline(line) > kMaxStreamLine) return failed(read_error_context(), "line larger than 1 MiB");
  if (!base::is_valid_utf8(line)) return failed(read_error_context(), kNotUtf8);
  return std::nullopt;
}

EventStreamReader::Step EventStreamReader::next_in_head() {
  while (phase_ != Phase::kBody) {
    std::string_view line;
    if (auto step = take_head_line(line)) return *step;
    if (phase_ == Phase::kStatus) {
      // "HTTP/1.1 200 OK" matches; "HTTP/1.1 404 Not Found" fails, and the trimmed status line
      // becomes part of the message.
      if (line.find(" 200 ") == std::string_view::npos) {
        return Failed{"daemon events subscribe failed: " + std::string(trim_unicode_whitespace(line))};
      }
      phase_ = Phase::kHeaders;
      continue;
    }
    if (trim_unicode_whitespace(line).empty()) {
      start_body();
    } else if (const auto codings = transfer_codings(line)) {
      // Must be settled before start_body, whose first decode already depends on it. If the header
      // is repeated, the last line decides.
      chunked_ = ends_chunked(*codings);
    }
  }
  // The read that brought the blank line may already hold events, so the body is tried before more
  // bytes are requested.
  return next_in_body();
}

void EventStreamReader::start_body() {
  phase_ = Phase::kBody;
  // Body bytes that arrived together with the head move over here; later ones reach decode_raw
  // directly from feed.
  decode_raw(head_.take_rest());
}

void EventStreamReader::decode_raw(std::string_view raw) {
  if (!chunked_) {
    body_.append(raw);
    return;
  }
  // Once the chunked body has ended or proved invalid, further bytes are dropped.
  if (chunk_state_ != ChunkedDecoder::Result::kMore) return;
  decoded_.clear();
  chunk_state_ = chunks_.decode(raw, decoded_);
  // Also done when decoding failed, so complete lines from before the error are still delivered.
  body_.append(decoded_);
}

// Complete lines are used up before errors or the end are considered, so events received earlier
// are answered first.
EventStreamReader::Step EventStreamReader::next_in_body() {
  for (;;) {
    std::string_view line = body_.take_line();
    if (line.empty()) {
      if (body_.pending() > kMaxStreamLine) return failed(kStreamContext, "event larger than 1 MiB");
      if (chunk_state_ == ChunkedDecoder::Result::kInvalid) return failed(kStreamContext, "invalid chunk encoding");
      const bool body_ended = chunk_state_ == ChunkedDecoder::Result::kEnd || connection_ended_;
      if (!body_ended) return NeedBytes{};
      // A connection closed inside a chunk has lost data and is a failure; one closed at a chunk
      // boundary counts as an ordinary end, even without the final zero-size chunk.
      if (chunked_ && chunk_state_ == ChunkedDecoder::Result::kMore && !chunks_.at_chunk_boundary()) {
        return failed(kStreamContext, "invalid chunk encoding");
      }
      // A last line without a newline is still processed, and the next pass then finds nothing and
      // ends. An event still waiting for its blank line is not delivered.
      line = body_.take_rest();
      if (line.empty()) return Ended{};
    }
    if (auto step = body_line(line)) return *step;
  }
}

// One line of the event stream: a step to answer (an event, a failure), or nothing to go on.
std::optional<EventStreamReader::Step> EventStreamReader::body_line(std::string_view line) {
  // The check on pending bytes misses a long line whose newline has already arrived, so the length
  // is tested here too.
  if (without_newline(line) > kMaxStreamLine) return failed(kStreamContext, "event larger than 1 MiB");
  if (!base::is_valid_utf8(line)) return failed(kStreamContext, kNotUtf8);
  if (trim_unicode_whitespace(line).empty()) {
    SseEvent event{std::move(event_name_), std::move(event_data_)};
    // A moved-from string has unspecified contents, so both are cleared before the next event is
    // gathered.
    event_name_.clear();
    event_data_.clear();
    // A block without an event name is dropped together with its data.
    if (event.name.empty()) return std::nullopt;
    return Step(std::move(event));
  }
  if (line.starts_with("event:")) {
    event_name_ = trim_unicode_whitespace(line.substr(6));
  } else if (line.starts_with("data:")) {
    event_data_.append(trim_unicode_whitespace(line.substr(5)));
    // Lines that are each within the limit can still exceed it together, so the gathered data is
    // measured as well.
    if (event_data_.size() > kMaxStreamLine) return failed(kStreamContext, "event larger than 1 MiB");
  }
  // Lines with another prefix, such as comments or "id:", leave the event being gathered
  // unchanged.
  return std::nullopt;
}

}  // namespace tavrel::agent::mcp
