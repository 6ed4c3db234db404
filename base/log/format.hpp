#pragma once
// The text form of one event:
//   2026-06-01T10:00:00.000412Z  INFO tavrel_zizaru: message name=value name=value
// UTC timestamp with microseconds, the level right-aligned in five columns, the target, the
// message, then the fields. Messages and text values are written without quotes but with every
// control character escaped, so a line never breaks and never carries a terminal escape sequence;
// lists use the quoted debug form ["a", "b"].
//
// Every function here is pure and thread-safe.

#include "base/log/log.hpp"
#include "base/time.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::base::log {

struct EventView {
  SystemTime time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// Appends `text` with C0 controls, DEL and C1 controls escaped (\n, \r, \t, \u{1b}, ...), and each
// byte of malformed UTF-8 as \x{ff}, so the output is printable whatever the input.
void append_escaped(std::string& out, std::string_view text);
// Appends `text` in double quotes, escaped as above and with '"' and '\' backslash-escaped.
void append_quoted(std::string& out, std::string_view text);
// Appends a field value as a line shows it.
void append_value(std::string& out, const Value& value);
// Appends the UTC RFC 3339 timestamp with six fraction digits and a Z.
void append_timestamp(std::string& out, SystemTime t);

// Appends the event's line, ending in '\n'. With `colour`, ANSI styles mark the parts.
void format_line(std::string& out, const EventView& event, bool colour);

// The same line written straight into memory, for callers that keep their own buffer:
// line_bound() is at least the line's size, and write_line() writes it at `out`, which must have
// room for line_bound() bytes, and returns the end of what it wrote.
std::size_t line_bound(const EventView& event, bool colour);
char* write_line(char* out, const EventView& event, bool colour);
// The line rendered in `scratch`, a buffer kept between calls: it only grows, so a thread that
// logs steadily renders every line in place without touching the allocator.
std::string_view render_line(std::string& scratch, const EventView& event, bool colour);

// Whether the environment allows colour: NO_COLOR unset or empty.
bool colour_from_environment();
// Colour on the console `fd` only where a person reads it: `fd` is a terminal, and the environment
// allows colour. Hosts keep an MCP server's standard error as a log file, where escapes are noise.
bool colour_for_console(int fd);

}  // namespace tavrel::base::log
