// The transfer tools through the dispatcher over one real agent.db: the daemon's branch with a real
// P2P loop in the core, the records they read and change, the refusals, and the forwarding branch
// of a core without the loop, to a FakeDaemon in the process's data directory and to none.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/p2p/service.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"
#include "tests/support/fake_daemon.hpp"

namespace tavrel::test {
namespace {

class TransferTools : public ToolFixture {
 protected:
  void give_core_a_loop() {
    auto started = agent::p2p::start_p2p_service(core_->db);
    ASSERT_TRUE(started) << started.error();
    core_->p2p = std::move(started).value();
  }
  std::string transfer_file(const std::string& name, std::size_t size) {
    const auto path = files_.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
    return path.string();
  }
  std::string error_of(const std::string& name, const ordered_json& args) {
    auto result = call(name, args);
    return result ? "<answered> " + result->dump() : result.error().display();
  }
  TempDir files_;
};

TEST_F(TransferTools, MissingArgumentsFailBeforeAnyServiceCall) {
  const struct {
    const char* tool;
    ordered_json args;
    const char* error;
  } rows[] = {
      {"tavrel_transfer_send", ordered_json::object(), "p2p: missing contact_id"},
      {"tavrel_transfer_send", {{"contact_id", "c1"}}, "p2p: missing file_path"},
      {"tavrel_transfer_status", ordered_json::object(), "p2p: missing transfer_id"},
      {"tavrel_transfer_cancel", ordered_json::object(), "p2p: missing transfer_id"},
      {"tavrel_transfer_status", {{"transfer_id", "nope"}}, "not found: transfer nope"},
      {"tavrel_transfer_cancel", {{"transfer_id", "nope"}}, "not found: transfer nope"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.tool, row.args), row.error) << row.tool << " " << row.args.dump();
}

TEST_F(TransferTools, TheDaemonRecordsSendsAndListsStatusesAndCancels) {
  ASSERT_NO_FATAL_FAILURE(give_core_a_loop());
  struct Row {
    std::size_t size;
    const char* status;
  };
  const Row rows[] = {{262'143, "pending"}, {262'144, "connecting"}};
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    auto sent = call("tavrel_transfer_send",
                     {{"contact_id", "c1"}, {"file_path", transfer_file("f" + std::to_string(row.size), row.size)}});
    ASSERT_TRUE(sent) << sent.error().display();
    EXPECT_EQ((*sent)["status"], "initiated");
    ids.push_back((*sent)["transfer_id"].get<std::string>());
    auto status = call("tavrel_transfer_status", {{"transfer_id", ids.back()}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->dump(), ordered_json({{"transfer_id", ids.back()}, {"status", row.status}, {"progress", 0.0},
                                            {"error", nullptr}})
                                  .dump());
  }
  auto listed = call("tavrel_transfer_list", ordered_json::object());
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["transfers"].size(), 2u);
  const auto& first = (*listed)["transfers"][0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"transfer_id", "contact_id", "direction", "file_name", "file_size",
                                            "status", "progress", "created_at"}));
  auto other = call("tavrel_transfer_list", {{"contact_id", "c2"}});
  ASSERT_TRUE(other);
  EXPECT_TRUE((*other)["transfers"].empty());

  auto cancelled = call("tavrel_transfer_cancel", {{"transfer_id", ids[1]}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->dump(), ordered_json({{"status", "cancelled"}, {"transfer_id", ids[1]}}).dump());
  EXPECT_EQ(error_of("tavrel_transfer_cancel", {{"transfer_id", ids[1]}}),
            "p2p: cannot cancel transfer in state 'cancelled'");
  EXPECT_EQ(error_of("tavrel_transfer_send", {{"contact_id", "c1"}, {"file_path", (files_.path() / "gone").string()}}),
            "p2p: file not found: " + (files_.path() / "gone").string());
}

TEST_F(TransferTools, SourcesInCredentialPlacesAreRejectedAndNothingIsRecorded) {
  ASSERT_NO_FATAL_FAILURE(give_core_a_loop());
  const auto ssh = files_.path() / "home" / ".ssh";
  std::filesystem::create_directories(ssh);
  std::ofstream(ssh / "id_ed25519") << "secret";
  const auto link = files_.path() / "innocent.txt";
  std::filesystem::create_symlink(ssh / "id_ed25519", link);
  const std::string paths[] = {(ssh / "id_ed25519").string(), link.string(),
                               (files_.path() / "a" / ".." / "innocent.txt").string()};
  for (const auto& path : paths) {
    auto answer = call("tavrel_transfer_send", {{"contact_id", "c1"}, {"file_path", path}});
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ((*answer)["status"], "rejected") << path;
    EXPECT_EQ((*answer)["reason"], "sensitive_path_denied");
    EXPECT_EQ((*answer)["path"], path);
    EXPECT_FALSE((*answer)["detail"].get<std::string>().empty());
  }
  auto listed = call("tavrel_transfer_list", ordered_json::object());
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)["transfers"].empty());
}

// The process's data directory, where a core without the loop looks for the daemon, is a folder of
// the case's while this lives, so that no daemon of the machine answers a case.
class TransferDaemonDir {
 public:
  TransferDaemonDir() {
    if (const char* old = ::getenv("TAVREL_DATA_DIR")) old_ = old;
    ::setenv("TAVREL_DATA_DIR", dir_.path().c_str(), 1);
  }
  ~TransferDaemonDir() {
    if (old_) {
      ::setenv("TAVREL_DATA_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TAVREL_DATA_DIR");
    }
  }
  TransferDaemonDir(const TransferDaemonDir&) = delete;
  TransferDaemonDir& operator=(const TransferDaemonDir&) = delete;
  std::filesystem::path socket() const { return dir_.path() / "ipc.sock"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

std::string transfer_daemon_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST_F(TransferTools, WithoutTheLoopASendIsForwardedAndTheDaemonsAnswerReturned) {
  TransferDaemonDir daemon_dir;
  test::FakeDaemon daemon(daemon_dir.socket());
  // The daemon's answer is returned whatever it holds, and its error is the tool's.
  daemon.route("POST /api/v1/tool/tavrel_transfer_send",
               test::FakeDaemon::Reply::canned(
                   transfer_daemon_reply(R"({"data":{"status":"initiated","transfer_id":"t-daemon","extra":[1]}})")));
  daemon.route("POST /api/v1/tool/tavrel_transfer_send",
               test::FakeDaemon::Reply::canned(
                   transfer_daemon_reply(R"({"error":{"code":2002,"message":"file not found"}})")));
  const std::string file = transfer_file("big", 300'000);
  // Members the daemon does not take stay here; the two it takes go in this order.
  const ordered_json args = {{"file_path", file}, {"note", "x"}, {"contact_id", "c1"}};

  auto answer = call("tavrel_transfer_send", args);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->dump(), R"({"status":"initiated","transfer_id":"t-daemon","extra":[1]})");
  EXPECT_EQ(error_of("tavrel_transfer_send", args),
            "p2p: daemon IPC call failed (is `tavrel-zizaru serve` running?): response: daemon error 2002: file not "
            "found");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.route(), "POST /api/v1/tool/tavrel_transfer_send");
    EXPECT_EQ(request.body, ordered_json({{"contact_id", "c1"}, {"file_path", file}}).dump());
  }
  // The transfer is the daemon's to record, not this process's.
  auto listed = call("tavrel_transfer_list", ordered_json::object());
  ASSERT_TRUE(listed);
  EXPECT_TRUE((*listed)["transfers"].empty());
}

TEST_F(TransferTools, WithoutTheLoopASendIsForwardedAndAnUnreachableDaemonIsAnError) {
  TransferDaemonDir daemon_dir;  // no daemon there
  const std::string text = error_of("tavrel_transfer_send", {{"contact_id", "c1"}, {"file_path", transfer_file("f", 10)}});
  EXPECT_EQ(text.rfind("p2p: daemon IPC call failed (is `tavrel-zizaru serve` running?): ", 0), 0u) << text;
}

}  // namespace
}  // namespace tavrel::test
