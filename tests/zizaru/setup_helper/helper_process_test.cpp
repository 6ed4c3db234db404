// The built binary answering setup-helper requests as a child process: one reply line on standard
// output, the exit status of the reply, nothing read from standard input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/site_config.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/zizaru/setup_helper/helper_fixture.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

// Runs the built binary as a child and compares its exit status and standard output with what a
// caller of the setup helper relies on. helper_process_run hands the JSON over as a single
// argument, adds the given variables to the child's environment and allows it 60 seconds. The
// cases point HOME and TAVREL_DATA_DIR into a temporary directory, so the answers depend on what
// the case put there and not on the user's own installation.
testing::ChildResult helper_process_run(const std::string& request, const std::vector<std::string>& env) {
  testing::ChildOptions options;
  options.extra_env = env;
  options.limit = std::chrono::seconds(60);
  return testing::run_child({TAVREL_ZIZARU_BINARY, "setup-helper", request}, options);
}

TEST(HelperRequest, BinaryAnswersInvalidRequestsWithStatusOne) {
  test::TempDir dir;
  const std::vector<std::string> env = {"HOME=" + (dir / "h").string(), "TAVREL_DATA_DIR=" + (dir / "d").string()};
  struct ProcessRefusalCase {
    const char* request;
    const char* line;
  };
  // Columns count from 1 and mark where parsing stopped. In the second request the first object
  // takes columns 1 to 14 and a space column 15, so the extra object starts at 16; in the third,
  // null fills columns 27 to 30 and the error points at its last letter.
  const ProcessRefusalCase cases[] = {
      {"{}", "{\"status\":\"failed\",\"message\":\"invalid JSON: missing field `op` at line 1 column 2\"}\n"},
      {R"({"op":"probe"} {"op":"probe"})",
       "{\"status\":\"failed\",\"message\":\"invalid JSON: trailing characters at line 1 column 16\"}\n"},
      {R"({"op":"install","confirm":null})",
       "{\"status\":\"failed\",\"message\":\"invalid JSON: invalid type: null, expected a boolean at line 1 column "
       "30\"}\n"},
  };
  for (const auto& c : cases) {
    const auto run = helper_process_run(c.request, env);
    EXPECT_EQ(run.status, 1) << c.request;
    EXPECT_EQ(run.out, c.line);
  }
  EXPECT_FALSE(fs::exists(dir / "d"));  // an invalid request does nothing else
}

TEST(SetupState, BinaryReportsThePreReleaseStateAndTheBareMachine) {
  test::TempDir dir;
  // An empty agent.db is enough to be taken for pre-release data; its content is not needed.
  helper_test::write_text_file(dir / "d" / "agent.db", "");
  const auto reset = helper_process_run(R"({"op":"install","confirm":true})",
                                        {"HOME=" + (dir / "h").string(), "TAVREL_DATA_DIR=" + (dir / "d").string(),
                                         "TAVREL_MASTER_PASSPHRASE="});
  // A state that keeps the install from going ahead is an answer, not a failure, so the status is
  // 0 even though nothing was installed.
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.out,
            "{\"status\":\"pre_release_reset_required\",\"message\":\"Pre-release data detected. Run `tavrel-zizaru "
            "reset` to start fresh.\",\"setup_state\":\"pre_release_reset_required\"}\n");

  // The PATH leads nowhere, so a copy of the program installed on the test machine cannot change
  // the answer.
  const auto bare = helper_process_run(R"({"op":"probe"})", {"HOME=" + (dir / "h").string(),
                                                             "TAVREL_DATA_DIR=" + (dir / "e").string(),
                                                             "PATH=/nonexistent"});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.out, "{\"status\":\"runtime_not_installed\",\"message\":\"Tavrel is not set up. Visit " +
                          std::string(agent::kSiteOrigin) +
                          " for installation.\",\"setup_state\":\"runtime_not_installed\"}\n");
  EXPECT_FALSE(fs::exists(dir / "e"));  // the probe only reads
}

TEST(SetupState, BinaryReportsARunningDaemonWithItsOwnVersion) {
  test::TempDir dir;
  // The socket has to be listening before the child starts, and on_unix also creates the data
  // directory around it. The responder stays alive to the end of the case, so its counter can be
  // read.
  auto responder = helper_test::HealthResponder::on_unix(dir / "d" / "ipc.sock", helper_test::kHealthy);
  const auto run = helper_process_run(R"({"op":"probe"})", {"HOME=" + (dir / "h").string(),
                                                            "TAVREL_DATA_DIR=" + (dir / "d").string(),
                                                            "PATH=/nonexistent"});
  EXPECT_EQ(run.status, 0);
  const auto reply = nlohmann::ordered_json::parse(run.out);
  EXPECT_EQ(reply["status"], "runtime_ready");
  EXPECT_FALSE(reply.contains("current_version"));  // nothing on PATH
  const auto& versions = reply["detected_versions"];
  ASSERT_TRUE(versions.is_object()) << run.out;
  // The version text changes with the build, so just its type is checked.
  EXPECT_TRUE(versions["mcp_server_binary"].is_string()) << run.out;  // the binary's own --version
  EXPECT_TRUE(versions["path_tavrel_zizaru"].is_null());
  // The canned reply says only "ok" and names no version, so a daemon can be found running while
  // its version stays null.
  EXPECT_TRUE(versions["running_daemon"].is_null());
  // One probe makes one connection. The responder counts it before sending the reply, so the count
  // is settled once the child has its answer and has exited.
  EXPECT_EQ(responder->requests(), 1);
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
