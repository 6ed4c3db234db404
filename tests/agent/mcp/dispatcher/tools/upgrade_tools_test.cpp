// The four upgrade tools over a real agent.db. The helper is a real child: a script that prints
// the reply a case needs and notes that it ran.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "agent/mcp/dispatcher/tools/upgrade_tools.hpp"
#include "agent/storage/database.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::agent::mcp {
namespace upgrade_tools_test {

using nlohmann::ordered_json;

class UpgradeTools : public test::ToolFixture {
 protected:
  // A helper that prints `reply` and appends its request to "requests".
  SetupHelperRun helper_printing(const std::string& reply) {
    const auto script = helper_dir_.path() / "helper";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" << requests_path().string() << "'\ncat <<'EOF'\n"
                          << reply << "\nEOF\n";
    ::chmod(script.c_str(), 0755);
    SetupHelperRun run;
    run.program = script;
    run.clock = &base::system_clock();
    return run;
  }
  std::filesystem::path requests_path() const { return helper_dir_.path() / "requests"; }
  std::string requests() const {
    std::ifstream in(requests_path());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  std::optional<std::string> meta(const std::string& key) {
    auto value = metadata_get(*core_->db, key);
    return value ? *value : std::nullopt;
  }
  std::string check_with(const std::string& reply) {
    const SetupHelperRun run = helper_printing(reply);
    auto answer = test::block_on(runtime_, upgrade_check_tool(context_, run));
    return answer ? answer->dump() : "error: " + answer.error().display();
  }

  test::TempDir helper_dir_;
};

TEST_F(UpgradeTools, CheckRecordsOnlyTheThreeStatusesWithAResult) {
  const std::string result =
      R"({"current_version":"0.1.22","latest_version":"0.2.0","up_to_date":false,"security_update":false,)"
      R"("protocol_incompatible":false,"in_rollout":true})";
  struct Case {
    std::string status;
    bool recorded;
  };
  for (const Case& c : {Case{"up_to_date", true}, Case{"binary_checksum_mismatch", true},
                        Case{"update_available", true}, Case{"requires_confirmation", false}, Case{"failed", false}}) {
    SCOPED_TRACE(c.status);
    sql("DELETE FROM metadata WHERE key LIKE 'upgrade:%'");
    const std::string answer = check_with(R"({"status":")" + c.status + R"(","_upgrade_check_result":)" + result + "}");
    EXPECT_EQ(answer, result.substr(0, result.size() - 1) + R"(,"status":")" + c.status + R"("})");
    EXPECT_EQ(meta("upgrade:cached_result").has_value(), c.recorded);
    if (c.recorded) {
      EXPECT_EQ(*meta("upgrade:cached_result"), result);
      EXPECT_EQ(meta("upgrade:last_check_at"), std::to_string(clock_.unix_seconds_now()));
    }
  }
  EXPECT_NE(requests().find(R"({"op":"upgrade_check"})"), std::string::npos);
}

TEST_F(UpgradeTools, CheckWithoutAResultAnswersTheFallback) {
  EXPECT_EQ(check_with(R"({"status":"update_available","message":{"m":1}})"),
            R"({"current_version":"0.1.22","up_to_date":null,"message":{"m":1},"status":"update_available"})");
  EXPECT_FALSE(meta("upgrade:cached_result"));
  EXPECT_EQ(check_with(R"({"status":7})"), R"({"current_version":"0.1.22","up_to_date":null,"status":"failed"})");

  SetupHelperRun missing;
  missing.program = helper_dir_.path() / "no-such-helper";
  missing.clock = &base::system_clock();
  auto answer = test::block_on(runtime_, upgrade_check_tool(context_, missing));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], "failed");
  EXPECT_EQ((*answer)["up_to_date"], nullptr);
  EXPECT_EQ((*answer)["message"].get<std::string>().rfind("failed to run setup-helper: ", 0), 0u);
}

TEST_F(UpgradeTools, ExecuteRefusesUrlOrShaAndOtherwiseForwardsTheReply) {
  const SetupHelperRun run = helper_printing(R"({"status":"upgraded","version":"0.2.0"})");
  for (const ordered_json& args : {ordered_json{{"url", nullptr}}, ordered_json{{"sha256", "ab"}}}) {
    auto refused = test::block_on(runtime_, upgrade_execute_tool(context_, args, run));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"], "upgrade_execute_args_deprecated");
    EXPECT_EQ((*refused)["hint"],
              "v0.1.9+: tavrel_upgrade_execute no longer accepts url/sha256 arguments. The zizaru fetches both "
              "authoritatively from the signed tavrel.json manifest. Call this tool with no arguments.");
  }
  EXPECT_EQ(requests(), "");  // no helper was started
  auto applied = test::block_on(runtime_, upgrade_execute_tool(context_, ordered_json::object(), run));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->dump(), R"({"status":"upgraded","version":"0.2.0"})");
  EXPECT_EQ(requests(), "{\"op\":\"upgrade_apply\",\"confirm\":true}\n");
  // Through the registry the refusal comes before any helper.
  EXPECT_EQ(value_of("tavrel_upgrade_execute", {{"url", nullptr}}).find("upgrade_execute_args_deprecated") !=
                std::string::npos,
            true);
}

TEST_F(UpgradeTools, PauseActionsThroughTheRegistry) {
  EXPECT_EQ(value_of("tavrel_upgrade_pause"), R"({"status":"paused","message":"automatic upgrades paused"})");
  EXPECT_EQ(value_of("tavrel_upgrade_pause", {{"action", "status"}}), R"({"paused":true})");
  EXPECT_EQ(value_of("tavrel_upgrade_pause", {{"action", "resume"}}),
            R"({"status":"resumed","message":"automatic upgrades resumed"})");
  EXPECT_EQ(value_of("tavrel_upgrade_pause", {{"action", "status"}}), R"({"paused":false})");
  for (const char* action : {"Pause", " pause"}) {
    EXPECT_EQ(value_of("tavrel_upgrade_pause", {{"action", action}}),
              std::string("error: upgrade: unknown action '") + action + "': expected pause, resume, or status");
  }
  EXPECT_EQ(value_of("tavrel_upgrade_pause", {{"action", "status"}}), R"({"paused":false})");
}

TEST_F(UpgradeTools, RollbackWithoutBackupFailsAndChangesNothing) {
  EXPECT_EQ(value_of("tavrel_upgrade_rollback"),
            "error: upgrade: no rollback backup found at ~/.tavrel/rollback/tavrel-zizaru.bak");
  EXPECT_FALSE(std::filesystem::exists(data_dir_.path() / "rollback"));
}

}  // namespace upgrade_tools_test
}  // namespace tavrel::agent::mcp
