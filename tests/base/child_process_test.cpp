#include "base/process/child.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "base/process/exit_watch.hpp"
#include "base/process/spawn.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Every run and every wait here ends within this, or the test fails rather than hangs.
constexpr auto kBound = 60s;

ChildSpec shell(std::string script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.time_limit = kBound;  // on the system clock: a stuck run ends as a failure
  return spec;
}

// Polls for a condition that an event will make true; false when it is still false after kBound.
bool eventually(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Gone, or a zombie that is not ours to reap: the process runs no more.
bool process_ended(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// A child left unreaped, or still running, is a fault of the run that started it.
void expect_no_child_left() {
  errno = 0;
  const pid_t left = ::waitpid(-1, nullptr, WNOHANG);
  EXPECT_EQ(left, -1) << "a child of this process is left: " << left;
  EXPECT_EQ(errno, ECHILD);
}

// A loop on a thread of its own for the runs that the test thread drives with a manual clock, and
// for the bare exit watch; the other runs go through run_child_blocking.
class ChildProcess : public ::testing::Test {
 protected:
  ~ChildProcess() override {
    work_.reset();
    loop_.stop();
    thread_.join();
  }

  std::future<std::optional<ChildOutcome>> start(ChildSpec spec, Clock& clock) {
    return asio::co_spawn(loop_, detail::into_optional(run_child(std::move(spec), clock)), asio::use_future);
  }

  asio::io_context loop_;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{loop_.get_executor()};
  std::thread thread_{[this] { loop_.run(); }};
};

struct Case {
  const char* name;
  ChildSpec spec;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::uint64_t out_dropped;
  std::string err;
  std::uint64_t err_dropped;
};

TEST_F(ChildProcess, ScriptsEndAndTheirOutputIsKept) {
  constexpr std::uint64_t kEight = 8 * 1024 * 1024;
  constexpr std::uint64_t kFour = 4 * 1024 * 1024;
  test::TempDir dir;
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directory(bin);
  std::ofstream(bin / "tavrel-probe") << "#!/bin/sh\necho found \"$@\"\n";
  std::filesystem::permissions(bin / "tavrel-probe", std::filesystem::perms::owner_all);

  std::vector<Case> cases;
  cases.push_back({"exit status", shell("echo out; echo err >&2; exit 7"), 7, {}, "out\n", 0, "err\n", 0});
  cases.push_back({"signal", shell("kill -USR1 $$"), {}, SIGUSR1, "", 0, "", 0});
  {
    // Both streams written at once: a runner draining one after the other would stall.
    Case c{"8 MiB on each stream", shell("head -c 8388608 /dev/zero | tr '\\0' e >&2 & "
                                         "head -c 8388608 /dev/zero | tr '\\0' o; wait"),
           0, {}, std::string(kFour, 'o'), kEight - kFour, std::string(kFour, 'e'), kEight - kFour};
    cases.push_back(std::move(c));
  }
  {
    Case c{"a small cap", shell("printf 0123456789abcdef; printf err >&2"), 0, {}, "0123456789", 6, "err", 0};
    c.spec.stdout_spec.cap = 10;
    cases.push_back(std::move(c));
  }
  {
    Case c{"output sent to /dev/null", shell("echo out; echo err >&2"), 0, {}, "", 0, "err\n", 0};
    c.spec.stdout_spec.capture = false;
    cases.push_back(std::move(c));
  }
  {
    Case c{"given input", shell("cat; echo end"), 0, {}, "line one\nline two\nend\n", 0, "", 0};
    c.spec.stdin_bytes = "line one\nline two\n";
    cases.push_back(std::move(c));
  }
  cases.push_back({"input from /dev/null", shell("cat; echo end"), 0, {}, "end\n", 0, "", 0});
  {
    Case c{"variables set and removed", shell("echo \"$TAVREL_CHILD_A-${HOME-unset}\""), 0, {}, "one-unset\n", 0, "", 0};
    c.spec.env.set = {{"TAVREL_CHILD_A", "one"}};
    c.spec.env.remove = {"HOME"};
    cases.push_back(std::move(c));
  }
  {
    Case c{"exactly the given environment", shell(""), 0, {}, "ONLY=x\n", 0, "", 0};
    c.spec.program = "/usr/bin/env";
    c.spec.args = {};
    c.spec.env = ChildEnv::exactly({{"ONLY", "x"}});
    cases.push_back(std::move(c));
  }
  {
    // The name is found on the child's PATH, which this process's PATH does not hold.
    Case c{"program on the child's PATH", shell(""), 0, {}, "found a b\n", 0, "", 0};
    c.spec.program = "tavrel-probe";
    c.spec.args = {"a", "b"};
    c.spec.env.set = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"working directory", shell("pwd"), 0, {}, std::filesystem::canonical(bin).string() + "\n", 0, "", 0};
    c.spec.working_dir = bin;
    cases.push_back(std::move(c));
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run_child_blocking(c.spec);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->timed_out);
    EXPECT_EQ(outcome->exit_code, c.exit_code);
    EXPECT_EQ(outcome->signal, c.signal);
    EXPECT_EQ(outcome->out.bytes.size(), c.out.size());
    EXPECT_TRUE(outcome->out.bytes == c.out) << outcome->out.bytes.substr(0, 100);
    EXPECT_EQ(outcome->out.dropped, c.out_dropped);
    EXPECT_EQ(outcome->err.bytes.size(), c.err.size());
    EXPECT_TRUE(outcome->err.bytes == c.err) << outcome->err.bytes.substr(0, 100);
    EXPECT_EQ(outcome->err.dropped, c.err_dropped);
    expect_no_child_left();
  }
}

TEST_F(ChildProcess, ProgramsThatCannotStart) {
  test::TempDir dir;
  std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "not-executable", std::filesystem::perms::owner_read);
  struct Refusal {
    std::string program;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  const Refusal refusals[] = {
      {"/nonexistent/tavrel-no-such-program", {},
       "spawn /nonexistent/tavrel-no-such-program: No such file or directory (os error 2)"},
      {"tavrel-no-such-program", {}, "spawn tavrel-no-such-program: No such file or directory (os error 2)"},
      // The child's PATH decides: "sh" is not on this one.
      {"sh", {{"PATH", dir.path().string()}}, "spawn sh: No such file or directory (os error 2)"},
      {"not-executable", {{"PATH", dir.path().string()}}, "spawn not-executable: Permission denied (os error 13)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.program);
    ChildSpec spec;
    spec.program = r.program;
    spec.env.set = r.env;
    auto outcome = run_child_blocking(spec);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, r.message);
    expect_no_child_left();
  }
}

TEST_F(ChildProcess, NoDescriptorBeyondTheStandardThreeIsInherited) {
  // Opened the way Asio opens its sockets: without close-on-exec.
  const int planted = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(planted, 0);
  ChildSpec spec;
  spec.program = "ls";
  spec.args = {"/proc/self/fd"};
  auto outcome = run_child_blocking(spec);
  ::close(planted);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // ls lists its own 0-2 and the directory it reads, which takes the lowest free number.
  EXPECT_EQ(outcome->out.bytes, "0\n1\n2\n3\n");
  expect_no_child_left();
}

// Runs side by side on a loop of several threads: each one's streams and exit stay its own, and
// an exit that comes before its watch is armed is seen all the same.
TEST_F(ChildProcess, ManyRunsAtOnceOnALoopOfSeveralThreads) {
  Runtime runtime(4);
  std::vector<std::future<std::optional<ChildOutcome>>> runs;
  for (int i = 0; i < 24; ++i) {
    auto run = run_child(shell("echo " + std::to_string(i) + "; echo e" + std::to_string(i) + " >&2; exit " +
                               std::to_string(i)),
                         system_clock());
    runs.push_back(asio::co_spawn(runtime.executor(), detail::into_optional(std::move(run)), asio::use_future));
  }
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(runs[i].wait_for(kBound), std::future_status::ready);
    auto outcome = *runs[i].get();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->exit_code, i);
    EXPECT_EQ(outcome->out.bytes, std::to_string(i) + "\n");
    EXPECT_EQ(outcome->err.bytes, "e" + std::to_string(i) + "\n");
  }
  expect_no_child_left();
}

// A child that ignores SIGTERM outlives the limit's SIGTERM and ends by SIGKILL once the grace has
// passed; both measured on the given clock alone, which only the test moves.
TEST_F(ChildProcess, TimeLimitAndGraceRunOnTheGivenClock) {
  test::TempDir dir;
  ManualClock clock;
  ChildSpec spec = shell("trap '' TERM; touch ready; exec sleep 600");
  spec.working_dir = dir.path();
  spec.time_limit = 1h;
  spec.kill_grace = 1h;
  auto running = start(spec, clock);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready") && clock.sleepers() == 1; }));

  clock.advance(1h);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));  // the grace
  EXPECT_NE(running.wait_for(0s), std::future_status::ready);
  clock.advance(1h);

  ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
  auto outcome = *running.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->signal, SIGKILL);
  EXPECT_EQ(outcome->exit_code, std::nullopt);
  expect_no_child_left();
}

TEST_F(ChildProcess, GrandchildHoldingThePipesEndsWithTheGroup) {
  test::TempDir dir;
  ManualClock clock;
  ChildSpec spec = shell("sleep 600 & echo $! > pid.tmp && mv pid.tmp pid; wait");
  spec.working_dir = dir.path();
  spec.time_limit = 1h;
  auto running = start(spec, clock);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "pid") && clock.sleepers() == 1; }));
  const pid_t grandchild = std::stoi(read_file(dir / "pid"));

  clock.advance(1h);
  ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
  auto outcome = *running.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_TRUE(outcome->signal.has_value());
  EXPECT_TRUE(eventually([&] { return process_ended(grandchild); })) << "grandchild " << grandchild << " runs on";
  expect_no_child_left();
}

// A grandchild that left the group keeps the pipes open after the child's exit: the run still
// ends, with everything the child wrote.
TEST_F(ChildProcess, DetachedGrandchildHoldingThePipesDoesNotStallTheRun) {
  auto running = start(shell("setsid sleep 600 & echo $!; echo done"), system_clock());
  ASSERT_EQ(running.wait_for(kBound), std::future_status::ready);
  auto outcome = *running.get();
  ASSERT_TRUE(outcome) << outcome.error().message;
  const pid_t grandchild = std::stoi(outcome->out.bytes);
  ::kill(grandchild, SIGKILL);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->out.bytes, std::to_string(grandchild) + "\ndone\n");
  expect_no_child_left();
}

// With its outputs piped the run also drains them; on /dev/null it awaits the exit alone. Either
// way a cancelled run leaves no child behind.
TEST_F(ChildProcess, CancelledRunKillsAndReapsTheChild) {
  for (const bool piped : {true, false}) {
    SCOPED_TRACE(piped ? "outputs piped" : "outputs on /dev/null");
    test::TempDir dir;
    ManualClock clock;
    ChildSpec spec = shell("touch ready; exec sleep 600");
    spec.working_dir = dir.path();
    spec.stdout_spec.capture = piped;
    spec.stderr_spec.capture = piped;
    auto raced = asio::co_spawn(
        loop_,
        [&]() -> asio::awaitable<bool> {
          auto race = run_child(spec, system_clock()) || clock.sleep_for(1s);
          const auto first = co_await std::move(race);
          co_return first.index() == 1;
        },
        asio::use_future);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "ready") && clock.sleepers() == 1; }));
    clock.advance(1s);
    ASSERT_EQ(raced.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(raced.get());
    expect_no_child_left();
  }
}

// The watch without a pidfd, as on a kernel that lacks pidfd_open, beside the pidfd one.
TEST_F(ChildProcess, ExitWatchSeesTheExitAndLeavesTheChildToReap) {
  for (const auto mode : {ExitWatch::Mode::kPidfd, ExitWatch::Mode::kThread}) {
    SCOPED_TRACE(mode == ExitWatch::Mode::kPidfd ? "pidfd" : "thread");
    ChildSpec spec = shell("read line; exit 3");
    spec.stdin_bytes = "";
    auto launched = detail::launch_child(spec);
    ASSERT_TRUE(launched) << launched.error().message;
    auto watch = ExitWatch::start(loop_.get_executor(), launched->pid, mode);
    ASSERT_TRUE(watch);
    auto exited = asio::co_spawn(loop_, (*watch)->exited(), asio::use_future);
    EXPECT_FALSE((*watch)->has_exited());
    launched->stdin_fd.reset();  // the child reads the end of its input and exits
    ASSERT_EQ(exited.wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE((*watch)->has_exited());
    int status = 0;
    ASSERT_EQ(::waitpid(launched->pid, &status, 0), launched->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    watch->reset();
    expect_no_child_left();
  }
}

}  // namespace
}  // namespace tavrel::base
