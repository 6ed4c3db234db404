#include <gtest/gtest.h>

#include "base/log/format.hpp"
#include "base/log/init.hpp"
#include "tests/base/log_test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::base::log {
namespace {

using testing::Logging;

using namespace std::chrono;
using testing::read_file;
using testing::TempDir;

// 2026-06-01T10:00:00.000412Z
const SystemTime kTime = sys_days{year{2026} / 6 / 1} + hours{10} + microseconds{412};

std::string line_of(Level level, std::string_view target, std::string_view message,
                    std::initializer_list<Field> fields = {}, bool colour = false) {
  std::string out;
  format_line(out, EventView{kTime, level, target, message, std::span<const Field>(fields.begin(), fields.size())},
              colour);
  return out;
}

TEST_F(Logging, LineFormatGolden) {
  EXPECT_EQ(line_of(Level::kInfo, "tavrel_zizaru", "log-keepalive: 0 ticks since start",
                    {{"ticks", std::uint64_t{0}}, {"elapsed_secs", std::uint64_t{0}}}),
            "2026-06-01T10:00:00.000412Z  INFO tavrel_zizaru: log-keepalive: 0 ticks since start ticks=0 "
            "elapsed_secs=0\n");
  // Every level takes five columns, right-aligned.
  const std::pair<Level, const char*> labels[] = {{Level::kTrace, "TRACE"}, {Level::kDebug, "DEBUG"},
                                                  {Level::kInfo, " INFO"},  {Level::kWarn, " WARN"},
                                                  {Level::kError, "ERROR"}};
  for (const auto& [level, label] : labels) {
    EXPECT_EQ(line_of(level, "t", "m"), std::string("2026-06-01T10:00:00.000412Z ") + label + " t: m\n");
  }
}

TEST_F(Logging, TimestampIsUtcWithSixFractionDigits) {
  const std::pair<SystemTime, const char*> rows[] = {
      {SystemTime{}, "1970-01-01T00:00:00.000000Z"},
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "2024-02-29T23:59:59.999999Z"},
      // Sub-microsecond parts are cut, not rounded up into the next second.
      {sys_days{year{2026} / 6 / 1} + nanoseconds{999'999'999}, "2026-06-01T00:00:00.999999Z"},
      {sys_days{year{1969} / 12 / 31} + hours{23} + microseconds{500}, "1969-12-31T23:00:00.000500Z"},
      // A thread keeps the text of its last second: the rows below cross a second, a day and a
      // year, step back, and stay within one second, in that order.
      {sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "2026-12-31T23:59:59.999999Z"},
      {sys_days{year{2027} / 1 / 1}, "2027-01-01T00:00:00.000000Z"},
      {sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{1},
       "2026-12-31T23:59:59.000001Z"},
      {sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{90'807},
       "2026-12-31T23:59:59.090807Z"},
      {sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{58} + microseconds{90'807},
       "2026-12-31T23:59:58.090807Z"},
  };
  for (const auto& [t, text] : rows) {
    std::string out;
    append_timestamp(out, t);
    EXPECT_EQ(out, text);
    // A line starts with the same text.
    out.clear();
    format_line(out, EventView{t, Level::kInfo, "t", "m", {}}, false);
    EXPECT_EQ(out, std::string(text) + "  INFO t: m\n");
  }
}

TEST_F(Logging, ValuesAndControlCharactersRender) {
  const std::vector<std::string> list{"a", "b"};
  const std::vector<std::string> tricky{"say \"hi\"", "back\\slash", "new\nline"};
  const std::vector<std::string> none;
  struct Row {
    const char* name;
    Value value;
    const char* rendered;
  };
  const Row rows[] = {
      {"plain text is unquoted", "two words", "two words"},
      {"newline", "a\nb", "a\\nb"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"escape sequence", "\x1b[31mred", "\\u{1b}[31mred"},
      {"nul and other C0", std::string_view("\0\x01\x1f", 3), "\\u{0}\\u{1}\\u{1f}"},
      {"delete", "x\x7fy", "x\\u{7f}y"},
      {"C1 control as UTF-8", "\xc2\x9b" "2J", "\\u{9b}2J"},
      {"malformed UTF-8", "a\xff\xc3", "a\\x{ff}\\x{c3}"},
      {"ordinary non-ASCII", "caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},
      {"quotes stay plain outside lists", "\"q\" \\", "\"q\" \\"},
      {"list", std::span<const std::string>(list), R"(["a", "b"])"},
      {"list escapes", std::span<const std::string>(tricky), R"(["say \"hi\"", "back\\slash", "new\nline"])"},
      {"empty list", std::span<const std::string>(none), "[]"},
      {"bool", true, "true"},
      {"negative", -42, "-42"},
      {"unsigned max", std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"double", 1.5, "1.5"},
  };
  for (const auto& row : rows) {
    std::string out;
    append_value(out, row.value);
    EXPECT_EQ(out, row.rendered) << row.name;
  }
  // The message and the target are escaped the same way: one event, one line.
  EXPECT_EQ(line_of(Level::kWarn, "peer\n", "forged\n2026-06-01T10:00:00.000000Z ERROR x: y", {{"k\r", "v"}}),
            "2026-06-01T10:00:00.000412Z  WARN peer\\n: forged\\n2026-06-01T10:00:00.000000Z ERROR x: y k\\r=v\n");
}

// Plain text is looked at eight bytes at a time: a byte that needs escaping is found at every
// place in a word and in a text's last, short or overlapping word, in values and in list items.
TEST_F(Logging, EscapesFoundAtEveryPlaceInLongerText) {
  struct Special {
    const char* name;
    std::string byte;
    std::string plain_form;   // as a value
    std::string quoted_form;  // inside a list item
  };
  const Special specials[] = {
      {"newline", "\n", "\\n", "\\n"},
      {"nul", std::string(1, '\0'), "\\u{0}", "\\u{0}"},
      {"unit separator", "\x1f", "\\u{1f}", "\\u{1f}"},
      {"delete", "\x7f", "\\u{7f}", "\\u{7f}"},
      {"malformed UTF-8", "\xff", "\\x{ff}", "\\x{ff}"},
      {"double quote", "\"", "\"", "\\\""},
      {"backslash", "\\", "\\", "\\\\"},
      {"space", " ", " ", " "},
  };
  // A line is checked and copied in the same pass, sixteen bytes at a time where it can, then
  // eight, then in overlapping pieces: the lengths cover each way and the seams between them.
  for (const std::size_t length : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 31u, 32u, 33u, 47u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& special : specials) {
        const std::string before(at, 'x');
        const std::string after(length - at - 1, 'y');
        const std::string text = before + special.byte + after;
        std::string out;
        append_value(out, text);
        EXPECT_EQ(out, before + special.plain_form + after) << special.name << " at " << at << " of " << length;
        const std::vector<std::string> items{text};
        out.clear();
        append_value(out, std::span<const std::string>(items));
        EXPECT_EQ(out, "[\"" + before + special.quoted_form + after + "\"]")
            << special.name << " at " << at << " of " << length << " in a list";
        // The same text as every part of a line.
        EXPECT_EQ(line_of(Level::kInfo, text, text, {{text, text}, {"list", std::span<const std::string>(items)}}),
                  "2026-06-01T10:00:00.000412Z  INFO " + before + special.plain_form + after + ": " + before +
                      special.plain_form + after + " " + before + special.plain_form + after + "=" + before +
                      special.plain_form + after + " list=[\"" + before + special.quoted_form + after + "\"]\n")
            << special.name << " at " << at << " of " << length << " in a line";
      }
    }
  }
}

// A line whose text is long enough is rendered onto a growing string rather than in place: both
// ways give the same bytes, with escapes that make the line several times longer than its text,
// and render_line's buffer, kept from a long line, serves a short one after it.
TEST_F(Logging, LongLinesRenderTheSameAsShortOnes) {
  std::string scratch;
  for (const std::size_t length : {0u, 100u, 10'922u, 10'923u, 11'000u, 70'000u, 300'000u}) {
    for (const bool escaped : {false, true}) {
      const std::string text(length, escaped ? '\x01' : 'z');
      const std::string shown = escaped ? [&] {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) out += "\\u{1}";
        return out;
      }()
                                        : text;
      const std::string expected = "2026-06-01T10:00:00.000412Z ERROR t: " + shown + " k=" + shown + "\n";
      const Field fields[] = {{"k", text}};
      const EventView event{kTime, Level::kError, "t", text, fields};
      std::string out;
      format_line(out, event, false);
      EXPECT_TRUE(out == expected) << length << (escaped ? " escaped" : " plain");
      EXPECT_TRUE(render_line(scratch, event, false) == expected) << length << (escaped ? " escaped" : " plain");
      EXPECT_LE(expected.size(), line_bound(event, false));
      EXPECT_LE(line_of(Level::kError, "t", text, {{"k", text}}, true).size(), line_bound(event, true));
    }
    EXPECT_EQ(render_line(scratch, EventView{kTime, Level::kInfo, "t", "m", {}}, false),
              "2026-06-01T10:00:00.000412Z  INFO t: m\n");
  }
}

// The room a line is given is enough for the longest form of every kind of value.
TEST_F(Logging, LineBoundCoversTheLongestValues) {
  const std::vector<std::string> list{"\xff\xff", "", "\"\\"};
  const Field fields[] = {{"i", std::numeric_limits<std::int64_t>::min()},
                          {"u", std::numeric_limits<std::uint64_t>::max()},
                          {"d", -2.2250738585072014e-308},
                          {"b", false},
                          {"l", std::span<const std::string>(list)},
                          {"\x80", "\xc2\x9b\xff"}};
  for (const bool colour : {false, true}) {
    const EventView event{kTime, Level::kDebug, "\x1b", "\xff", fields};
    std::string out;
    format_line(out, event, colour);
    EXPECT_LE(out.size(), line_bound(event, colour)) << out;
    std::string written(line_bound(event, colour), '\0');
    const char* end = write_line(written.data(), event, colour);
    EXPECT_EQ(std::string_view(written.data(), static_cast<std::size_t>(end - written.data())), out);
  }
  EXPECT_EQ(line_of(Level::kDebug, "t", "m", {{"i", std::numeric_limits<std::int64_t>::min()}, {"d", -2.2250738585072014e-308}}),
            "2026-06-01T10:00:00.000412Z DEBUG t: m i=-9223372036854775808 d=-2.2250738585072014e-308\n");
}

TEST_F(Logging, ColourMarksTheConsoleLineOnly) {
  const std::string coloured = line_of(Level::kError, "tavrel_zizaru", "boom", {{"k", 1}}, true);
  EXPECT_NE(coloured.find('\x1b'), std::string::npos);
  // Stripping the styles gives back the plain line.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, line_of(Level::kError, "tavrel_zizaru", "boom", {{"k", 1}}));
}

// Restores NO_COLOR when a test is done with it.
class NoColorEnv {
 public:
  NoColorEnv() {
    if (const char* v = std::getenv("NO_COLOR")) saved_ = v;
  }
  ~NoColorEnv() {
    if (saved_) {
      ::setenv("NO_COLOR", saved_->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv("NO_COLOR", v->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A console: a pseudo-terminal (its other end read back), or a regular file.
class Console {
 public:
  explicit Console(bool terminal, const std::filesystem::path& file) : terminal_(terminal), file_(file) {
    if (terminal) {
      master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      EXPECT_GE(master_, 0);
      EXPECT_EQ(::grantpt(master_), 0);
      EXPECT_EQ(::unlockpt(master_), 0);
      fd_ = ::open(::ptsname(master_), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else {
      fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    EXPECT_GE(fd_, 0);
  }
  ~Console() {
    if (fd_ >= 0) ::close(fd_);
    if (master_ >= 0) ::close(master_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int fd() const { return fd_; }
  // What was written so far; from a terminal, what has arrived within a bounded wait for `needle`.
  std::string written(std::string_view needle) {
    if (!terminal_) return read_file(file_);
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  bool terminal_;
  std::filesystem::path file_;
  int master_ = -1;
  int fd_ = -1;
};

// Colour only where a person reads the console: a terminal, with NO_COLOR unset or empty. A file
// or a pipe (a host keeping the server's standard error as its log) never gets escapes.
TEST_F(Logging, ConsoleIsColouredOnlyOnATerminalWithoutNoColorAndTheFileNeverIs) {
  NoColorEnv env;
  struct Row {
    bool terminal;
    std::optional<std::string> no_color;
    bool escapes;
  };
  const Row rows[] = {
      {true, std::nullopt, true}, {true, "", true},   {true, "1", false},  {true, "\xff", false},
      {false, std::nullopt, false}, {false, "", false}, {false, "1", false},
  };
  for (const Row& row : rows) {
    env.set(row.no_color);
    const std::string label = std::string(row.terminal ? "terminal, " : "file, ") +
                              (row.no_color ? "NO_COLOR='" + *row.no_color + "'" : "NO_COLOR unset");
    TempDir dir;
    Console console(row.terminal, dir / "stderr");
    LogSetup setup;
    setup.log_file = dir / "zizaru.log";
    setup.filter = Filter::from_variable("info");
    setup.colour = colour_for_console(console.fd());
    setup.console_fd = console.fd();
    setup.now = [] { return kTime; };
    auto built = build_pipeline(std::move(setup));
    ASSERT_TRUE(built.guard);
    ASSERT_TRUE(built.pipeline->emit(Level::kWarn, "tavrel_zizaru", "hello", {}));
    built.guard.reset();

    const std::string shown = console.written("hello");
    const std::string file = read_file(dir / "zizaru.log.2026-06-01");
    EXPECT_EQ(shown.find('\x1b') != std::string::npos, row.escapes) << label;
    EXPECT_NE(shown.find("hello"), std::string::npos) << label;
    EXPECT_TRUE(file.ends_with("  WARN tavrel_zizaru: hello\n")) << label << ": " << file;
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << label;
  }
}

}  // namespace
}  // namespace tavrel::base::log
