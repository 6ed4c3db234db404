// tavrel_status over real data directories: one golden answer per state, the connection-state
// table, where the install proof is read from, and the one error the tool has.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/core/connection_state.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
namespace fs = std::filesystem;

// Puts a real agent core into a chosen state, calls tavrel_status and checks the members of its
// answer. The state comes from several places: the identity and connection state set through the
// core, rows written by SQL, files under the temporary HOME or data directory, and the clock. The
// cases in a table share one agent, so what one case sets up stays for the next unless it is
// removed or overwritten. Whole answers are compared with golden files, single members with values
// in the tables.
class StatusTool : public test::ToolFixture {
 protected:
  ordered_json status() {
    auto result = call("tavrel_status");
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? *result : ordered_json();
  }
  // The answer with the temporary HOME written as "$HOME", so it compares with a file.
  std::string stable_text(const ordered_json& answer) {
    std::string text = answer.dump(2);
    const std::string home = home_.path().string();
    // The search resumes at the place just replaced, so every occurrence is handled, including
    // paths inside longer strings.
    for (auto at = text.find(home); at != std::string::npos; at = text.find(home, at)) text.replace(at, home.size(), "$HOME");
    return text + "\n";
  }
  // Waits until the core has taken the state, so a status call that follows sees it. ASSERT_TRUE
  // compiles only in a function returning void, which is why status() uses EXPECT_TRUE instead.
  void set_state(ConnectionState state) {
    auto done = test::block_on(runtime_, core_->state->set_connection_state(std::move(state)));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // Creates the identity unless one exists (the golden cases share one data directory).
  void create_identity(std::optional<std::string> name) {
    auto exists = test::block_on(runtime_, core_->identity->has_identity());
    ASSERT_TRUE(exists.has_value());
    if (*exists) return;
    auto done = test::block_on(runtime_, core_->identity->create_identity(std::move(name)));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // Opening the stream truncates an existing file, so a second write replaces the first. The
  // temporary stream closes at the end of the statement, so the text is on disk before the tool
  // reads it.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

// A file that cannot be opened gives an empty string, so the comparison fails and prints the
// actual answer.
std::string golden(const std::string& name) {
  std::ifstream in(fs::path(TAVREL_TOOLS_GOLDEN_DIR) / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(StatusTool, AnswersMatchTheGoldenFileOfEachState) {
  // The order matters, because the cases build on each other. The fresh case has to run before an
  // identity exists, and the ready case keeps the identity and the advanced clock of the one
  // before it.
  const struct {
    const char* file;
    std::function<void()> setup;
  } cases[] = {
      {"status_fresh.json", [] {}},
      {"status_auth_failed_90s.json",
       [this] {
         create_identity("Ada");
         set_state(ConnectionState::auth_failed("bad token"));
         // Advancing after the state is set makes the failure 90 seconds old when the answer is
         // built.
         clock_.advance(90s);
       }},
      {"status_ready.json",
       [this] {
         create_identity("Ada");
         set_state(ConnectionState::of(ConnectionStateKind::Connected));
         sql("INSERT OR REPLACE INTO metadata (key, value) VALUES ('onboarding_completed', 'true')");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    c.setup();
    const std::string actual = stable_text(status());
    EXPECT_EQ(actual, golden(c.file)) << actual;
  }
}

TEST_F(StatusTool, ConnectionStatesGiveTheirFlagsStageHealthAndInstallStatus) {
  create_identity("Ada");
  // Connected and Degraded give the same flags, stage and health. AuthFailed counts as connected
  // but not authenticated. Clock drift has no text of its own: it reads "Reconnecting" and is told
  // apart by clock_drift_secs. The connected rows expect push_not_configured because this test
  // sets up no push route, poll or host file.
  const struct {
    ConnectionState state;
    const char* text;
    bool connected, authenticated;
    const char* stage;
    const char* health;
    const char* install;
  } cases[] = {
      {ConnectionState::of(ConnectionStateKind::Disconnected), "Disconnected", false, false, "identity_created",
       "degraded", "installed_degraded"},
      {ConnectionState::of(ConnectionStateKind::Connecting), "Connecting", false, false, "relay_connecting", "degraded",
       "installed_degraded"},
      {ConnectionState::of(ConnectionStateKind::Connected), "Connected", true, true, "invite_ready", "healthy",
       "push_not_configured"},
      {ConnectionState::of(ConnectionStateKind::Reconnecting), "Reconnecting", false, false, "relay_connecting",
       "degraded", "installed_degraded"},
      {ConnectionState::clock_drift(-7), "Reconnecting", false, false, "relay_connecting", "degraded",
       "installed_degraded"},
      {ConnectionState::of(ConnectionStateKind::Degraded), "Degraded", true, true, "invite_ready", "healthy",
       "push_not_configured"},
      {ConnectionState::auth_failed("x"), "AuthFailed", true, false, "relay_connecting", "relay_auth_failed",
       "relay_auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    set_state(c.state);
    const auto answer = status();
    EXPECT_EQ(answer["connection_state"], c.text);
    EXPECT_EQ(answer["relay_connected"], c.connected);
    EXPECT_EQ(answer["relay_authenticated"], c.authenticated);
    EXPECT_EQ(answer["onboarding_stage"], c.stage);
    EXPECT_EQ(answer["health"], c.health);
    EXPECT_EQ(answer["install_status"], c.install);
    const bool drift = c.state.kind == ConnectionStateKind::ClockDrift;
    EXPECT_EQ(answer.contains("clock_drift_secs"), drift);
    // The answer is const, and indexing a const JSON object with a missing key is undefined, so
    // the value is read only where the member is expected.
    if (drift) {
      EXPECT_EQ(answer["clock_drift_secs"], -7);
    }
  }
}

TEST_F(StatusTool, PushNotConfiguredOnlyWhenTheHostFileDoesNotRuleOutAnImHost) {
  create_identity("Ada");
  set_state(ConnectionState::of(ConnectionStateKind::Connected));
  // A missing file and one that does not parse are treated alike: neither rules out a host, so
  // push still counts as not configured. The status becomes installed_healthy when the file marks
  // both hosts as not there.
  const struct {
    const char* document;  // nullptr: no file
    const char* install;
  } cases[] = {
      {nullptr, "push_not_configured"},
      {R"({"hermes":"0.13.1"})", "push_not_configured"},
      {R"({"openclaw":"present"})", "push_not_configured"},
      {R"({"hermes":"none","openclaw":"absent"})", "installed_healthy"},
      {"not json", "push_not_configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document ? c.document : "(none)");
    // Clears the file of the case before; removing a file that does not exist is not an error.
    fs::remove(home_.path() / ".tavrel" / "host-detection.json");
    if (c.document != nullptr) write(home_.path() / ".tavrel" / "host-detection.json", c.document);
    EXPECT_EQ(status()["install_status"], c.install);
  }
}

// The push mode is read beside the status record: a registered route wins over a poll, a recent
// poll over the host file, and a route row that does not read leaves push unconfigured.
TEST_F(StatusTool, PushRouteStatusFollowsRoutesPollAndHostFile) {
  create_identity("Ada");
  set_state(ConnectionState::of(ConnectionStateKind::Connected));
  const std::string now = std::to_string(clock_.unix_seconds_now());
  // A poll 301 seconds back no longer counts as recent, while one at the current second does.
  const std::string stale = std::to_string(clock_.unix_seconds_now() - 301);
  // The first and last cases also have a recent poll. With a readable route the answer is
  // native_push; with a route row that cannot be read, here through a NULL cron_interval_s, it is
  // not_configured and does not fall back to polling.
  const struct {
    const char* name;
    const char* route;  // columns and values of a push_routes row; nullptr: none
    std::string last_poll;
    const char* host_file;  // nullptr: no file
    const char* mode;
    const char* install;
  } cases[] = {
      {"route", "(host, platform, chat_id, registered_at) VALUES ('hermes', 'telegram', '42', 1)", now, nullptr,
       "native_push", "installed_healthy"},
      {"recent poll", nullptr, now, nullptr, "polling_fallback", "installed_healthy"},
      {"stale poll, no IM host", nullptr, stale, R"({"hermes":"none"})", "host_unsupported", "installed_healthy"},
      {"stale poll, no file", nullptr, stale, nullptr, "not_configured", "push_not_configured"},
      {"unreadable route row",
       "(host, platform, chat_id, cron_interval_s, registered_at) VALUES ('hermes', 'telegram', '42', NULL, 1)", now,
       nullptr, "not_configured", "push_not_configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes, poll time and host file are reset for each case, as a route left over would win over
    // the later polls.
    sql("DELETE FROM push_routes");
    if (c.route != nullptr) {
      sql(std::string("INSERT INTO push_routes ") + c.route);
    }
    sql("INSERT OR REPLACE INTO metadata (key, value) VALUES ('last_poll_at', '" + c.last_poll + "')");
    fs::remove(home_.path() / ".tavrel" / "host-detection.json");
    if (c.host_file != nullptr) write(home_.path() / ".tavrel" / "host-detection.json", c.host_file);
    const auto answer = status();
    EXPECT_EQ(answer["push_route_status"], c.mode);
    EXPECT_EQ(answer["install_status"], c.install);
    // The text is null for native_push and present for the other modes. The string_view makes this
    // a comparison of characters, not of pointers.
    EXPECT_EQ(answer["push_status_text"].is_null(), std::string_view(c.mode) == "native_push");
  }
}

TEST_F(StatusTool, InstallProofComesFromTheDataDirectoryNotHome) {
  write(home_.path() / ".tavrel" / "install-proof-status.json", R"({"from":"home"})");
  // Once the variable names the data directory, the proof lying under HOME must not appear in the
  // answer.
  env_["TAVREL_DATA_DIR"] = data_dir_.path().string();
  EXPECT_FALSE(status().contains("install_proof_dispatch"));

  write(data_dir_.path() / "install-proof-status.json", R"({"from":"data_dir","sent":[1,2]})");
  auto answer = status();
  EXPECT_EQ(answer["install_proof_dispatch"].dump(), R"({"from":"data_dir","sent":[1,2]})");
  // The proof is added after the other members. Without it the last key is "warnings", as checked
  // below.
  EXPECT_EQ(std::prev(answer.end()).key(), "install_proof_dispatch");

  // Broken JSON drops the member without failing the call, the same result as having no file.
  write(data_dir_.path() / "install-proof-status.json", "{broken");
  answer = status();
  EXPECT_FALSE(answer.contains("install_proof_dispatch"));
  EXPECT_EQ(std::prev(answer.end()).key(), "warnings");
}

TEST_F(StatusTool, UnreadableStatusRecordIsTheToolsError) {
  // Shows that the record reads before the table is dropped, so the later failure comes from the
  // drop.
  auto expected = test::block_on(runtime_, core_->state->status());
  ASSERT_TRUE(expected.has_value());
  // With foreign keys on, SQLite deletes the rows of a table before dropping it, and rows that
  // refer to them could make the drop fail.
  sql("PRAGMA foreign_keys = OFF; DROP TABLE contacts;");
  expected = test::block_on(runtime_, core_->state->status());
  ASSERT_FALSE(expected.has_value());
  const auto result = call("tavrel_status");
  ASSERT_FALSE(result.has_value());
  // The core's error has to reach the caller unchanged, so both its kind and its text are
  // compared.
  EXPECT_EQ(result.error().kind(), expected.error().kind());
  EXPECT_EQ(result.error().display(), expected.error().display());
}

}  // namespace
}  // namespace tavrel::agent::mcp
