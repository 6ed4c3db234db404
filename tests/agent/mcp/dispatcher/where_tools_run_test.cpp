// Which tools an mcp-server process runs itself although a daemon is listening: the entry with
// "mcp_stdio" on a data directory whose ipc.sock is a FakeDaemon, and a recording executor in place
// of the tools. A tool run here reaches the executor and leaves the daemon without a request; a
// forwarded one does the reverse.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Reply = test::FakeDaemon::Reply;

struct Executed {
  std::string tool;
  ordered_json args;
};

class WhereToolsRun : public ::testing::Test {
 protected:
  WhereToolsRun() {
    if (const char* value = std::getenv("TAVREL_DATA_DIR")) previous_data_dir_ = value;
    ::setenv("TAVREL_DATA_DIR", dir_.path().c_str(), 1);
    auto opened = AgentCore::open(dir_ / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      std::abort();
    }
    core_ = std::move(*opened);
    previous_executor_ = install_tool_executor(
        [this](std::shared_ptr<AgentCore>, std::string name, ordered_json args) {
          return record(std::move(name), std::move(args));
        });
    const std::string body = R"({"data":{"ran":"in the daemon"}})";
    daemon_.otherwise(
        Reply::canned("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  ~WhereToolsRun() override {
    install_tool_executor(std::move(previous_executor_));
    if (previous_data_dir_) {
      ::setenv("TAVREL_DATA_DIR", previous_data_dir_->c_str(), 1);
    } else {
      ::unsetenv("TAVREL_DATA_DIR");
    }
  }

  boost::asio::awaitable<Result<ordered_json>> record(std::string name, ordered_json args) {
    {
      std::lock_guard lock(mutex_);
      executed_.push_back({name, args});
    }
    co_return ordered_json{{"ran", "in this process"}};
  }

  Result<ordered_json> call(const std::string& tool, ordered_json args) {
    return test::block_on(runtime_, handle_tools_call(core_, tool, std::move(args), "mcp_stdio"));
  }
  std::vector<Executed> executed() {
    std::lock_guard lock(mutex_);
    return executed_;
  }

  test::TempDir dir_;
  std::optional<std::string> previous_data_dir_;
  test::FakeDaemon daemon_{dir_ / "ipc.sock"};
  base::Runtime runtime_{2};
  std::shared_ptr<AgentCore> core_;
  ToolExecutor previous_executor_;
  std::mutex mutex_;
  std::vector<Executed> executed_;  // guarded by mutex_
};

TEST_F(WhereToolsRun, VerifyInstallRunsInTheServerProcessWhileOtherToolsGoToTheDaemon) {
  // Both forms: the out-of-band check of a pending install, and the proof of a past one.
  const std::vector<ordered_json> forms = {
      {{"install_id", "inst-1"}, {"proof_code", "TR-abcd-efgh"}},
      {{"proof_code", "TR-abcd-efgh"}},
  };
  for (const auto& args : forms) {
    auto answer = call("tavrel_verify_install", args);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->value("ran", ""), "in this process") << answer->dump();
  }
  const auto ran_here = executed();
  ASSERT_EQ(ran_here.size(), 2u);
  for (std::size_t i = 0; i < forms.size(); ++i) {
    EXPECT_EQ(ran_here[i].tool, "tavrel_verify_install");
    EXPECT_EQ(ran_here[i].args, forms[i]);
  }
  EXPECT_TRUE(daemon_.requests().empty()) << daemon_.requests().front().text();

  // The daemon is there and answers: any other tool reaches it and not the executor.
  auto status = call("tavrel_status", ordered_json::object());
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(status->value("ran", ""), "in the daemon") << status->dump();
  const auto requests = daemon_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].route(), "POST /api/v1/tool/tavrel_status");
  EXPECT_EQ(executed().size(), 2u);
}

}  // namespace
}  // namespace tavrel::agent::mcp
