#pragma once
// OsChannel: the channel "os", a desktop notification on the user's machine. Each delivery builds a
// title and a one-line body, runs the platform's notification command as a child process through
// base/process (stdio discarded, at most 1 s on the channel's clock, then killed and reaped) and
// reports whether it succeeded. A failed delivery makes the channel unavailable and a successful one
// available again; since the engine offers notifications only to available channels, in practice
// the first failure ends its use for the life of the process.
//
// The command builders are pure; the macOS and Windows forms are built and tested but only the
// build's own platform runs. Thread-safe: deliveries may overlap, the last to end sets the flag.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/notifications/channel.hpp"
#include "base/process/child.hpp"
#include "base/time.hpp"

namespace tavrel::agent::notifications {

inline constexpr std::string_view kOsLogTarget = "tavrel_agent::notifications::channels::os";

enum class DesktopPlatform : std::uint8_t { MacOs, Linux, Windows, Other };

// The platform this program is built for.
#if defined(__APPLE__)
inline constexpr DesktopPlatform kBuildDesktopPlatform = DesktopPlatform::MacOs;
#elif defined(__linux__)
inline constexpr DesktopPlatform kBuildDesktopPlatform = DesktopPlatform::Linux;
#elif defined(_WIN32)
inline constexpr DesktopPlatform kBuildDesktopPlatform = DesktopPlatform::Windows;
#else
inline constexpr DesktopPlatform kBuildDesktopPlatform = DesktopPlatform::Other;
#endif

struct OsCommand {
  std::string program;
  std::vector<std::string> args;  // after the program's own name
  bool operator==(const OsCommand&) const = default;
};

inline constexpr std::string_view kOsNotificationTitle = "Tavrel";

// "New notification" for every kind but new_message; for new_message "{n} new message(s)" (n the
// merged count when at least 1, else 1), then " from {name}" when `show_sender` and the contact
// name is not blank: its words joined by single spaces, cut to 64 characters and "…".
std::string os_notification_body(const PushParams& params, bool show_sender);

// osascript -e 'display notification "{body}" with title "{title}"', each text with its
// backslashes doubled and then its double quotes escaped: one AppleScript string literal each.
OsCommand macos_notification_command(std::string_view title, std::string_view body);
// notify-send {title} {body}, both as they are.
OsCommand linux_notification_command(std::string_view title, std::string_view body);
// powershell.exe -NoProfile -Command "New-BurntToastNotification -Text @('{title}','{body}')" with
// every quote that ends a PowerShell single-quoted string (' and U+2018 to U+201B) doubled.
OsCommand windows_notification_command(std::string_view title, std::string_view body);
// The command of `platform`; none for Other.
std::optional<OsCommand> os_notification_command(DesktopPlatform platform, std::string_view title,
                                                 std::string_view body);

class OsChannel final : public NotificationChannel {
 public:
  static constexpr base::Nanos kCommandLimit = std::chrono::seconds(1);

  // `env` is the command's environment; its PATH finds the program. `clock` measures the 1 s limit
  // and must outlive the channel.
  explicit OsChannel(bool show_sender, DesktopPlatform platform = kBuildDesktopPlatform, base::ChildEnv env = {},
                     base::Clock& clock = base::system_clock());

  // True when the command ran and exited successfully; false otherwise (logged at warning level).
  // Never an error. The child is reaped before this completes.
  boost::asio::awaitable<Result<bool>> deliver(const McpNotification& notification) override;
  // Whether the last delivery to end succeeded (true before any).
  bool is_available() const override { return available_.load(); }
  std::string_view name() const override { return "os"; }

 private:
  const bool show_sender_;
  const DesktopPlatform platform_;
  const base::ChildEnv env_;
  base::Clock& clock_;
  std::atomic<bool> available_{true};
};

}  // namespace tavrel::agent::notifications
