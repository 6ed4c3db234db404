// Confirmations that cross processes. This test is the mcp-server process A: it calls the entry
// with "mcp_stdio", which forwards to the daemon of its data directory. test_tool_daemon is that
// daemon, B: a second process on the same directory, database file and key store, whose tools are
// a recorder writing {dir}/executed.jsonl. One directory and one B serve the whole suite; each case
// uses tools and arguments of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/shared_agent_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 20s;

// A test_tool_daemon child with pipes on its standard input and output; its standard error is the
// test's. Its input is closed, which ends it, and it is reaped at the end (killed when it lingers).
class ToolDaemonChild {
 public:
  explicit ToolDaemonChild(std::vector<std::string> args) {
    args.insert(args.begin(), TAVREL_TEST_TOOL_DAEMON);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ToolDaemonChild() {
    close_input();
    if (!wait(kBound)) {
      ADD_FAILURE() << "test_tool_daemon did not end once its input closed";
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    ::close(out_);
  }
  ToolDaemonChild(const ToolDaemonChild&) = delete;
  ToolDaemonChild& operator=(const ToolDaemonChild&) = delete;

  pid_t pid() const { return pid_; }

  bool send_line(const std::string& line) {
    const std::string bytes = line + "\n";
    return ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  void close_input() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

  // The next line of its output; none at the end of the output or once `bound` has passed.
  std::optional<std::string> read_line(std::chrono::milliseconds bound = kBound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Every remaining line, up to the end of its output (within kBound).
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto line = read_line()) lines.push_back(std::move(*line));
    return lines;
  }

  // The exit status, once it has ended within `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound = kBound) {
    if (status_) return status_;
    const auto deadline = Clock::now() + bound;
    for (;;) {
      int wstatus = 0;
      const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
      if (done == pid_) {
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        return status_;
      }
      if (done < 0 || Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

class CrossProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    if (const char* previous = std::getenv("TAVREL_DATA_DIR")) previous_data_dir_ = new std::string(previous);
    ::setenv("TAVREL_DATA_DIR", dir_->path().c_str(), 1);
    auto core = test::open_shared_core(dir_->path());  // A makes the master key; B finds it
    if (!core) {
      std::fprintf(stderr, "open: %s\n", core.error().display().c_str());
      std::abort();
    }
    core_ = new std::shared_ptr<AgentCore>(std::move(*core));
    runtime_ = new base::Runtime(2);
    daemon_ = new ToolDaemonChild({dir_->path().string()});
    const auto listening = daemon_->read_line();
    if (listening != "listening") {
      std::fprintf(stderr, "test_tool_daemon did not start\n");
      std::abort();
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete runtime_;
    delete core_;
    if (previous_data_dir_ != nullptr) {
      ::setenv("TAVREL_DATA_DIR", previous_data_dir_->c_str(), 1);
    } else {
      ::unsetenv("TAVREL_DATA_DIR");
    }
    delete previous_data_dir_;
    delete dir_;
  }

  static std::shared_ptr<AgentCore> core() { return *core_; }
  static const std::filesystem::path& dir() { return dir_->path(); }

  // The call through A's entry, as the MCP server makes it.
  static Result<ordered_json> call(const std::string& tool, ordered_json arguments) {
    return test::block_on(*runtime_, handle_tools_call(core(), tool, std::move(arguments), "mcp_stdio"));
  }
  static Result<ordered_json> confirm(const std::string& id, const std::string& reply) {
    return call("tavrel_confirm", ordered_json{{"pending_confirmation_id", id}, {"user_response_text", reply}});
  }
  // The id of a first-turn answer.
  static std::string first_turn(const std::string& tool, const ordered_json& arguments) {
    auto answer = call(tool, arguments);
    EXPECT_TRUE(answer.has_value()) << answer.error().display();
    if (!answer || answer->value("status", "") != "awaiting_user_confirmation") {
      ADD_FAILURE() << tool << " gave no first turn: " << (answer ? answer->dump() : "");
      return {};
    }
    return answer->at("pending_confirmation_id").get<std::string>();
  }

  // The value of the confirmation's row, read with SQL; "" when there is none.
  static std::string row_of(const std::string& id) {
    auto value = metadata_get(*core()->db, "confirmation:" + id);
    EXPECT_TRUE(value.has_value());
    return value && *value ? **value : std::string();
  }
  static std::int64_t count(const std::string& sql, std::vector<SqlValue> values = {}) {
    auto n = core()->db->with_connection(
        [&](Connection& c) { return c.query_value<std::int64_t>(sql, std::span<const SqlValue>(values)); });
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().display());
    return n && *n ? **n : -1;
  }

  // The arguments of every call of `tool` that B executed, in order.
  static std::vector<ordered_json> executed(const std::string& tool) {
    std::vector<ordered_json> calls;
    std::ifstream in(dir() / "executed.jsonl");
    for (std::string line; std::getline(in, line);) {
      const auto record = ordered_json::parse(line);
      if (record.at("tool") == tool) calls.push_back(record.at("args"));
    }
    return calls;
  }

  static std::string reason(const Result<ordered_json>& answer) {
    if (!answer) return "error: " + answer.error().display();
    return answer->value("reason", "(no reason) " + answer->dump());
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::string* previous_data_dir_ = nullptr;
  static inline std::shared_ptr<AgentCore>* core_ = nullptr;
  static inline base::Runtime* runtime_ = nullptr;
  static inline ToolDaemonChild* daemon_ = nullptr;
};

TEST_F(CrossProcess, ConfirmIsForwardedAndTheDaemonTakesAndReplaysTheCallOnce) {
  const ordered_json arguments = {{"contact_id", "c-cross-delete"}};
  const std::string id = first_turn("tavrel_contact_delete", arguments);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(row_of(id), "") << "A wrote no row for B to find";

  auto confirmed = confirm(id, "yes");
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().display();
  EXPECT_EQ(confirmed->value("executed", ""), "tavrel_contact_delete") << confirmed->dump();
  const auto calls = executed("tavrel_contact_delete");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], arguments) << "the replay reached the tool with the marker or other changes";
  EXPECT_EQ(row_of(id), "");

  // B audits the replayed tool, and only that; A, which forwarded the confirmation, audits nothing.
  const std::string b = "pid:" + std::to_string(daemon_->pid());
  const std::string a = "pid:" + std::to_string(::getpid());
  EXPECT_EQ(count("SELECT count(*) FROM tool_audit_log WHERE tool_name = 'tavrel_contact_delete' AND "
                  "session_type = 'ipc_http' AND tool_level = 'sensitive' AND result_status = 'success' AND "
                  "caller_info = ?1",
                  {b}),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM tool_audit_log WHERE tool_name IN ('tavrel_contact_delete', 'tavrel_confirm')"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM tool_audit_log WHERE caller_info = ?1", {a}), 0);

  // Single use across processes: the same id again, and A's own stale map entry, find nothing.
  EXPECT_EQ(reason(confirm(id, "yes")), "expired_or_unknown");
  // A's map still holds its own entry of the id: a second turn run in A itself finds it spent.
  const ordered_json in_a = {{"pending_confirmation_id", id}, {"user_response_text", "yes"}};
  EXPECT_EQ(reason(test::block_on(*runtime_, handle_tools_call(core(), "tavrel_confirm", in_a, "ipc_http"))),
            "expired_or_unknown");
  EXPECT_EQ(executed("tavrel_contact_delete").size(), 1u);
}

TEST_F(CrossProcess, OneOfSixteenTakersInEachOfTwoProcessesGetsTheConfirmation) {
  // A restore's password is sealed in the row: a taker in B must open it, one in A has it in clear.
  struct Round {
    std::string tool;
    ordered_json arguments;
  };
  const std::vector<Round> rounds = {
      {"tavrel_upgrade_execute", {{"round", 0}}},
      {"tavrel_backup_restore", {{"file_path", "/tmp/round-1"}, {"password", "Pw-round-1"}}},
      {"tavrel_upgrade_execute", {{"round", 2}}},
      {"tavrel_backup_restore", {{"file_path", "/tmp/round-3"}, {"password", "Pw-round-3"}}},
  };
  auto& store = pending_confirmations(*core());
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.arguments.dump());
    const std::string id =
        store.create_pending_confirmation(round.tool, round.arguments).at("pending_confirmation_id");
    ToolDaemonChild taker({"take", dir().string(), id, "16"});
    ASSERT_EQ(taker.read_line(), "ready");

    std::latch start(17);
    std::atomic<int> won_here{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (auto taken = store.take_pending_confirmation(id)) {
          EXPECT_EQ(taken->tool_args, round.arguments);
          ++won_here;
        }
      });
    }
    ASSERT_TRUE(taker.send_line("go"));
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    const auto won_there = taker.rest();
    ASSERT_EQ(taker.wait(), 0);

    EXPECT_EQ(won_here.load() + static_cast<int>(won_there.size()), 1);
    for (const auto& line : won_there) {
      EXPECT_EQ(ordered_json::parse(line), (ordered_json{{"tool_name", round.tool}, {"tool_args", round.arguments}}));
    }
    EXPECT_EQ(row_of(id), "");
  }
}

TEST_F(CrossProcess, SealedMembersStayOutOfTheRowAndReachTheDaemonsReplayInClear) {
  struct Case {
    std::string tool;
    ordered_json arguments;
    std::string member;
  };
  const std::vector<Case> cases = {
      {"tavrel_backup_restore", {{"file_path", "/tmp/cross.tavrel-backup"}, {"password", "Pw-cross-5518-zebra"}},
       "password"},
      {"tavrel_task_schedule_message",
       {{"contact_id", "c-cross-schedule"}, {"text", "Text-cross-7734-heron"}, {"send_at", "2030-01-01T00:00:00Z"}},
       "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string id = first_turn(c.tool, c.arguments);
    ASSERT_FALSE(id.empty());
    const std::string row = row_of(id);
    const std::string secret = c.arguments.at(c.member).get<std::string>();
    EXPECT_EQ(row.find(secret), std::string::npos) << row;
    const auto stored = ordered_json::parse(row).at("tool_args");
    EXPECT_TRUE(stored.at(c.member).get<std::string>().starts_with("sealed:")) << row;

    auto confirmed = confirm(id, "yes");
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().display();
    EXPECT_EQ(confirmed->value("executed", ""), c.tool) << confirmed->dump();
    EXPECT_EQ(executed(c.tool), std::vector<ordered_json>{c.arguments});
  }
}

TEST_F(CrossProcess, OneAlteredDigitOfASealedMemberMakesTheRowUnusable) {
  const ordered_json arguments = {{"file_path", "/tmp/cross-altered.tavrel-backup"}, {"password", "Pw-altered-2291"}};
  const std::string id = first_turn("tavrel_backup_restore", arguments);
  ASSERT_FALSE(id.empty());
  std::string row = row_of(id);
  const auto sealed = row.find("sealed:");
  ASSERT_NE(sealed, std::string::npos) << row;
  char& digit = row[sealed + 7 + 48 + 2];  // in the ciphertext, past the 24-byte nonce
  ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(digit))) << row;
  digit = digit == '0' ? '1' : '0';
  ASSERT_TRUE(core()->db->execute("UPDATE metadata SET value = ?1 WHERE key = ?2", {row, "confirmation:" + id}));

  EXPECT_EQ(reason(confirm(id, "yes")), "expired_or_unknown");
  for (const auto& call : executed("tavrel_backup_restore")) EXPECT_NE(call, arguments);
}

}  // namespace
}  // namespace tavrel::agent::mcp
