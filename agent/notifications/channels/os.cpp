/*
 * Turns a notification into a short text, wraps it in one desktop platform's command line and runs
 * that as a child process. deliver drives the rest: os_notification_body writes the text,
 * os_notification_command picks the builder for the platform, and the child's outcome becomes both
 * the returned bool and available_. The text can hold a contact's name, so the macOS and Windows
 * builders escape it for the script they embed it in, while the Linux one passes it as a plain
 * argument. The message preview is not read here.
 */
#include "agent/notifications/channels/os.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/identity/unicode_text.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent::notifications {
namespace {

constexpr std::size_t kSenderNameChars = 64;

// `text` with `escape` put before every `special` character.
std::string escape_char(std::string_view text, char special, char escape) {
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    if (c == special) out.push_back(escape);
    out.push_back(c);
  }
  return out;
}

std::string applescript_text(std::string_view text) {
  return escape_char(escape_char(text, '\\', '\\'), '"', '\\');
}

// ' and the four quotation marks PowerShell also accepts as single quotes, each doubled.
std::string powershell_text(std::string_view text) {
  static constexpr std::string_view kSingleQuotes[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};
  std::string out;
  out.reserve(text.size() + 8);
  // Walks bytes, not characters: a typographic quote takes several bytes in UTF-8 and is matched
  // and skipped whole, while other characters are copied byte by byte. substr stops at the end of
  // the text, so a sequence cut short there does not match. For example, it's becomes it''s.
  for (std::size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const auto quote : kSingleQuotes) {
      if (text.substr(i, quote.size()) != quote) continue;
      out.append(quote).append(quote);
      i += quote.size();
      matched = true;
      break;
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

void command_failed(bool timed_out) {
  base::log::warn(kOsLogTarget, "OS notification command failed", {{"timed_out", timed_out}});
}

}  // namespace

std::string os_notification_body(const PushParams& params, bool show_sender) {
  if (params.type != NotificationKind::NewMessage) return "New notification";
  // An absent or zero merged_count is read as 1, so the text never announces 0 messages. A count
  // of 3 from a contact Ann gives "3 new messages from Ann" when the sender is shown.
  const std::uint32_t count = params.merged_count && *params.merged_count >= 1 ? *params.merged_count : 1;
  std::string body = fmt::format("{} new {}", count, count == 1 ? "message" : "messages");
  if (show_sender && params.contact_name && !trim_unicode_whitespace(*params.contact_name).empty()) {
    // Whitespace is collapsed before the cut, so runs of blanks do not use up the 64 characters.
    body = fmt::format("{} from {}", body,
                       cut_with_ellipsis(collapse_unicode_whitespace(*params.contact_name), kSenderNameChars));
  }
  return body;
}

OsCommand macos_notification_command(std::string_view title, std::string_view body) {
  return {"osascript",
          {"-e", fmt::format("display notification \"{}\" with title \"{}\"", applescript_text(body),
                             applescript_text(title))}};
}

OsCommand linux_notification_command(std::string_view title, std::string_view body) {
  return {"notify-send", {std::string(title), std::string(body)}};
}

OsCommand windows_notification_command(std::string_view title, std::string_view body) {
  return {"powershell.exe",
          {"-NoProfile", "-Command",
           fmt::format("New-BurntToastNotification -Text @('{}','{}')", powershell_text(title), powershell_text(body))}};
}

std::optional<OsCommand> os_notification_command(DesktopPlatform platform, std::string_view title,
                                                 std::string_view body) {
  switch (platform) {
    case DesktopPlatform::MacOs:
      return macos_notification_command(title, body);
    case DesktopPlatform::Linux:
      return linux_notification_command(title, body);
    case DesktopPlatform::Windows:
      return windows_notification_command(title, body);
    case DesktopPlatform::Other:
      break;
  }
  return std::nullopt;
}

OsChannel::OsChannel(bool show_sender, DesktopPlatform platform, base::ChildEnv env, base::Clock& clock)
    : show_sender_(show_sender), platform_(platform), env_(std::move(env)), clock_(clock) {}

boost::asio::awaitable<Result<bool>> OsChannel::deliver(const McpNotification& notification) {
  const std::string body = os_notification_body(notification.params, show_sender_);
  auto command = os_notification_command(platform_, kOsNotificationTitle, body);
  // A platform without a command ends like a failed command: a warning, then the channel is
  // unavailable.
  if (!command) {
    command_failed(false);
    available_.store(false);
    co_return false;
  }
  base::ChildSpec spec;
  spec.program = std::move(command->program);
  spec.args = std::move(command->args);
  // Copied, not moved, since later deliveries need the same environment.
  spec.env = env_;
  spec.stdout_spec = base::OutputSpec{false, 0};
  spec.stderr_spec = base::OutputSpec{false, 0};
  spec.time_limit = kCommandLimit;
  spec.kill_grace = base::Nanos{0};
  auto outcome = co_await base::run_child(std::move(spec), clock_);
  if (!outcome) {
    base::log::warn(kOsLogTarget, "OS notification command error", {{"error", outcome.error().message}});
    available_.store(false);
    co_return false;
  }
  if (!outcome->exit_code && !outcome->signal) {
    // Only where SIGCHLD is ignored: the kernel reaped the child and its status is lost.
    base::log::warn(kOsLogTarget, "OS notification command error",
                    {{"error", std::string_view("the command's exit status could not be read")}});
    available_.store(false);
    co_return false;
  }
  if (outcome->timed_out || !outcome->succeeded()) {
    command_failed(outcome->timed_out);
    available_.store(false);
    co_return false;
  }
  available_.store(true);
  co_return true;
}

}  // namespace tavrel::agent::notifications
