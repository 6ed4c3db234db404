// The built binary as an MCP host runs it: `tavrel-zizaru mcp-server` with pipes on its standard
// streams. A fresh data directory gets an identity, the protocol versions, the end of the input,
// the input and output failures that end it with status 1, a data directory that cannot be, and the
// daemon's events forwarded beside the answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_core.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"

extern char** environ;

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

// A hang guard, not a timing rule: a child's first start derives its key with Argon2, which on a
// loaded two-core machine takes many seconds.
constexpr auto kBound = 60s;

// Everything a child writes on one of its pipes, read by a thread of its own until the pipe closes.
class StreamCollector {
 public:
  explicit StreamCollector(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~StreamCollector() {
    thread_.join();
    ::close(fd_);
  }
  StreamCollector(const StreamCollector&) = delete;
  StreamCollector& operator=(const StreamCollector&) = delete;

  // The complete lines, once there are at least `count` of them or the pipe has closed, within
  // kBound.
  std::vector<std::string> lines(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kBound, [&] { return ended_ || split().size() >= count; });
    return split();
  }
  // All that was written, once the pipe has closed (within kBound).
  std::string all() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kBound, [&] { return ended_; })) ADD_FAILURE() << "a child's pipe never closed";
    return bytes_;
  }

 private:
  std::vector<std::string> split() const {
    std::vector<std::string> out;
    std::size_t begin = 0;
    for (std::size_t end; (end = bytes_.find('\n', begin)) != std::string::npos; begin = end + 1) {
      out.push_back(bytes_.substr(begin, end - begin));
    }
    return out;
  }
  void run() {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      bytes_.append(buffer.data(), static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;   // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;
};

enum class Stdout { kPipe, kPipeReaderGone, kClosed };

// `tavrel-zizaru mcp-server` with its standard input, output and error on pipes, in an environment
// of its own: HOME and the data directory under `root`, no inherited TAVREL_ variable. Killed when
// still running at the end.
class McpChild {
 public:
  McpChild(const std::filesystem::path& root, std::vector<std::string> extra_env = {},
           Stdout stdout_kind = Stdout::kPipe) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("TAVREL_") || entry.starts_with("HOME=")) continue;
      env.push_back(entry);
    }
    for (std::string e : {"HOME=" + root.string(), "TAVREL_DATA_DIR=" + (root / "d").string(), std::string("TAVREL_LOG=warn")}) {
      env.push_back(std::move(e));
    }
    for (auto& e : extra_env) env.push_back(std::move(e));

    int in[2];
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (stdout_kind == Stdout::kPipeReaderGone) {
      ::close(out[0]);  // the host has gone before the first answer
      out[0] = -1;
    }
    std::vector<std::string> args = {TAVREL_ZIZARU_BINARY, "mcp-server"};
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      if (stdout_kind == Stdout::kClosed) {
        ::close(1);
      } else {
        ::dup2(out[1], 1);
      }
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    if (out[0] >= 0) out_.emplace(out[0]);
    err_.emplace(err[0]);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    EXPECT_GE(pidfd_, 0);
  }
  ~McpChild() {
    close_input();
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  // Writes `bytes` whole to the child's standard input; false when it no longer reads.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

  std::vector<std::string> lines(std::size_t count) { return out_->lines(count); }
  std::string out() { return out_->all(); }
  std::string err() { return err_->all(); }

  // The exit status (128 + signal for a signal), or none when the child still runs after `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound = kBound) {
    if (status_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1;
  std::optional<StreamCollector> out_;
  std::optional<StreamCollector> err_;
  std::optional<int> status_;
};

std::string request(int id, const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"" +
         (params.empty() ? "" : ",\"params\":" + params) + "}\n";
}

TEST(McpServerProcess, FreshDirectoryAnswersAndKeepsTheIdentityItCreated) {
  test::TempDir root;
  McpChild child(root.path());
  ASSERT_TRUE(child.send(request(1, "initialize", R"({"protocolVersion":"2024-11-05","capabilities":{}})")));
  const auto lines = child.lines(1);
  ASSERT_EQ(lines.size(), 1u) << child.err();
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true},"logging":{}},"serverInfo":{"name":"tavrel-zizaru","version":"0.1.22"}}})");
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.out(), lines[0] + "\n");

  // A clean end leaves no write-ahead log for the next start to read back (the first start writes
  // the schema, the migrations and the identity there); the rows are in the files, as the reopening
  // below shows.
  for (const char* file : {"agent.db-wal", "tavrel-agent-state.sqlite-wal"}) {
    const std::filesystem::path log = root / "d" / file;
    std::error_code ec;
    const auto size = std::filesystem::file_size(log, ec);
    EXPECT_TRUE(ec || size == 0) << file << " holds " << size << " bytes";
  }

  // The directory the process prepared opens again, with the identity made before the first answer.
  base::Runtime runtime(2);
  auto keystore = create_keystore(root / "d", false);
  ASSERT_TRUE(keystore.has_value()) << keystore.error();
  auto core = agent::AgentCore::open(root / "d" / "agent.db", *keystore, false);
  ASSERT_TRUE(core.has_value()) << core.error().display();
  auto has = test::block_on(runtime, (*core)->identity->has_identity());
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
}

TEST(McpServerProcess, ProtocolVersionTable) {
  struct Case {
    std::string params;
    std::string version;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-11-25"},
      {R"({"protocolVersion":"2024-11-05 "})", "2025-11-25"},
      {R"({"protocolVersion":""})", "2025-11-25"},
      {R"({"protocolVersion":20241105})", "2025-11-25"},
      {R"({"capabilities":{}})", "2025-11-25"},
      {"", "2025-11-25"},
  };
  test::TempDir root;
  McpChild child(root.path());
  std::string input;
  for (std::size_t i = 0; i < std::size(cases); ++i) input += request(static_cast<int>(i), "initialize", cases[i].params);
  ASSERT_TRUE(child.send(input));
  child.close_input();
  const auto lines = child.lines(std::size(cases));
  ASSERT_EQ(lines.size(), std::size(cases)) << child.err();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].params);
    const auto answer = ordered_json::parse(lines[i]);
    EXPECT_EQ(answer["id"], i);
    EXPECT_EQ(answer["result"]["protocolVersion"], cases[i].version);
  }
  EXPECT_EQ(child.wait(), 0);
}

// The end comes promptly, not after the sweeper's minute-long wait: the bound is far below that,
// and far above what a sanitizer build's end takes on a loaded machine (its leak check alone
// takes half a second on a quiet one).
TEST(McpServerProcess, EndOfInputEndsWithStatusZeroPromptly) {
  test::TempDir root;
  McpChild child(root.path());
  ASSERT_TRUE(child.send(request(1, "logging/setLevel")));
  ASSERT_EQ(child.lines(1).size(), 1u) << child.err();  // prepared and serving
  const auto closed = SteadyClock::now();
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_LT(SteadyClock::now() - closed, 10s);
}

enum class Directory { kFresh, kFile, kRefusingDefault };

// A data directory whose database refuses every new metadata row, the unified-identity default's.
void refuse_metadata_inserts(const std::filesystem::path& data_dir) {
  std::filesystem::create_directories(data_dir);
  auto keystore = create_keystore(data_dir, false);
  ASSERT_TRUE(keystore.has_value()) << keystore.error();
  auto core = agent::AgentCore::open(data_dir / "agent.db", *keystore, false);
  ASSERT_TRUE(core.has_value()) << core.error().display();
  ASSERT_TRUE((*core)->db->execute("CREATE TRIGGER refuse BEFORE INSERT ON metadata "
                                   "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END").has_value());
}

// Each way the process cannot go on ends it with status 1, "error: " and the error's text on
// standard error, and no byte on standard output beyond the answers before it.
TEST(McpServerProcess, FailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    std::string input;
    Stdout stdout_kind;
    Directory directory;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"input that is not UTF-8", "\xff\n", Stdout::kPipe, Directory::kFresh,
       "error: io: stream did not contain valid UTF-8\n"},
      {"a stray byte inside a request", R"({"jsonrpc":"2.0","id":1,"method":")" "\xC3\x28" "\"}\n", Stdout::kPipe,
       Directory::kFresh, "error: io: stream did not contain valid UTF-8\n"},
      {"the host gone before the answer", request(1, "tools/list"), Stdout::kPipeReaderGone, Directory::kFresh,
       "error: io: Broken pipe\n"},
      {"no standard output at all", request(1, "tools/list"), Stdout::kClosed, Directory::kFresh, "error: io: "},
      {"a data directory that is a file", request(1, "tools/list"), Stdout::kPipe, Directory::kFile, "error: "},
      {"a database that refuses the unified-identity default", request(1, "tools/list"), Stdout::kPipe,
       Directory::kRefusingDefault, "error: database: refused by the test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    if (c.directory == Directory::kFile) std::ofstream(root / "d") << "not a directory";
    if (c.directory == Directory::kRefusingDefault) refuse_metadata_inserts(root / "d");
    McpChild child(root.path(), {}, c.stdout_kind);
    child.send(c.input);  // the child may be gone already
    child.close_input();
    EXPECT_EQ(child.wait(), 1);
    // One error line, whole. Log lines may stand around it: the start-up upgrade check runs detached
    // and can log its own failure after the error is printed.
    const std::string err = child.err();
    const std::size_t at = err.rfind("error: ");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << err;
    EXPECT_EQ(err.substr(at, c.err_prefix.size()), c.err_prefix) << err;
    EXPECT_NE(err.find('\n', at), std::string::npos) << err;
    if (c.stdout_kind == Stdout::kPipe) {
      EXPECT_EQ(child.out(), "");
    }
  }
}


// A push event's data as the daemon writes it.
std::string push_data(const std::string& type, const std::string& preview, int n) {
  return R"({"type":")" + type + R"(","priority":"normal","contact_name":"Alice","preview":")" + preview +
         R"(","timestamp":)" + std::to_string(1780000000 + n) + R"(,"message_id":"m)" + std::to_string(n) + R"("})";
}

// The two lines of one forwarded notification, adjacent and standard first: the method and the
// parameters (without their `_meta`) of each, checked against each other. Returns the message id.
std::string expect_notification_pair(const std::string& standard_line, const std::string& custom_line) {
  const auto standard = ordered_json::parse(standard_line, nullptr, false);
  const auto custom = ordered_json::parse(custom_line, nullptr, false);
  EXPECT_TRUE(standard.is_object()) << standard_line.substr(0, 120);
  EXPECT_TRUE(custom.is_object()) << custom_line.substr(0, 120);
  if (!standard.is_object() || !custom.is_object()) return "";
  EXPECT_EQ(standard.value("method", ""), "notifications/message") << standard_line.substr(0, 120);
  EXPECT_EQ(custom.value("method", ""), "notifications/tavrel/message") << custom_line.substr(0, 120);
  const auto params = standard["params"];
  EXPECT_EQ(params.value("level", ""), "info");
  EXPECT_EQ(params.value("logger", ""), "tavrel.push");
  auto data = params.value("data", ordered_json::object());
  auto own = custom.value("params", ordered_json::object());
  EXPECT_EQ(data["_meta"].dump(), R"({"method_source":"standard"})");
  EXPECT_EQ(own["_meta"].dump(), R"({"method_source":"custom-deprecated"})");
  data.erase("_meta");
  own.erase("_meta");
  EXPECT_EQ(data.dump(), own.dump());
  return data.value("message_id", "");
}

// The daemon on the data directory's socket: the bridge subscribes without a bearer, a new message
// becomes the two notification lines (standard first, next to each other, beside an answer), a
// heartbeat becomes none, and the end of the input ends the process while the stream is quiet.
TEST(McpServerProcess, BridgeForwardsPushEventsFromTheDaemonSocket) {
  test::TempDir root;
  std::filesystem::create_directories(root / "d");
  test::FakeDaemon daemon(root / "d" / "ipc.sock");
  const std::string long_preview(70, 'p');
  daemon.route("GET /api/v1/events", test::FakeDaemon::Reply::event_stream(test::FakeDaemon::Framing::kChunked)
                                         .wait()
                                         .event_cut("push", push_data("new_message", long_preview, 1), 40)
                                         .event("push", push_data("mobile_heartbeat", "beat", 2))
                                         .event("system", R"({"type":"lagged","skipped":3})")
                                         .event("push", push_data("new_message", "short", 3))
                                         .keep_alive()
                                         .silence());
  McpChild child(root.path());
  ASSERT_TRUE(daemon.wait_for_requests(1, kBound)) << child.err();  // after the child's key derivation
  const auto head = daemon.requests()[0].head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
  EXPECT_NE(head.find("GET /api/v1/events HTTP/1.1\r\n"), std::string::npos) << head;

  ASSERT_TRUE(child.send(request(1, "tools/list")));
  daemon.release();
  const auto lines = child.lines(5);
  ASSERT_EQ(lines.size(), 5u) << child.err();
  std::vector<std::string> notifications;
  bool answered = false;
  for (const auto& line : lines) {
    if (line.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)")) {
      answered = true;
    } else {
      notifications.push_back(line);
    }
  }
  EXPECT_TRUE(answered);
  ASSERT_EQ(notifications.size(), 4u);
  // Adjacent: the answer never falls between the two lines of one notification.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find(R"("method":"notifications/message")") != std::string::npos) {
      EXPECT_NE(lines[i + 1].find(R"("method":"notifications/tavrel/message")"), std::string::npos) << i;
    }
  }
  EXPECT_EQ(expect_notification_pair(notifications[0], notifications[1]), "m1");
  EXPECT_EQ(expect_notification_pair(notifications[2], notifications[3]), "m3");
  const auto first = ordered_json::parse(notifications[0]);
  EXPECT_EQ(first["params"]["data"]["preview"], std::string(63, 'p') + "\u2026");

  child.close_input();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.out().size(), [&] {
    std::size_t n = 0;
    for (const auto& line : lines) n += line.size() + 1;
    return n;
  }());
}

// 500 events while 200 tools/list requests are answered: every line is one JSON object, the answers
// come in request order, and each notification's two lines are next to each other.
TEST(McpServerProcess, FloodOfEventsBesideToolListAnswers) {
  constexpr int kEvents = 500;
  constexpr int kRequests = 200;
  test::TempDir root;
  std::filesystem::create_directories(root / "d");
  test::FakeDaemon daemon(root / "d" / "ipc.sock");
  auto reply = test::FakeDaemon::Reply::event_stream(test::FakeDaemon::Framing::kChunked);
  reply.wait();
  for (int n = 0; n < kEvents; ++n) reply.event("push", push_data("new_message", "flood " + std::to_string(n), n));
  reply.silence();
  daemon.route("GET /api/v1/events", std::move(reply));

  McpChild child(root.path());
  ASSERT_TRUE(daemon.wait_for_requests(1, kBound)) << child.err();  // after the child's key derivation
  std::string input;
  for (int id = 0; id < kRequests; ++id) input += request(id, "tools/list");
  std::thread writer([&] { child.send(input); });
  daemon.release();
  const std::size_t expected = kRequests + 2 * kEvents;
  const auto lines = child.lines(expected);
  writer.join();
  ASSERT_EQ(lines.size(), expected) << child.err();

  int next_id = 0;
  int next_event = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto value = ordered_json::parse(lines[i], nullptr, false);
    ASSERT_TRUE(value.is_object()) << i << ": " << lines[i].substr(0, 120);
    if (value.contains("id")) {
      EXPECT_EQ(value["id"], next_id++);
      EXPECT_EQ(value["result"]["tools"].size(), 129u);
      continue;
    }
    ASSERT_LT(i + 1, lines.size());
    EXPECT_EQ(expect_notification_pair(lines[i], lines[i + 1]), "m" + std::to_string(next_event++));
    ++i;
  }
  EXPECT_EQ(next_id, kRequests);
  EXPECT_EQ(next_event, kEvents);
  child.close_input();
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace tavrel::zizaru
