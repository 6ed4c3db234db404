// Title and body (split at the first NUL byte) through the three desktop command builders: the
// macOS script holds each as one AppleScript string literal whose unescaped content is the text, the
// Windows command holds each as one PowerShell single-quoted string with no quote left unpaired, and
// Linux passes both unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/notifications/channels/os.hpp"

namespace {

using namespace tavrel::agent::notifications;

// Reads one AppleScript string literal's content from `text` at `at` (just past its opening
// quote); `at` ends past the closing quote. None when the literal never closes.
std::optional<std::string> applescript_literal(std::string_view text, std::size_t& at) {
  std::string content;
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '"') return content;
    if (c == '\\') {
      if (at == text.size()) return std::nullopt;
      content.push_back(text[at++]);
      continue;
    }
    content.push_back(c);
  }
  return std::nullopt;
}

void expect_literal(std::string_view text, std::size_t& at, std::string_view prefix) {
  if (text.substr(at, prefix.size()) != prefix) std::abort();
  at += prefix.size();
}

void check_macos(std::string_view title, std::string_view body) {
  const OsCommand command = macos_notification_command(title, body);
  if (command.program != "osascript" || command.args.size() != 2 || command.args[0] != "-e") std::abort();
  const std::string_view script = command.args[1];
  std::size_t at = 0;
  expect_literal(script, at, "display notification \"");
  if (applescript_literal(script, at) != std::string(body)) std::abort();
  expect_literal(script, at, " with title \"");
  if (applescript_literal(script, at) != std::string(title)) std::abort();
  if (at != script.size()) std::abort();
}

constexpr std::string_view kQuotes[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};

std::size_t quote_at(std::string_view text, std::size_t at) {
  for (const auto quote : kQuotes) {
    if (text.substr(at, quote.size()) == quote) return quote.size();
  }
  return 0;
}

// One PowerShell single-quoted string's content (a quote followed by a quote stands for the
// first); `at` ends past the closing quote.
std::optional<std::string> powershell_literal(std::string_view text, std::size_t& at) {
  std::string content;
  while (at < text.size()) {
    const std::size_t quote = quote_at(text, at);
    if (quote == 0) {
      content.push_back(text[at++]);
      continue;
    }
    const std::size_t next = quote_at(text, at + quote);
    if (next == 0) {
      at += quote;
      return content;
    }
    content.append(text.substr(at, quote));
    at += quote + next;
  }
  return std::nullopt;
}

void check_windows(std::string_view title, std::string_view body) {
  const OsCommand command = windows_notification_command(title, body);
  if (command.program != "powershell.exe" || command.args.size() != 3 || command.args[0] != "-NoProfile" ||
      command.args[1] != "-Command") {
    std::abort();
  }
  const std::string_view text = command.args[2];
  std::size_t at = 0;
  expect_literal(text, at, "New-BurntToastNotification -Text @('");
  if (powershell_literal(text, at) != std::string(title)) std::abort();
  expect_literal(text, at, ",'");
  if (powershell_literal(text, at) != std::string(body)) std::abort();
  expect_literal(text, at, ")");
  if (at != text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view title = split == std::string_view::npos ? input.substr(0, size / 2) : input.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? input.substr(size / 2) : input.substr(split + 1);
  check_macos(title, body);
  check_windows(title, body);
  const OsCommand linux = linux_notification_command(title, body);
  if (linux.program != "notify-send" || linux.args.size() != 2 || linux.args[0] != title || linux.args[1] != body) {
    std::abort();
  }
  if (os_notification_command(DesktopPlatform::Other, title, body)) std::abort();
  return 0;
}
