/*
 * Checks how push_delivery_mode picks its answer from three stored inputs: the push_routes table,
 * the last_poll_at metadata entry and the host detection file under HOME. The fixture opens an
 * AgentCore on a database in a temporary directory; a test writes the inputs first, then mode()
 * runs the function to its end on the fixture's runtime. An active route wins, then a recent poll,
 * then what the file says about hosts. polled_recently and list_push_routes are also called
 * directly for their edge cases.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/push_mode.hpp"
#include "agent/repo/push_routes.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

// The fixture never moves its clock, so the poll ages in the tables hold only while this equals
// the value a default ManualClock starts with.
constexpr std::uint64_t kNow = 1'780'000'000;  // the manual clock's start

class PushDeliveryMode : public ::testing::Test {
 protected:
  PushDeliveryMode() {
    auto opened = AgentCore::open(dir_ / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    // googletest's ASSERT macros cannot be used in a constructor, so the error is printed by
    // EXPECT and the abort keeps the failed result from being dereferenced.
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    if (!opened) std::abort();
    core_ = std::move(*opened);
    // An ofstream does not create parent directories, so without this host_detection would write
    // nothing and report nothing.
    std::filesystem::create_directories(home() / ".tavrel");
  }

  std::filesystem::path home() const { return dir_ / "home"; }
  // Takes several statements in one string. A failed ASSERT here leaves only this helper: the test
  // is marked as failed but goes on.
  void sql(const std::string& statement) {
    auto done = core_->db->with_connection([&](Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  void host_detection(const std::optional<std::string>& document) {
    const auto file = home() / ".tavrel" / "host-detection.json";
    // Removing first makes nullopt mean "no file", even after an earlier case wrote one. The
    // temporary stream below closes at the end of its statement, so the text is on disk before
    // mode() reads it.
    std::filesystem::remove(file);
    if (document) std::ofstream(file) << *document;
  }
  std::string mode() {
    // Only HOME is answered and other names read as unset, which keeps the real environment of the
    // machine out of the result.
    base::EnvReader env = [home = home().string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    return std::string(test::block_on(runtime_, push_delivery_mode(*core_, clock_, env)));
  }

  // Members are destroyed in reverse order, so core_ gives up its hold on the database before dir_
  // goes.
  test::TempDir dir_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  std::shared_ptr<AgentCore> core_;
};

const std::string kRoute =
    "INSERT INTO push_routes (host, platform, chat_id, registered_at) VALUES ('hermes', 'telegram', '42', 1)";
// Both hosts are recorded but neither is usable, which gives host_unsupported. A missing or broken
// file, or a recorded hermes version, gives not_configured instead.
const std::string kNoSupportedHost = R"({"hermes":"none","openclaw":"absent"})";

TEST_F(PushDeliveryMode, ByRoutePollAndHost) {
  struct Case {
    const char* name;
    bool route;
    std::optional<std::string> last_poll;
    std::optional<std::string> detection;
    const char* mode;
  };
  // A poll counts up to and including 300 seconds: kNow - 300 still gives polling_fallback, while
  // kNow - 301 falls through to the detection file. Text that is not a number is treated like no
  // poll.
  const std::vector<Case> cases = {
      {"route, recent poll", true, std::to_string(kNow), kNoSupportedHost, "native_push"},
      {"route, no poll", true, std::nullopt, std::nullopt, "native_push"},
      {"poll 300 s ago", false, std::to_string(kNow - 300), kNoSupportedHost, "polling_fallback"},
      {"poll 301 s ago, no file", false, std::to_string(kNow - 301), std::nullopt, "not_configured"},
      {"poll 301 s ago, no host", false, std::to_string(kNow - 301), kNoSupportedHost, "host_unsupported"},
      {"poll ahead of now", false, std::to_string(kNow + 9000), std::nullopt, "polling_fallback"},
      {"poll with plus sign", false, "+" + std::to_string(kNow - 10), std::nullopt, "polling_fallback"},
      {"poll with minus sign", false, "-5", std::nullopt, "not_configured"},
      {"abc, no host", false, "abc", kNoSupportedHost, "host_unsupported"},
      {"abc, no file", false, "abc", std::nullopt, "not_configured"},
      {"padded number", false, " " + std::to_string(kNow), kNoSupportedHost, "host_unsupported"},
      {"no poll, hermes recorded", false, std::nullopt, R"({"hermes":"0.11"})", "not_configured"},
      {"no poll, broken file", false, std::nullopt, "{", "not_configured"},
  };
  for (const auto& c : cases) {
    // The cases share one database, so a route or poll left from the previous row would decide
    // this one.
    sql("DELETE FROM push_routes; DELETE FROM metadata WHERE key = 'last_poll_at'");
    if (c.route) sql(kRoute);
    if (c.last_poll) {
      ASSERT_TRUE(metadata_upsert(*core_->db, "last_poll_at", *c.last_poll));
    }
    host_detection(c.detection);
    EXPECT_EQ(mode(), c.mode) << c.name;
  }
}

TEST_F(PushDeliveryMode, RecentPollText) {
  // The text must be a whole signed 64-bit number, with at most one sign and no padding. "-1" at
  // 299 is exactly 300 seconds old and recent; at 300 it is 301 and not. A poll in the future is
  // recent. For the lowest value at 0 the age is 2^63, one more than a signed 64-bit integer
  // holds, and the answer must still be false.
  const std::vector<std::tuple<std::string, std::uint64_t, bool>> cases = {
      {"100", 400, true},  {"100", 401, false}, {"-1", 299, true},  {"-1", 300, false},
      {"+-1", 0, false},   {"", 0, false},       {"1e3", 1000, false}, {"9223372036854775808", 0, false},
      {"9223372036854775807", 5, true}, {"-9223372036854775808", 0, false}, {"12 ", 12, false},
  };
  for (const auto& [text, now, recent] : cases) EXPECT_EQ(polled_recently(text, now), recent) << text << " at " << now;
}

TEST_F(PushDeliveryMode, RouteListingFailureMeansNotConfigured) {
  // The explicit NULL bypasses the column's default and makes reading the row fail. The fresh poll
  // stored next would give polling_fallback if that failure were taken for an empty list.
  sql("INSERT INTO push_routes (host, platform, chat_id, cron_interval_s, registered_at) "
      "VALUES ('hermes', 'telegram', '42', NULL, 1)");
  ASSERT_TRUE(metadata_upsert(*core_->db, "last_poll_at", std::to_string(kNow)));
  EXPECT_FALSE(list_push_routes(*core_->db));
  EXPECT_EQ(mode(), "not_configured");
}

TEST_F(PushDeliveryMode, RouteListingNewestFirstActiveOnly) {
  // The columns left out here show the table's defaults in the expected route: scope "all",
  // transport "auto", interval 30 and not connected. It is inserted first but listed second, since
  // 10 is older than 20.
  sql("INSERT INTO push_routes (host, platform, chat_id, registered_at, whatsapp_window_expires_at) "
      "VALUES ('hermes', 'whatsapp', 'w1', 10, 86400010)");
  sql("INSERT INTO push_routes (host, platform, chat_id, scope_json, transport, cron_interval_s, registered_at, "
      "last_delivered_at, last_error, hermes_version_at_register, ipc_connected) "
      "VALUES ('hermes', 'discord', 'd1', '{\"scope\":\"x\"}', 'ipc', 15, 20, 7, 'boom', '0.11', 1)");
  // Registered last, at 30, yet absent from the listing because unregistered_at is set.
  sql("INSERT INTO push_routes (host, platform, chat_id, registered_at, unregistered_at) "
      "VALUES ('hermes', 'telegram', 'gone', 30, 31)");
  const auto routes = list_push_routes(*core_->db);
  ASSERT_TRUE(routes) << routes.error().display();
  const std::vector<PushRoute> expected = {
      {"hermes", "discord", "d1", R"({"scope":"x"})", "ipc", 15, 20, 7, "boom", "0.11", true, std::nullopt},
      {"hermes", "whatsapp", "w1", R"({"scope":"all"})", "auto", 30, 10, std::nullopt, std::nullopt, std::nullopt,
       false, 86400010},
  };
  EXPECT_EQ(*routes, expected);
  // With the table gone the query itself fails, and the caller still gets a mode, not an error.
  sql("DROP TABLE push_routes");
  EXPECT_EQ(mode(), "not_configured");
}

}  // namespace
}  // namespace tavrel::agent::mcp
