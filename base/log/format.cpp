#include "base/log/format.hpp"

#include <unistd.h>

#include "base/utf8.hpp"

#include "base/log/filter.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrel::base::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::size_t kLevelColourSize = 5;

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kTrace: return "\x1b[35m";
    case Level::kDebug: return "\x1b[34m";
    case Level::kInfo: return "\x1b[32m";
    case Level::kWarn: return "\x1b[33m";
    case Level::kError: return "\x1b[31m";
  }
  return "";
}

// The most bytes one byte of text can become: "\x{ff}" for a malformed byte, "\u{1f}" for a
// control; a two-byte C1 control becomes "\u{9b}", fewer per byte.
constexpr std::size_t kEscapeGrowth = 6;
// The longest rendered numbers: "-9223372036854775808" and "18446744073709551615" have 20
// characters, the shortest form of a double at most 24 ("-2.2250738585072014e-308").
constexpr std::size_t kIntegerSize = 20;
constexpr std::size_t kDoubleSize = 32;
constexpr std::size_t kTimestampSize = 27;  // 2026-06-01T10:00:00.000412Z

// A line is rendered through one of two outputs: straight into memory already known to hold it
// (the path of every event), or onto a string that grows (text of any size, the few callers that
// want one value).
class RawOut {
 public:
  explicit RawOut(char* at) : at_(at) {}
  void put(char c) { *at_++ = c; }
  void put(std::string_view text) {
    // An empty view may hold no pointer at all, which memcpy must not get.
    if (text.empty()) return;
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  char* end() const { return at_; }
  void skip(std::size_t size) { at_ += size; }

 private:
  char* at_;
};

class StringOut {
 public:
  explicit StringOut(std::string& out) : out_(&out) {}
  void put(char c) { out_->push_back(c); }
  void put(std::string_view text) { out_->append(text); }

 private:
  std::string* out_;
};

template <class Out>
void put_hex_escape(Out& out, std::string_view prefix, std::uint32_t value) {
  char digits[8];
  const auto end = fmt::format_to_n(digits, sizeof digits, "{:x}", value).out;
  out.put(prefix);
  out.put('{');
  out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  out.put('}');
}

constexpr std::uint64_t kByteOnes = 0x0101010101010101u;
constexpr std::uint64_t kByteHighs = 0x8080808080808080u;

// Whether any of the eight bytes in `word` must not be copied as it is: one below 0x20, above 0x7e
// or, quoted, a double quote or a backslash. Each test is exact for the word as a whole (a borrow
// or carry can only spread from a byte that already answers yes).
template <bool kQuoted>
bool word_needs_care(std::uint64_t word) {
  const auto has_zero_byte = [](std::uint64_t w) { return (w - kByteOnes) & ~w & kByteHighs; };
  std::uint64_t care = ((word - kByteOnes * 0x20) & ~word & kByteHighs)  // below 0x20
                       | (((word + kByteOnes) | word) & kByteHighs);      // above 0x7e
  if constexpr (kQuoted) care |= has_zero_byte(word ^ (kByteOnes * '"')) | has_zero_byte(word ^ (kByteOnes * '\\'));
  return care != 0;
}

#if defined(__SSE2__)
// word_needs_care for sixteen bytes. As signed bytes, everything from 0x80 up is below 0x20.
template <bool kQuoted>
bool chunk_needs_care(__m128i chunk) {
  __m128i care = _mm_or_si128(_mm_cmplt_epi8(chunk, _mm_set1_epi8(0x20)), _mm_cmpgt_epi8(chunk, _mm_set1_epi8(0x7e)));
  if constexpr (kQuoted) {
    care = _mm_or_si128(care, _mm_or_si128(_mm_cmpeq_epi8(chunk, _mm_set1_epi8('"')),
                                           _mm_cmpeq_epi8(chunk, _mm_set1_epi8('\\'))));
  }
  return _mm_movemask_epi8(care) != 0;
}
#endif

// Whether every byte of `text` is copied as it is, looked at eight bytes at a time (a short text
// padded with plain bytes, a long one's tail as its last eight bytes).
template <bool kQuoted>
bool is_plain(std::string_view text) {
  if (text.empty()) return true;  // an empty view may hold no pointer at all, which memcpy must not get
  std::uint64_t word = kByteOnes * 'a';
  if (text.size() < sizeof word) {
    std::memcpy(&word, text.data(), text.size());
    return !word_needs_care<kQuoted>(word);
  }
  for (std::size_t at = 0; at + sizeof word <= text.size(); at += sizeof word) {
    std::memcpy(&word, text.data() + at, sizeof word);
    if (word_needs_care<kQuoted>(word)) return false;
  }
  std::memcpy(&word, text.data() + text.size() - sizeof word, sizeof word);
  return !word_needs_care<kQuoted>(word);
}

// Copies `text` to `to` when every byte of it is plain, checking each word as it goes, and says
// whether it did; a text found to need escaping leaves `to` partly written. Short texts are read
// as two overlapping pieces (four to seven bytes) or as their first, middle and last byte.
template <bool kQuoted>
bool copy_if_plain(char* to, std::string_view text) {
  const char* const from = text.data();
  const std::size_t n = text.size();
  std::uint64_t word = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has the instructions: a line's texts are a few
  // dozen bytes, so this is most of a line's work.
  if (n >= 16) {
    std::size_t at = 0;
    for (; at + 16 <= n; at += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
      if (chunk_needs_care<kQuoted>(chunk)) return false;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), chunk);
    }
    if (at == n) return true;
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + n - 16));
    if (chunk_needs_care<kQuoted>(chunk)) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + n - 16), chunk);
    return true;
  }
#endif
  if (n >= sizeof word) {
    std::size_t at = 0;
    for (; at + sizeof word <= n; at += sizeof word) {
      std::memcpy(&word, from + at, sizeof word);
      if (word_needs_care<kQuoted>(word)) return false;
      std::memcpy(to + at, &word, sizeof word);
    }
    if (at == n) return true;
    std::memcpy(&word, from + n - sizeof word, sizeof word);
    if (word_needs_care<kQuoted>(word)) return false;
    std::memcpy(to + n - sizeof word, &word, sizeof word);
    return true;
  }
  if (n >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    if (word_needs_care<kQuoted>(head | (std::uint64_t{tail} << 32))) return false;
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
    return true;
  }
  if (n == 0) return true;  // an empty view may hold no pointer at all
  const auto first = static_cast<unsigned char>(from[0]);
  const auto middle = static_cast<unsigned char>(from[n / 2]);
  const auto last = static_cast<unsigned char>(from[n - 1]);
  word = (kByteOnes * 'a') << 24 | std::uint64_t{first} | std::uint64_t{middle} << 8 | std::uint64_t{last} << 16;
  if (word_needs_care<kQuoted>(word)) return false;
  to[0] = from[0];
  to[n / 2] = from[n / 2];
  to[n - 1] = from[n - 1];
  return true;
}

// Text that needs escaping goes byte by byte. Kept apart from put_text so that the plain path,
// taken for nearly every text, stays small enough to inline.
template <bool kQuoted, class Out>
[[gnu::noinline]] void put_escaped(Out& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of plain printable ASCII are the common case: copy them whole.
    const auto* run = p;
    while (run < end && *run >= 0x20 && *run < 0x7f && (!kQuoted || (*run != '"' && *run != '\\'))) ++run;
    if (run != p) {
      out.put(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p)));
      p = run;
      if (p == end) break;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '\n': out.put("\\n"); break;
        case '\r': out.put("\\r"); break;
        case '\t': out.put("\\t"); break;
        case '"': out.put("\\\""); break;
        case '\\': out.put("\\\\"); break;
        default: put_hex_escape(out, "\\u", c);
      }
      ++p;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence_length(p, end, cp);
    if (len == 0) {
      put_hex_escape(out, "\\x", c);
      ++p;
    } else if (cp >= 0x80 && cp <= 0x9f) {
      // C1 controls: some terminals take U+009B as CSI.
      put_hex_escape(out, "\\u", cp);
      p += len;
    } else {
      out.put(std::string_view(reinterpret_cast<const char*>(p), len));
      p += len;
    }
  }
}

// Log lines are mostly plain text: it is checked a word at a time and copied whole.
template <bool kQuoted, class Out>
void put_text(Out& out, std::string_view text) {
  if constexpr (std::is_same_v<Out, RawOut>) {
    if (copy_if_plain<kQuoted>(out.end(), text)) {
      out.skip(text.size());
      return;
    }
  } else if (is_plain<kQuoted>(text)) {
    out.put(text);
    return;
  }
  put_escaped<kQuoted>(out, text);
}

template <class Out>
void put_quoted(Out& out, std::string_view text) {
  out.put('"');
  put_text<true>(out, text);
  out.put('"');
}

template <class Out>
void put_value(Out& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out.put(v ? std::string_view("true") : std::string_view("false"));
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          const fmt::format_int digits(v);
          out.put(std::string_view(digits.data(), digits.size()));
        } else if constexpr (std::is_same_v<T, double>) {
          char digits[kDoubleSize];
          const auto end = fmt::format_to_n(digits, sizeof digits, "{}", v).out;
          out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          put_text<false>(out, v);
        } else {
          out.put('[');
          bool first = true;
          for (const auto& item : v) {
            if (!first) out.put(", ");
            first = false;
            put_quoted(out, item);
          }
          out.put(']');
        }
      },
      value.v);
}

// At least as many bytes as put_value writes.
std::size_t value_bound(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return 5;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return kIntegerSize;
        } else if constexpr (std::is_same_v<T, double>) {
          return kDoubleSize;
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return kEscapeGrowth * v.size();
        } else {
          std::size_t n = 2;  // []
          for (const auto& item : v) n += 4 + kEscapeGrowth * item.size();  // quotes and ", "
          return n;
        }
      },
      value.v);
}

// The date and time of day, to the second, of `secs` since the epoch: "2026-06-01T10:00:00".
// gmtime_r is the costly part of a timestamp, and lines come in bursts within one second, so each
// thread keeps its last result.
std::string_view seconds_text(std::int64_t secs) {
  thread_local std::int64_t cached_secs = INT64_MIN;
  thread_local char cached[32];
  thread_local std::size_t cached_len = 0;
  if (secs != cached_secs) {
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    const auto r = fmt::format_to_n(cached, sizeof cached, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_len = std::min(r.size, sizeof cached);
    cached_secs = secs;
  }
  return std::string_view(cached, cached_len);
}

template <class Out>
void put_timestamp(Out& out, SystemTime t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  out.put(seconds_text(secs));
  // Two digits at a time from a table, the microseconds being the only part that changes per line.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  for (int i = 5; i >= 1; i -= 2) {
    const auto pair = static_cast<std::size_t>(frac % 100) * 2;
    fraction[i] = kPairs[pair];
    fraction[i + 1] = kPairs[pair + 1];
    frac /= 100;
  }
  out.put(std::string_view(fraction, sizeof fraction));
}

template <class Out>
void put_line(Out& out, const EventView& e, bool colour) {
  if (colour) {
    out.put(kDim);
    put_timestamp(out, e.time);
    out.put(kReset);
    out.put(' ');
    out.put(level_colour(e.level));
    out.put(level_label(e.level));
    out.put(kReset);
    out.put(' ');
    out.put(kDim);
    put_text<false>(out, e.target);
    out.put(':');
    out.put(kReset);
  } else {
    put_timestamp(out, e.time);
    out.put(' ');
    out.put(level_label(e.level));
    out.put(' ');
    put_text<false>(out, e.target);
    out.put(':');
  }
  out.put(' ');
  put_text<false>(out, e.message);
  for (const auto& f : e.fields) {
    out.put(' ');
    if (colour) out.put(kItalic);
    put_text<false>(out, f.name);
    if (colour) {
      out.put(kReset);
      out.put(kDim);
      out.put('=');
      out.put(kReset);
    } else {
      out.put('=');
    }
    put_value(out, f.value);
  }
  out.put('\n');
}

// Up to this bound a line is rendered in place; a longer one (text of hundreds of kilobytes) grows
// its string instead, so that room six times its text is never set aside.
constexpr std::size_t kInPlaceBound = 64 * 1024;

}  // namespace

void append_value(std::string& out, const Value& value) {
  StringOut to(out);
  put_value(to, value);
}

std::string_view level_label(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return " INFO";
    case Level::kWarn: return " WARN";
    case Level::kError: return "ERROR";
  }
  return "?????";
}

void append_escaped(std::string& out, std::string_view text) {
  StringOut to(out);
  put_text<false>(to, text);
}

void append_quoted(std::string& out, std::string_view text) {
  StringOut to(out);
  put_quoted(to, text);
}

void append_timestamp(std::string& out, SystemTime t) {
  StringOut to(out);
  put_timestamp(to, t);
}

std::size_t line_bound(const EventView& e, bool colour) {
  // timestamp, blank, level, blank, target, colon, blank, message, newline
  std::size_t n = kTimestampSize + 1 + 5 + 1 + kEscapeGrowth * e.target.size() + 2 + kEscapeGrowth * e.message.size() + 1;
  if (colour) n += 3 * kDim.size() + 3 * kReset.size() + kLevelColourSize;
  for (const auto& f : e.fields) {
    // blank, name, equals sign, value
    n += 2 + kEscapeGrowth * f.name.size() + value_bound(f.value);
    if (colour) n += kItalic.size() + kDim.size() + 2 * kReset.size();
  }
  return n;
}

char* write_line(char* out, const EventView& e, bool colour) {
  RawOut to(out);
  put_line(to, e, colour);
  return to.end();
}

void format_line(std::string& out, const EventView& e, bool colour) {
  const std::size_t bound = line_bound(e, colour);
  if (bound > kInPlaceBound) {
    StringOut to(out);
    put_line(to, e, colour);
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + bound);
  char* const end = write_line(out.data() + start, e, colour);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

std::string_view render_line(std::string& scratch, const EventView& e, bool colour) {
  const std::size_t bound = line_bound(e, colour);
  if (bound > kInPlaceBound) {
    scratch.clear();
    StringOut to(scratch);
    put_line(to, e, colour);
    return scratch;
  }
  if (scratch.size() < bound) scratch.resize(bound);
  const char* const end = write_line(scratch.data(), e, colour);
  return std::string_view(scratch.data(), static_cast<std::size_t>(end - scratch.data()));
}

bool colour_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

bool colour_for_console(int fd) { return ::isatty(fd) == 1 && colour_from_environment(); }

}  // namespace tavrel::base::log
