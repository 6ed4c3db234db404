// The setup-helper invocation against fake_setup_helper, a real child process whose request picks
// what it prints and how it ends. The time limit runs on a watched manual clock, moved only once
// the invocation is seen waiting for it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/mcp/dispatcher/setup_helper.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Real time allowed for a child process or a thread to get somewhere. It is used up only when
// something hangs, and it has no bearing on the 300 s limit, which runs on the manual clock.
constexpr auto kBound = 20s;

std::string request_for(std::string_view mode) { return ordered_json{{"op", "probe"}, {"mode", mode}}.dump(); }

// "reply: {json}" or "failure: {message}", after checking the failure object's shape.
std::string shown(const SetupHelperOutcome& outcome) {
  if (outcome.is_reply) return "reply: " + outcome.value.dump();
  // With two members and status first, the other one has to be the message read below.
  EXPECT_EQ(outcome.value.size(), 2u);
  EXPECT_EQ(outcome.value.begin().key(), "status");
  EXPECT_EQ(outcome.value["status"], "failed");
  return "failure: " + outcome.value["message"].get<std::string>();
}

// The coroutine takes the request by value, so the text lives in its frame after start() has
// returned. The run is held by reference and has to outlive the call; the fixture's run_ does. The
// optional is filled whenever the coroutine returns, so the tests dereference it unchecked.
boost::asio::awaitable<std::optional<SetupHelperOutcome>> owned_invoke(std::string request,
                                                                       const SetupHelperRun& run) {
  co_return co_await invoke_setup_helper(std::move(request), run);
}

// Whether `path` exists, looked for until the bound passes.
bool appears(const std::filesystem::path& path) {
  // Real time, not the fixture's clock: the file is made by a separate process that the manual
  // clock does not drive.
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class SetupHelperInvocation : public ::testing::Test {
 protected:
  SetupHelperInvocation() {
    run_.program = std::filesystem::path(TAVREL_FAKE_SETUP_HELPER);
    // run_ points at the fixture's clock, so time passes for an invocation only when a test
    // advances it.
    run_.clock = &clock_;
  }
  // Waits for the outcome. Nothing moves the clock meanwhile, so the time limit cannot end such a
  // call.
  SetupHelperOutcome invoke(std::string request) {
    return test::block_on(runtime_, invoke_setup_helper(std::move(request), run_));
  }
  // Returns at once with the call running on the runtime, which lets a test move the clock, or
  // start more calls, before it collects the outcome.
  std::future<std::optional<SetupHelperOutcome>> start(std::string request) {
    return boost::asio::co_spawn(runtime_.context(), owned_invoke(std::move(request), run_), boost::asio::use_future);
  }

  test::TempDir dir_;
  test::WatchedClock clock_;
  SetupHelperRun run_;
  // Declared last so that it is destroyed first: a test that stops early may leave a call running
  // that still uses run_ and clock_.
  base::Runtime runtime_{2};
};

// What stdout holds decides the outcome, not the exit code: one JSON value of any type is a reply,
// even with exit code 3. Empty output, two values or a cut-off value is a failure that reports the
// exit code and both streams. A child that dies by a signal is reported as exit -1, and each byte
// that is not UTF-8 as U+FFFD.
TEST_F(SetupHelperInvocation, EachKindOfChild) {
  struct Case {
    const char* mode;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"blank_lines", R"(reply: {"ok":true,"op":"probe"})"},
      {"two_values", "failure: setup-helper exit 0: stdout={\"a\":1}\n{\"b\":2}, stderr="},
      {"string", R"(reply: "installed")"},
      {"number", "reply: 42"},
      {"exit3_json", R"(reply: {"status":"error","code":3})"},
      {"nothing", "failure: setup-helper exit 0: stdout=, stderr="},
      {"stderr_exit5", "failure: setup-helper exit 5: stdout=, stderr=boom"},
      {"invalid_utf8", "failure: setup-helper exit 1: stdout=bad \xEF\xBF\xBD\xEF\xBF\xBD!, stderr="},
      {"kill_self", "failure: setup-helper exit -1: stdout={\"partial\":, stderr="},
      {"big_stderr", R"(reply: {"after":"stderr"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(invoke(request_for(c.mode))), c.expected) << c.mode;
}

TEST_F(SetupHelperInvocation, RequestIsOneArgumentAndStandardInputIsEmpty) {
  // The spaces, semicolon, $HOME, quotes and backticks would be split or expanded by a shell; the
  // child has to receive them unchanged.
  const std::string request = R"({"op":"install","mode":"echo","note":"two words; $HOME `x`"})";
  const SetupHelperOutcome outcome = invoke(request);
  ASSERT_TRUE(outcome.is_reply) << outcome.value.dump();
  // argc counts the program's own name, which args leaves out.
  EXPECT_EQ(outcome.value["argc"], 3);
  EXPECT_EQ(outcome.value["args"], ordered_json::array({"setup-helper", request}));
  EXPECT_EQ(outcome.value["stdin"], "");
}

// The output opens as a JSON string. Cut at the cap it has lost its closing quote and no longer
// parses, so the result is a failure although the child exited with 0.
TEST_F(SetupHelperInvocation, StdoutCutAtItsCapIsAFailure) {
  const SetupHelperOutcome outcome = invoke(request_for("big_stdout"));
  ASSERT_FALSE(outcome.is_reply);
  const std::string message = outcome.value["message"].get<std::string>();
  const std::string start = "setup-helper exit 0: stdout=\"xxx";
  EXPECT_EQ(message.substr(0, start.size()), start);
  // 4 MiB of output kept, the other 4 MiB read and dropped.
  EXPECT_EQ(message.size(), std::string("setup-helper exit 0: stdout=, stderr=").size() + 4 * 1024 * 1024);
}

TEST_F(SetupHelperInvocation, ProgramThatCannotStart) {
  // The path is well formed but nothing is there, so the failure comes from starting the child.
  run_.program = dir_.path() / "missing-program";
  EXPECT_EQ(shown(invoke(request_for("number"))),
            "failure: failed to run setup-helper: No such file or directory (os error 2)");
  // Here the program itself holds an error instead of a path, and the message says that the
  // running executable could not be determined.
  run_.program = base::unexpected(std::string("No such file or directory (os error 2)"));
  EXPECT_EQ(shown(invoke(request_for("number"))),
            "failure: failed to run setup-helper: cannot determine the running executable: No such file or directory "
            "(os error 2)");
}

TEST_F(SetupHelperInvocation, ChildPastItsTimeLimitIsTerminated) {
  auto pending = start(ordered_json{{"op", "probe"}, {"mode", "sleep"}, {"dir", dir_.path().string()}}.dump());
  // The child makes this file once it runs, so the time limit meets a live child whose first
  // output is on its way.
  ASSERT_TRUE(appears(dir_.path() / "ready"));
  // The clock may move only after the invocation waits on it. A wait begun after the advance would
  // count its 300 s from the later time and never end.
  ASSERT_TRUE(clock_.sleeping_for(300s));
  clock_.advance(300s);
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(shown(*pending.get()), "failure: setup-helper timed out after 300s: stdout=started, stderr=");
}

TEST_F(SetupHelperInvocation, ChildIgnoringTerminationIsKilledFiveSecondsLater) {
  const std::string request =
      ordered_json{{"op", "probe"}, {"mode", "ignore_term"}, {"dir", dir_.path().string()}}.dump();
  auto pending = start(request);
  ASSERT_TRUE(appears(dir_.path() / "ready"));
  ASSERT_TRUE(clock_.sleeping_for(300s));
  clock_.advance(300s);
  // The child makes this file when it gets the termination request, which shows that the first
  // signal reached it.
  ASSERT_TRUE(appears(dir_.path() / "term"));
  // It lives on through the grace period: only the clock ends it.
  ASSERT_TRUE(clock_.sleeping_for(5s));
  // A wait of zero only polls: the call must still be pending until the clock moves again.
  EXPECT_NE(pending.wait_for(0s), std::future_status::ready);
  clock_.advance(5s);
  ASSERT_EQ(pending.wait_for(kBound), std::future_status::ready);
  // The message gives the limit of 300 s, not the 305 s that passed with the grace period.
  EXPECT_EQ(shown(*pending.get()), "failure: setup-helper timed out after 300s: stdout=, stderr=term ignored");
}

TEST_F(SetupHelperInvocation, OverlappingCallsEachGetTheirOwnChild) {
  std::vector<std::future<std::optional<SetupHelperOutcome>>> calls;
  // All four calls are started before the first is waited for, and they share one run_ and one
  // runtime.
  for (const char* mode : {"string", "number", "big_stderr", "exit3_json"}) calls.push_back(start(request_for(mode)));
  std::vector<std::string> got;
  // Outcomes are collected in the order of starting, not of finishing, so the expected list is
  // fixed and a mixed-up output would show.
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
    got.push_back(shown(*call.get()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"(reply: "installed")", "reply: 42", R"(reply: {"after":"stderr"})",
                                           R"(reply: {"status":"error","code":3})"}));
}

}  // namespace
}  // namespace tavrel::agent::mcp
