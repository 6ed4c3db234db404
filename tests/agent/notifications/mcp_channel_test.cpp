// The MCP channel over a real pipe: the lines each method writes, byte for byte; the deprecation
// warning once under concurrent first deliveries; a closed output as "not delivered" with the
// lock given back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/notifications/channels/mcp.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"

namespace tavrel::agent::notifications {
namespace {

namespace asio = boost::asio;

// The filter names a parent target, and events from targets below it, such as the channel's own,
// are captured too.
constexpr const char* kCapture = "tavrel_agent::notifications=debug";

// A pipe whose write end is the channel's output; everything written is read back at once.
class PipeOutput {
 public:
  explicit PipeOutput(base::Runtime& runtime) {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) std::abort();
    // The write end is closed straight after this call, so the output has to write through a
    // descriptor of its own. The read end is then made non-blocking, so that lines() can stop at
    // an empty pipe instead of waiting for a writer.
    output_ = mcp::McpOutput::over_descriptor(fds_[1], runtime.executor());
    ::close(fds_[1]);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~PipeOutput() { close_reader(); }
  // A copy would close the same descriptor a second time.
  PipeOutput(const PipeOutput&) = delete;
  PipeOutput& operator=(const PipeOutput&) = delete;

  const std::shared_ptr<mcp::McpOutput>& output() const { return output_; }
  // May be called more than once. The -1 keeps the destructor from closing a number that the
  // process may have reused since.
  void close_reader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  // The lines written so far, without their "\n"; a last piece without one is kept as it is.
  std::vector<std::string> lines() {
    std::string bytes;
    std::array<char, 4096> buffer{};
    // Ends on 0, when the writer is gone, and on -1, which a non-blocking read gives for an empty
    // pipe. Reading consumes the bytes, so a second call returns just what was written in between.
    for (ssize_t n; (n = ::read(fds_[0], buffer.data(), buffer.size())) > 0;) bytes.append(buffer.data(), n);
    std::vector<std::string> out;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
  std::shared_ptr<mcp::McpOutput> output_;
};

McpNotification notification(std::string method) {
  McpNotification n;
  n.method = std::move(method);
  n.params.type = NotificationKind::NewMessage;
  n.params.contact_name = "Ann";
  // Holds a newline and quotes, which must be escaped: a raw newline would split one notification
  // into two lines.
  n.params.preview = "line one\n{\"x\":1}";
  n.params.priority = NotificationPriority::High;
  n.params.timestamp = 5;
  // Set to zero explicitly, so the field appears in the output; the UTF-8 test leaves it unset and
  // the field is absent there.
  n.params.merged_count = 0;
  return n;
}

TEST(McpChannel, LinesOfEachMethod) {
  // Left without its closing brace so that a case can append _meta before closing it. The
  // comparison is on text, so the order of the fields counts.
  const std::string body =
      R"({"type":"new_message","contact_name":"Ann","preview":"line one\n{\"x\":1}","priority":"high",)"
      R"("timestamp":5,"merged_count":0)";
  struct Case {
    std::string method;
    std::vector<std::string> lines;
  };
  // The first method writes two lines. The standard one nests the body under "data" beside level
  // and logger; the custom one uses the body itself as params and adds _meta to it.
  const Case cases[] = {
      {"notifications/tavrel/message",
       {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","logger":"tavrel.push","data":)" +
            body + R"(,"_meta":{"method_source":"standard"}}}})",
        R"({"jsonrpc":"2.0","method":"notifications/tavrel/message","params":)" + body +
            R"(,"_meta":{"method_source":"custom-deprecated"}}})"}},
      // Any other method: one line with the bare body, no level, logger or _meta.
      {"notifications/message", {R"({"jsonrpc":"2.0","method":"notifications/message","params":)" + body + "}}"}},
      {"notifications/other", {R"({"jsonrpc":"2.0","method":"notifications/other","params":)" + body + "}}"}},
  };
  base::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    PipeOutput pipe(runtime);
    std::atomic<bool> warned{false};
    McpChannel channel(pipe.output(), warned);
    const auto n = notification(c.method);
    const Result<bool> delivered = test::block_on(runtime, channel.deliver(n));
    ASSERT_TRUE(delivered);
    EXPECT_TRUE(*delivered);
    EXPECT_EQ(pipe.lines(), c.lines);
  }
  // The temporary pipe is gone after this statement and its reader closed, yet the channel stays
  // usable through the shared output and still reports itself available.
  McpChannel channel(PipeOutput(runtime).output());
  EXPECT_EQ(channel.name(), "mcp");
  EXPECT_TRUE(channel.is_available());
}

TEST(McpChannel, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  base::Runtime runtime(2);
  PipeOutput pipe(runtime);
  std::atomic<bool> warned{false};
  McpChannel channel(pipe.output(), warned);
  McpNotification n;
  n.method = "notifications/message";
  // The literal is split because b is a hex digit, and "\xffb" would be read as one escape.
  n.params.preview = "a\xff" "b";
  ASSERT_TRUE(*test::block_on(runtime, channel.deliver(n)));
  // The single byte 0xFF becomes the three bytes EF BF BD, which encode U+FFFD, and the text
  // around it survives. Type, priority and timestamp are written with their defaults, while the
  // unset contact name is left out.
  EXPECT_EQ(pipe.lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","method":"notifications/message","params":)"
                                                   R"({"type":"new_message","preview":"a)" "\xef\xbf\xbd" R"(b",)"
                                                   R"("priority":"normal","timestamp":0}})"});
}

TEST(McpChannel, DeprecationWarningOnceUnderConcurrentFirstDeliveries) {
  base::log::ScopedCapture capture(kCapture);
  base::Runtime runtime(4);
  PipeOutput pipe(runtime);
  std::atomic<bool> warned{false};
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<McpChannel>> channels;
  // All the channels share one flag as well as one output, so the warning is counted per flag and
  // not per channel.
  for (int i = 0; i < kWriters; ++i) channels.push_back(std::make_unique<McpChannel>(pipe.output(), warned));

  const int delivered = runtime.block_on([&]() -> asio::awaitable<int> {
    std::vector<base::TaskHandle> tasks;
    std::atomic<int> count{0};
    for (int i = 0; i < kWriters; ++i) {
      tasks.push_back(base::spawn_task(co_await asio::this_coro::executor, [&, i]() -> asio::awaitable<void> {
        auto n = notification("notifications/tavrel/message");
        // A distinct id for each writer lets the check below tell which delivery a line belongs
        // to.
        n.params.message_id = "m" + std::to_string(i);
        const auto result = co_await channels[i]->deliver(n);
        if (result && *result) ++count;
      }()));
    }
    // count lives in this coroutine's frame, so the tasks must have finished before it is read and
    // destroyed.
    for (auto& task : tasks) co_await task.wait();
    co_return count.load();
  }());
  EXPECT_EQ(delivered, kWriters);
  EXPECT_EQ(capture.events_with_message("custom method deprecated, use notifications/message").size(), 1u);

  // The two lines of each delivery are adjacent: the same message id, standard first.
  const auto lines = pipe.lines();
  ASSERT_EQ(lines.size(), 2u * kWriters);
  // Stepping by two works because a delivery's lines are not interleaved with another's; if they
  // were, the ids of a pair would differ.
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    const auto standard = nlohmann::json::parse(lines[i]);
    const auto custom = nlohmann::json::parse(lines[i + 1]);
    EXPECT_EQ(standard["method"], "notifications/message");
    EXPECT_EQ(custom["method"], "notifications/tavrel/message");
    EXPECT_EQ(standard["params"]["data"]["message_id"], custom["params"]["message_id"]);
  }

  // Later deliveries, through a channel made afterwards too, do not warn again.
  McpChannel late(pipe.output(), warned);
  ASSERT_TRUE(*test::block_on(runtime, late.deliver(notification("notifications/tavrel/message"))));
  EXPECT_EQ(capture.events_with_message("custom method deprecated, use notifications/message").size(), 1u);
}

TEST(McpChannel, ClosedOutputIsNotDeliveredAndFreesTheLock) {
  base::log::ScopedCapture capture(kCapture);
  base::Runtime runtime(2);
  PipeOutput pipe(runtime);
  // With no reader left, a write fails with EPIPE. It also raises SIGPIPE, which by default ends
  // the process, so the signal must not be left at its default here.
  pipe.close_reader();
  std::atomic<bool> warned{false};
  McpChannel channel(pipe.output(), warned);

  // The second attempt matters: it would hang if the first had kept the output's lock.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Result<bool> delivered = test::block_on(runtime, channel.deliver(notification("notifications/tavrel/message")));
    // A closed output is a successful result that holds false, not an error.
    ASSERT_TRUE(delivered) << delivered.error().display();
    EXPECT_FALSE(*delivered);
  }
  // The first line failed each time; its newline and the second line were never tried.
  const auto failures = capture.events_with_message("MCP notification write failed");
  // One warning for each attempt; unlike the deprecation notice, this one repeats.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].level, base::log::Level::kWarn);
  EXPECT_EQ(failures[0].target, "tavrel_agent::notifications::channels::mcp");
  EXPECT_EQ(failures[0].field("error"), "Broken pipe (os error 32)");
  EXPECT_TRUE(capture.events_with_message("MCP notification newline failed").empty());

  // The lock came back: an answer can take it at once.
  EXPECT_TRUE(runtime.block_on([&]() -> asio::awaitable<bool> {
    // If the lock were still held, this would wait and block_on would not return, so a failure
    // shows as a hang, not as false.
    auto hold = co_await pipe.output()->lock();
    co_return true;
  }()));
}

}  // namespace
}  // namespace tavrel::agent::notifications
