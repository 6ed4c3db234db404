// A real mcp-server child beside the in-process listener: following its /api/v1/events, a new
// message delivered in the daemon reaches the child's host as the two notification lines and a
// heartbeat reaches nobody; forwarding calls to it, a call without a usable name is answered as an
// unknown tool and arguments over the body limit get a text that names the limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/notifications/channels/sse.hpp"
#include "tests/zizaru/ipc/stream_fixture.hpp"

extern char** environ;

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;

// `tavrel-zizaru mcp-server` on pipes, in the fixture's data directory; its output collected by a
// thread of its own. Killed at the end.
class McpChild {
 public:
  explicit McpChild(const std::filesystem::path& home, const std::filesystem::path& data_dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("TAVREL_") || entry.starts_with("HOME=")) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("TAVREL_DATA_DIR=" + data_dir.string());
    env.push_back("TAVREL_LOG=warn");
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> args = {TAVREL_ZIZARU_BINARY, "mcp-server"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { collect(); });
  }
  ~McpChild() {
    ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
    ::close(out_);
  }

  void send(const std::string& line) { (void)!::write(in_, line.data(), line.size()); }
  // The output once `done(output)` holds, or as it stands after 20 s.
  template <class Done>
  std::string output_when(Done done) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [&] { return ended_ || done(bytes_); });
    return bytes_;
  }

 private:
  void collect() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      bytes_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;   // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread reader_;
};

agent::McpNotification notification(agent::NotificationKind kind, std::string message_id) {
  agent::PushParams p;
  p.type = kind;
  p.contact_name = "Ana";
  p.preview = "hello";
  p.timestamp = 1'780'000'000;
  p.message_id = std::move(message_id);
  return {p, "notifications/tavrel/message"};
}

TEST(IpcBridge, DaemonNotificationsReachTheHostThroughAnMcpServerChild) {
  test::IpcStreamFixture f({}, test::Keys::kDataDirectory);
  test::TempDir home;
  McpChild child(home.path(), f.data_dir());
  ASSERT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 1; }, 30s));
  agent::notifications::SseChannel channel(*f.core->notification_sender, f.core->event_stream_count);
  const auto deliver = [&](const agent::McpNotification& n) {
    return f.runtime().block_on([&]() -> boost::asio::awaitable<bool> {
      auto delivered = co_await channel.deliver(n);
      co_return delivered && *delivered;
    }());
  };
  // The heartbeat goes first: were it forwarded, it would stand before the message's lines.
  EXPECT_TRUE(deliver(notification(agent::NotificationKind::MobileHeartbeat, "beat")));
  EXPECT_TRUE(deliver(notification(agent::NotificationKind::NewMessage, "m-1")));
  const std::string out = child.output_when(
      [](const std::string& o) { return o.find("notifications/tavrel/message") != std::string::npos && o.ends_with("\n"); });
  const auto standard = out.find(R"("method":"notifications/message")");
  const auto own = out.find(R"("method":"notifications/tavrel/message")");
  ASSERT_NE(standard, std::string::npos) << out;
  ASSERT_NE(own, std::string::npos) << out;
  EXPECT_LT(standard, own);
  EXPECT_NE(out.find(R"("message_id":"m-1")"), std::string::npos) << out;
  EXPECT_EQ(out.find("beat"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

// The answer lines, once `count` have arrived (or as they stand after the child's bound).
std::vector<std::string> answer_lines(McpChild& child, std::size_t count) {
  const std::string out = child.output_when(
      [count](const std::string& o) { return static_cast<std::size_t>(std::count(o.begin(), o.end(), '\n')) >= count; });
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string error_line(int id, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":-32603,"message":)" +
         nlohmann::json(message).dump() + "}}";
}

TEST(IpcBridge, CallWithoutAUsableNameIsAnUnknownToolOnBothSides) {
  test::IpcStreamFixture f({}, test::Keys::kDataDirectory);
  test::TempDir home;
  McpChild child(home.path(), f.data_dir());
  const std::string call = R"({"jsonrpc":"2.0","method":"tools/call","id":)";
  child.send(call + R"(1})" "\n");
  child.send(call + R"(2,"params":{"name":7,"arguments":{}}})" "\n");
  child.send(call + R"(3,"params":{"name":"","arguments":{}}})" "\n");
  child.send(call + R"(4,"params":{"name":"tavrel_nope","arguments":{}}})" "\n");
  const auto lines = answer_lines(child, 4);
  ASSERT_EQ(lines.size(), 4u);
  const std::string unknown = "daemon proxy: response: daemon error 2002: not found: unknown tool: ";
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(lines[id - 1], error_line(id, unknown)) << id;
  EXPECT_EQ(lines[3], error_line(4, unknown + "tavrel_nope"));
}

TEST(IpcBridge, ArgumentsOverTheBodyLimitGetTheLimitsText) {
  test::IpcStreamFixture f({}, test::Keys::kDataDirectory);
  test::TempDir home;
  McpChild child(home.path(), f.data_dir());
  const std::string blob(3 * 1024 * 1024, 'x');
  child.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tavrel_contact_get","arguments":{"blob":")" +
             blob + "\"}}}\n");
  child.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tavrel_nope","arguments":{}}})" "\n");
  const auto lines = answer_lines(child, 2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], error_line(1, "daemon proxy: request: arguments too large: 3145739 bytes; the daemon takes at most "
                                    "2 MiB (2097152 bytes) of arguments per call"));
  // The daemon is still there for the next call.
  EXPECT_EQ(lines[1], error_line(2, "daemon proxy: response: daemon error 2002: not found: unknown tool: tavrel_nope"));
}

}  // namespace
}  // namespace tavrel::zizaru
