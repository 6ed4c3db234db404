/*
 * Exercises the tasks that turn a pending install-proof file into a line in a queue file plus a
 * status record. Each test writes the pending file into a temporary directory, spawns a task on a
 * hand-polled loop, and judges the outcome from the files on disk. Two kinds of time are in play:
 * the manual clock decides when a poll tick is due, while real time is spent waiting for the
 * blocking pool to finish the file work.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/shared_agent_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/daemon/install_proof_tasks.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A missing file reads as an empty string, so proof_task_lines reports 0 for a queue that does not
// exist yet.
std::string proof_task_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::size_t proof_task_lines(const fs::path& path) {
  std::size_t n = 0;
  // Counts newline characters, so a last record without its newline would not be counted.
  for (const char c : proof_task_read(path)) n += c == '\n' ? 1 : 0;
  return n;
}

// The tasks on a loop the test drives and a manual clock; a pass runs on the blocking pool, so
// the loop is driven until the awaited state shows, for at most 10 s of real time.
class InstallProofTasks : public ::testing::Test {
 protected:
  // Fixes the host name lookup: HOSTNAME is the one variable that has a value, and the hostname
  // file path names a file no test creates, so the machine running the test has no influence.
  void SetUp() override {
    options_.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOSTNAME") return "taskhost";
      return std::nullopt;
    };
    options_.hostname_file = dir_.path() / "none";
  }
  // Polls before each check because work finished on the pool still needs the loop to resume the
  // task. Returns false on timeout, so callers assert the result.
  bool drive_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      io_.poll();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Gives at least 100 ms of real time (20 rounds of 5 ms). It serves checks that nothing
  // happened, where there is no state to wait for.
  void settle() {  // lets a pass that might have started finish
    for (int i = 0; i < 20; ++i) {
      io_.poll();
      std::this_thread::sleep_for(5ms);
    }
  }
  void advance(std::chrono::milliseconds d) {
    clock_.advance(d);
    io_.poll();
  }
  void write_pending() {
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // the task is next polled.
    std::ofstream(dir_.path() / "install-proof-pending.json")
        << R"({"token":"abc","channel":"telegram","chat_id":"42","host_type":"hermes"})";
  }
  fs::path queue() const { return dir_.path() / "install-proof-queue.jsonl"; }
  fs::path pending() const { return dir_.path() / "install-proof-pending.json"; }

  test::TempDir dir_;
  boost::asio::io_context io_;
  base::ManualClock clock_;
  base::CancellationToken stop_;
  agent::install_proof::InstallProofOptions options_;
};

TEST_F(InstallProofTasks, OnceRunsOnePassAtStart) {
  write_pending();
  auto handle = base::spawn_task(io_.get_executor(), install_proof_once_task(dir_.path(), clock_, options_));
  ASSERT_TRUE(drive_until([&] { return handle.is_finished(); }));
  EXPECT_EQ(proof_task_lines(queue()), 1u);
  EXPECT_FALSE(fs::exists(pending()));
  EXPECT_NE(proof_task_read(dir_.path() / "install-proof-status.json").find("\"status\": \"queued\""), std::string::npos);
}

TEST_F(InstallProofTasks, PollChecksEveryFiveSecondsFromFiveSecondsOnAndEndsAtTheStop) {
  write_pending();
  auto handle = base::spawn_task(io_.get_executor(),
                                 install_proof_poll_task(dir_.path(), stop_, clock_, options_));
  io_.poll();
  // Stops 1 ms short of the first tick; the later 1 ms step lands exactly on 5 s.
  advance(4999ms);
  settle();
  EXPECT_FALSE(fs::exists(queue()));  // no check before 5 s
  advance(1ms);
  // Waits for the pending file to go, then expects the queue line to be there already.
  ASSERT_TRUE(drive_until([&] { return !fs::exists(pending()); }));
  EXPECT_EQ(proof_task_lines(queue()), 1u);

  advance(5s);  // nothing pending: the tick does nothing
  settle();
  EXPECT_EQ(proof_task_lines(queue()), 1u);

  write_pending();  // a file written while the daemon runs goes out at the next tick
  // The clock stood at 10 s, so this reaches 14 s, between ticks; the next second brings the 15 s
  // tick.
  advance(4s);
  settle();
  EXPECT_EQ(proof_task_lines(queue()), 1u);
  advance(1s);
  ASSERT_TRUE(drive_until([&] { return proof_task_lines(queue()) == 2u; }));

  stop_.cancel();
  ASSERT_TRUE(drive_until([&] { return handle.is_finished(); }));
}

TEST_F(InstallProofTasks, StatusToolShowsTheRecordAPassWrote) {
  // Opened on the directory the task writes to, so the tool and the pass share one status file.
  auto core = test::open_shared_core(dir_.path());
  ASSERT_TRUE(core) << core.error().display();
  write_pending();
  auto handle = base::spawn_task(io_.get_executor(), install_proof_once_task(dir_.path(), clock_, options_));
  ASSERT_TRUE(drive_until([&] { return handle.is_finished(); }));
  // The tool call gets its own one-thread runtime because block_on waits for the result, while io_
  // advances only when the test polls it.
  base::Runtime runtime{1};
  auto status = test::block_on(runtime, agent::mcp::execute_tool(*core, "tavrel_status", nlohmann::ordered_json::object()));
  ASSERT_TRUE(status) << status.error().display();
  const auto written = nlohmann::ordered_json::parse(proof_task_read(dir_.path() / "install-proof-status.json"));
  ASSERT_TRUE(status->contains("install_proof_dispatch")) << status->dump();
  EXPECT_EQ((*status)["install_proof_dispatch"], written);
  EXPECT_EQ(written["status"], "queued");
}

}  // namespace
}  // namespace tavrel::zizaru
