#include "base/log/format.hpp"

#include "base/utf8.hpp"

#include "base/log/filter.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace tavrel::base::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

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

void append_hex_escape(std::string& out, std::string_view prefix, std::uint32_t value) {
  out += prefix;
  out += '{';
  fmt::format_to(std::back_inserter(out), "{:x}", value);
  out += '}';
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

// Log lines are mostly plain text: it is checked a word at a time and copied whole; only text that
// needs escaping goes byte by byte.
template <bool kQuoted>
void append_text(std::string& out, std::string_view text) {
  if (is_plain<kQuoted>(text)) {
    out.append(text);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of plain printable ASCII are the common case: copy them whole.
    const auto* run = p;
    while (run < end && *run >= 0x20 && *run < 0x7f && (!kQuoted || (*run != '"' && *run != '\\'))) ++run;
    if (run != p) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(run - p));
      p = run;
      if (p == end) break;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: append_hex_escape(out, "\\u", c);
      }
      ++p;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence_length(p, end, cp);
    if (len == 0) {
      append_hex_escape(out, "\\x", c);
      ++p;
    } else if (cp >= 0x80 && cp <= 0x9f) {
      // C1 controls: some terminals take U+009B as CSI.
      append_hex_escape(out, "\\u", cp);
      p += len;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
}

}  // namespace

void append_value(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          const fmt::format_int digits(v);
          out.append(digits.data(), digits.size());
        } else if constexpr (std::is_same_v<T, double>) {
          fmt::format_to(std::back_inserter(out), "{}", v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          append_text<false>(out, v);
        } else {
          out += '[';
          bool first = true;
          for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            append_quoted(out, item);
          }
          out += ']';
        }
      },
      value.v);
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

void append_escaped(std::string& out, std::string_view text) { append_text<false>(out, text); }

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_text<true>(out, text);
  out += '"';
}

void append_timestamp(std::string& out, SystemTime t) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = micros / 1'000'000;
  std::int64_t frac = micros % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  // gmtime_r is the costly part; lines come in bursts within one second, so keep the last result.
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
  out.append(cached, cached_len);
  char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  for (int i = 6; i >= 1; --i) {
    fraction[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(fraction, sizeof fraction);
}

void format_line(std::string& out, const EventView& e, bool colour) {
  if (colour) {
    out += kDim;
    append_timestamp(out, e.time);
    out += kReset;
    out += ' ';
    out += level_colour(e.level);
    out += level_label(e.level);
    out += kReset;
    out += ' ';
    out += kDim;
    append_text<false>(out, e.target);
    out += ':';
    out += kReset;
  } else {
    append_timestamp(out, e.time);
    out += ' ';
    out += level_label(e.level);
    out += ' ';
    append_text<false>(out, e.target);
    out += ':';
  }
  out += ' ';
  append_text<false>(out, e.message);
  for (const auto& f : e.fields) {
    out += ' ';
    if (colour) out += kItalic;
    append_text<false>(out, f.name);
    if (colour) {
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += '=';
    }
    append_value(out, f.value);
  }
  out += '\n';
}

bool colour_from_environment() {
  // Only a non-empty value in valid UTF-8 turns colour off; anything else leaves it on.
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0' || !valid_utf8(no_color);
}

}  // namespace tavrel::base::log
