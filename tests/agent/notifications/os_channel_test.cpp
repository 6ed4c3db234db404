// The desktop notification channel: the body and the three platforms' argument lists as tables, and
// deliveries through fake notify-send scripts found on the PATH of the environment the channel is
// given, with the 1 s limit on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "agent/notifications/channels/os.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::notifications {
namespace os_channel_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the desktop channel at two levels: tables for the body text and the platforms' command
// lines, then deliveries that start child processes. A delivery runs on the runtime's threads and
// is awaited through a future, while the fake script leaves its traces as files in a work
// directory. The command's limit runs on a manual clock and passes only when a test advances it;
// the waits of the tests themselves use real time. Log events from warn upwards are captured, so a
// failure can be told by its message and fields.
constexpr auto kBound = 30s;  // hang guard of every wait below

// An absent `merged` leaves the count unset, which the body treats as one message.
PushParams message_params(std::optional<std::string> name, std::optional<std::uint32_t> merged = std::nullopt) {
  PushParams params;
  params.type = NotificationKind::NewMessage;
  params.contact_name = std::move(name);
  params.merged_count = merged;
  return params;
}

TEST(OsCommand, BodyCountsMessagesAndNamesTheSenderOnlyWhenAsked) {
  const std::string seventy(70, 'n');
  // It keeps a sender name although its body shows none: the type is what decides on the generic
  // text.
  PushParams friend_request = message_params("Alice");
  friend_request.type = NotificationKind::FriendRequest;
  PushParams system = message_params(std::nullopt);
  system.type = NotificationKind::System;
  struct Case {
    PushParams params;
    bool show_sender;
    std::string body;
  };
  // A missing count, 0 and 1 all read as one message; the plural starts at 2. Whitespace runs in a
  // name shrink to one space and its ends are trimmed, and a name with nothing left, non-ASCII
  // space included, drops the "from" part. A name of 70 letters is cut to 64 plus an ellipsis,
  // while exactly 64 stay whole.
  const Case cases[] = {
      {message_params(std::nullopt), false, "1 new message"},
      {message_params(std::nullopt, 0), true, "1 new message"},
      {message_params(std::nullopt, 1), true, "1 new message"},
      {message_params(std::nullopt, 5), true, "5 new messages"},
      {message_params("  Alice \t  Smith \n"), true, "1 new message from Alice Smith"},
      {message_params("  Alice \t  Smith \n", 3), false, "3 new messages"},
      {message_params(" \t\xe3\x80\x80 "), true, "1 new message"},
      {message_params(""), true, "1 new message"},
      {message_params(seventy), true, "1 new message from " + std::string(64, 'n') + "\u2026"},
      {message_params(std::string(64, 'n')), true, "1 new message from " + std::string(64, 'n')},
      {friend_request, true, "New notification"},
      {system, true, "New notification"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_notification_body(c.params, c.show_sender), c.body) << c.body;
  }
}

TEST(OsCommand, EachPlatformBuildsItsArgumentList) {
  struct Case {
    DesktopPlatform platform;
    std::string title;
    std::string body;
    std::optional<OsCommand> command;
  };
  // Quoting follows what parses the text. AppleScript needs backslashes and double quotes escaped.
  // notify-send gets its arguments without a shell, so quotes and $(x) pass unchanged. PowerShell
  // also accepts the typographic single quotes U+2018 to U+201B as string delimiters, so these are
  // doubled like the plain one, and a double quote stays as it is.
  const Case cases[] = {
      {DesktopPlatform::MacOs, "Tavrel", "1 new message from A \"B\" C:\\x",
       OsCommand{"osascript",
                 {"-e", R"(display notification "1 new message from A \"B\" C:\\x" with title "Tavrel")"}}},
      {DesktopPlatform::MacOs, "T\\\"", "\\\\\"\"",
       OsCommand{"osascript", {"-e", R"(display notification "\\\\\"\"" with title "T\\\"")"}}},
      {DesktopPlatform::Linux, "Tavrel", "1 new message from 'A' \"B\" $(x) \\",
       OsCommand{"notify-send", {"Tavrel", "1 new message from 'A' \"B\" $(x) \\"}}},
      {DesktopPlatform::Windows, "Tavrel", "from O'Neil",
       OsCommand{"powershell.exe",
                 {"-NoProfile", "-Command", "New-BurntToastNotification -Text @('Tavrel','from O''Neil')"}}},
      {DesktopPlatform::Windows, "a\u2018b", "c\u2019d\u201ae\u201bf\"g",
       OsCommand{"powershell.exe",
                 {"-NoProfile", "-Command",
                  "New-BurntToastNotification -Text @('a\u2018\u2018b','c\u2019\u2019d\u201a\u201ae\u201b\u201bf\"g')"}}},
      {DesktopPlatform::Other, "Tavrel", "1 new message", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_notification_command(c.platform, c.title, c.body), c.command) << c.body;
  }
}

// A directory of fake notify-send scripts: the channel's environment holds only PATH=<dir>.
class OsChannel : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of its statement, before the script can be run;
  // Linux refuses to execute a file still open for writing. With PATH limited to this directory, a
  // body has to name outside programs by full path, such as /bin/mv, while printf and echo are
  // built into the shell.
  void install(const std::string& script_body) {
    const fs::path script = bin_.path() / "notify-send";
    std::ofstream(script) << "#!/bin/sh\n" << script_body << "\n";
    fs::permissions(script, fs::perms(0755));
  }
  notifications::OsChannel channel(bool show_sender = true) {
    return notifications::OsChannel(show_sender, DesktopPlatform::Linux,
                                    base::ChildEnv::exactly({{"PATH", bin_.path().string()}}), clock_);
  }
  // The notification is kept in the fixture because the coroutine goes on after this returns.
  // Starting another delivery before the first has ended would overwrite it.
  std::future<std::optional<Result<bool>>> start(notifications::OsChannel& channel, const PushParams& params) {
    notification_ = McpNotification{params, "notifications/tavrel/message"};
    return boost::asio::co_spawn(runtime_.executor(), base::detail::into_optional(channel.deliver(notification_)),
                                 boost::asio::use_future);
  }
  // Ends the process when a delivery hangs, since returning would let the caller destroy a channel
  // its coroutine may still use.
  bool deliver(notifications::OsChannel& channel, const PushParams& params) {
    auto running = start(channel, params);
    if (running.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "delivery did not end";
      std::abort();
    }
    // A command that fails comes back as the value false; an error result would break the
    // channel's contract.
    auto delivered = *running.get();
    EXPECT_TRUE(delivered.has_value()) << "the OS channel never fails";
    return delivered && *delivered;
  }
  static bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::string read(const std::string& name) {
    std::ifstream in(work_.path() / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  test::TempDir bin_;
  test::TempDir work_;
  base::ManualClock clock_;
  // Declared after the clock and the directories, so it is destroyed before them.
  base::Runtime runtime_{2};
  McpNotification notification_;
  base::log::ScopedCapture capture_{"warn"};
};

TEST_F(OsChannel, ASuccessfulCommandGetsTitleAndBodyAndMakesTheChannelAvailable) {
  install("printf '%s\\n' \"$@\" > '" + (work_.path() / "args").string() + "'");
  auto os = channel();
  EXPECT_EQ(os.name(), "os");
  // A channel counts as available before its first delivery; from then on the latest outcome
  // decides.
  EXPECT_TRUE(os.is_available());
  EXPECT_TRUE(deliver(os, message_params("  Ana  Lima ", 2)));
  EXPECT_EQ(read("args"), "Tavrel\n2 new messages from Ana Lima\n");
  EXPECT_TRUE(os.is_available());
  EXPECT_TRUE(capture_.events().empty());

  auto quiet = channel(false);
  EXPECT_TRUE(deliver(quiet, message_params("Ana")));
  // The script's `>` truncates the file, so this text comes from the second delivery alone.
  EXPECT_EQ(read("args"), "Tavrel\n1 new message\n");
}

TEST_F(OsChannel, AFailingOrMissingCommandIsLoggedAndClearsAvailability) {
  struct Case {
    std::optional<std::string> script;  // none: no notify-send on the PATH
    std::string message;
    std::string field;
    std::string value;
  };
  // A non-zero exit and a death by signal are logged alike, as a command that ran and failed. A
  // missing program never starts, so it has its own message with the spawn error.
  const Case cases[] = {
      {"exit 1", "OS notification command failed", "timed_out", "false"},
      {"kill -9 $$", "OS notification command failed", "timed_out", "false"},
      {std::nullopt, "OS notification command error", "error",
       "spawn notify-send: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // The previous pass leaves a working script behind; without this removal the case with no
    // script would find it and succeed.
    fs::remove(bin_.path() / "notify-send", ignored);
    if (c.script) install(*c.script);
    capture_.clear();
    auto os = channel();
    EXPECT_FALSE(deliver(os, message_params("Ana")));
    EXPECT_FALSE(os.is_available());
    const auto events = capture_.events();
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].target, kOsLogTarget);
    EXPECT_EQ(events[0].field(c.field), c.value) << c.message;

    // The same channel object is used again, so the flag has to recover from the failure just
    // recorded.
    install("exit 0");
    EXPECT_TRUE(deliver(os, message_params("Ana")));
    EXPECT_TRUE(os.is_available()) << "a later success makes it available again";
  }
}

TEST_F(OsChannel, APlatformWithoutACommandFailsWithoutRunningOne) {
  // A working notify-send is on the PATH, so the missing "ran" file shows that the platform, not a
  // failed lookup, stopped the delivery.
  install("/bin/touch '" + (work_.path() / "ran").string() + "'");
  notifications::OsChannel os(true, DesktopPlatform::Other, base::ChildEnv::exactly({{"PATH", bin_.path().string()}}),
                              clock_);
  EXPECT_FALSE(deliver(os, message_params("Ana")));
  EXPECT_FALSE(os.is_available());
  EXPECT_FALSE(fs::exists(work_.path() / "ran"));
  const auto events = capture_.events_with_message("OS notification command failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("timed_out"), "false");
}

TEST_F(OsChannel, ACommandStillRunningAfterOneSecondIsKilledAndReaped) {
  const fs::path pid_file = work_.path() / "pid";
  // The pid is written to a temporary name and renamed, so the test cannot see a half-written
  // file. exec then turns the shell into sleep under the same pid, which makes that pid the
  // process to be killed.
  install("echo $$ > '" + pid_file.string() + ".tmp' && /bin/mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
          "'; exec /bin/sleep 5");
  auto os = channel();
  auto running = start(os, message_params("Ana"));
  // Both conditions are needed: the pid must be readable and the limit's timer must be waiting on
  // the clock. Advancing before the timer is set would start its second later, and the 1000 ms
  // below would not reach it.
  ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && clock_.sleepers() == 1; }));
  const std::string pid = read("pid").substr(0, read("pid").find('\n'));

  clock_.advance(999ms);
  EXPECT_EQ(clock_.sleepers(), 1u) << "the limit is a full second";
  clock_.advance(1ms);
  ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
  auto delivered = *running.get();
  ASSERT_TRUE(delivered.has_value());
  EXPECT_FALSE(*delivered);
  // A killed child keeps its /proc entry until its parent waits for it, so a missing entry proves
  // the reaping too.
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << "child " << pid << " is neither running nor a zombie";
  EXPECT_FALSE(os.is_available());
  const auto events = capture_.events_with_message("OS notification command failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("timed_out"), "true");
}

}  // namespace os_channel_test
}  // namespace tavrel::agent::notifications
