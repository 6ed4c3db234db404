// The push route tools over a real agent.db on a manual clock: answers compared as text (member
// order included), what the store holds afterwards, the status modes, the proof codes, and the test
// ping as a push-bus follower receives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/push_route_rules.hpp"
#include "agent/push/proof_code.hpp"
#include "agent/push/push_bus.hpp"
#include "agent/repo/push_routes.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"
#include "tests/support/statement_threads.hpp"

namespace tavrel::agent::mcp {
namespace push_tools_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// These cases run the push tools by name on a real store and compare whole answers as text, so a
// moved or renamed member fails as surely as a wrong value. Rows are seeded either through the
// registration tool or straight into the store, and the store is read back to see what a call left
// behind. The manual clock drives registration times, list order, the age of the last poll and the
// test ping's id, so a case advances it between steps whose order matters. The ping cases also
// hold a bus subscription, whose lifetime decides which answer the tool gives.
constexpr std::int64_t kStartMs = 1'780'000'000'000;  // the manual clock's start
// The same instant as kStartMs in seconds, the unit of the stored last poll and of the test ping's
// id. The two constants must change together.
constexpr std::uint64_t kStartS = 1'780'000'000;

// A bare member without braces, so the status case can splice it in as the last member of the
// object it expects.
constexpr std::string_view kNotConfigured =
    R"("hint":"No native push route and no polling detected. Register a route via tavrel_push_register to receive delivery events.")";
constexpr std::string_view kPolling =
    "\"hint\":\"Polling is an anti-pattern \u2014 register native push via tavrel_push_register to eliminate "
    "repeat-inbox-notification drift.\"";

// Joins direct store access with tool calls, so a case can seed rows the tool would refuse and
// check rows without trusting the tool's own answer.
class PushTools : public test::ToolFixture {
 protected:
  // Reads the store directly, newest registration first. A failed read is reported as a test
  // failure and yields an empty list, so a check for emptiness can't pass quietly on an error.
  std::vector<PushRoute> routes() {
    auto listed = list_push_routes(*core_->db);
    EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error().display());
    return listed ? *listed : std::vector<PushRoute>{};
  }
  // Writes past the tool, so the tool's chat id check does not apply and short ids such as "1" can
  // be stored. The row is stamped with the current clock; advance the clock between calls when the
  // list order matters. A failed assertion here ends this helper, not the calling test.
  void register_route(const std::string& platform, const std::string& chat, const std::string& host = "hermes") {
    auto stored = upsert_push_route(*core_->db, host, platform, chat, R"({"scope":"all"})", "auto", 30, clock_);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
  }
  // Relies on ordered_json keeping insertion order, so comparing the result checks the order of
  // the members as well as their names.
  static std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
  }
  // The status answer without the Hermes probe, which its own case checks.
  std::string status_without_probe() {
    // The probe looks at the machine's Hermes install, so its member is erased before the text is
    // compared. Errors come back as text too, and a comparison then shows them.
    auto answer = call("tavrel_push_status");
    if (!answer) return "error: " + answer.error().display();
    answer->erase("host_adapters");
    return answer->dump();
  }
};

TEST_F(PushTools, RegisterAnswersInOrderAndReRegisteringUpdatesTheRoute) {
  // The scope argument is a plain word, stored wrapped as an object: "x" becomes {"scope":"x"}.
  // The answer shows just the last four characters of the chat id, so 1234567890 becomes ****7890.
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "telegram"}, {"chat_id", "1234567890"}, {"scope", "x"}}),
            R"({"status":"registered","host":"hermes","platform":"telegram","chat_id_masked":"****7890",)"
            R"("transport":"auto","cron_interval_s":30,"scope":"x"})");
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_EQ(routes()[0].scope_json, R"({"scope":"x"})");
  EXPECT_EQ(routes()[0].registered_at, kStartMs);

  // Moving the clock makes an update visible: registered_at must become kStartMs + 5000, which an
  // untouched row would not show.
  clock_.advance(5s);
  // Same host, platform and chat id, so this hits the stored route. The quote in the scope must be
  // escaped in the stored JSON, and the interval given as the string "60" is not read as a number,
  // so the default 30 stands.
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "telegram"},
                                              {"chat_id", "1234567890"},
                                              {"scope", "a\"b"},
                                              {"transport", "ipc"},
                                              {"cron_interval_s", "60"}}),
            R"({"status":"registered","host":"hermes","platform":"telegram","chat_id_masked":"****7890",)"
            R"("transport":"ipc","cron_interval_s":30,"scope":"a\"b"})");
  const auto stored = routes();
  ASSERT_EQ(stored.size(), 1u) << "updated in place";
  EXPECT_EQ(stored[0].scope_json, R"({"scope":"a\"b"})");
  // Parsing the stored text proves that the quote survives a round trip, beyond the escaped form
  // matching.
  EXPECT_EQ(nlohmann::json::parse(stored[0].scope_json)["scope"], "a\"b");
  EXPECT_EQ(stored[0].transport, "ipc");
  EXPECT_EQ(stored[0].registered_at, kStartMs + 5000);

  clock_.advance(1s);  // the next route lists first

  // A numeric interval is stored as given, even -5, in contrast to the string above. With scope
  // and transport left out, "all" and "auto" are filled in.
  EXPECT_EQ(value_of("tavrel_push_register",
                     {{"host", "openclaw"}, {"platform", "whatsapp"}, {"chat_id", "+15551234567"}, {"cron_interval_s", -5}}),
            R"({"status":"registered","host":"openclaw","platform":"whatsapp","chat_id_masked":"****4567",)"
            R"("transport":"auto","cron_interval_s":-5,"scope":"all"})");
  EXPECT_EQ(routes()[0].cron_interval_s, -5);
  EXPECT_EQ(routes()[0].scope_json, R"({"scope":"all"})");
}

// "Stop WhatsApp" stops WhatsApp: the host's routes of the named platform go, its others stay.
TEST_F(PushTools, WithoutAChatIdTheHostsRoutesOfThatPlatformAreRemoved) {
  // Four rows that differ in platform or host: two hermes telegram routes, one hermes whatsapp
  // route and one telegram route of another host, so a removal that ignores either column shows
  // up.
  register_route("telegram", "1");
  register_route("telegram", "4");
  register_route("whatsapp", "2");
  register_route("telegram", "3", "other");
  // The routes left, as host/platform/chat in sorted order.
  const auto left = [this] {
    std::vector<std::string> names;
    for (const auto& route : routes()) names.push_back(route.host + "/" + route.platform + "/" + route.chat_id);
    // The clock does not move between the registrations, so the rows share one registered_at and
    // their list order says nothing; sorting gives a stable text.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
    return out;
  };
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "whatsapp"}}),
            R"({"status":"unregistered","host":"hermes","routes_removed":1})");
  EXPECT_EQ(left(), "hermes/telegram/1,hermes/telegram/4,other/telegram/3");

  // An empty chat_id counts as none given and takes the removal path. Removing nothing is still a
  // success, with a count of 0.
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "discord"}, {"chat_id", ""}}),
            R"({"status":"unregistered","host":"hermes","routes_removed":0})");
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "telegram"}}),
            R"({"status":"unregistered","host":"hermes","routes_removed":2})");
  EXPECT_EQ(left(), "other/telegram/3");
  // A chat_id that is not a string also counts as absent, so 42 is not looked up as a chat: the
  // other host's telegram route goes although its id is "3".
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "telegram"}, {"chat_id", 42}, {"host", "other"}}),
            R"({"status":"unregistered","host":"other","routes_removed":1})");
  EXPECT_TRUE(routes().empty());
}

// Every statement of the four tools, the compaction after a removal included, runs on the blocking
// pool and none on the runtime's threads.
TEST_F(PushTools, NoToolRunsAStatementOnTheRuntimesThreads) {
  register_route("telegram", "1234567890");
  register_route("whatsapp", "15551234567");
  // The subscription must live through the loop, because the test ping answers differently when
  // nobody follows the bus.
  auto follower = core_->push_bus->subscribe();
  // Created after the seeding, so the statements gathered belong to the tool calls below.
  test::StatementThreads watch(*core_->db);
  for (const char* tool : {"tavrel_push_status", "tavrel_push_test_ping"}) {
    auto answer = call(tool);
    EXPECT_TRUE(answer.has_value()) << tool << ": " << answer.error().display();
  }
  // Adds a second telegram route beside the seeded one, which is why the next call removes 2.
  // Searching backwards from position 0 makes this a prefix test.
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "telegram"}, {"chat_id", "1234567891"}})
                .rfind(R"({"status":"registered")", 0),
            0u);
  EXPECT_EQ(value_of("tavrel_push_register", {{"platform", "telegram"}}),
            R"({"status":"unregistered","host":"hermes","routes_removed":2})");
  const auto all = watch.all();
  // Shows that the compaction really ran under the watch; without it, the empty list below would
  // say nothing about that statement.
  EXPECT_NE(std::find(all.begin(), all.end(), "VACUUM"), all.end());
  // A lower bound, so the check below can't pass merely because the watch recorded nothing.
  EXPECT_GE(all.size(), 5u);
  EXPECT_EQ(watch.on_io_threads(), std::vector<std::string>{});
}

TEST_F(PushTools, PlatformIsRequiredBeforeAnyWork) {
  register_route("telegram", "1");
  // Missing, numeric and null platforms are all refused alike. Without a chat_id a call would mean
  // removal, so the seeded route shows whether the platform check comes first.
  for (const ordered_json& args : {ordered_json::object(), ordered_json{{"chat_id", "1234567890"}},
                                   ordered_json{{"platform", 5}}, ordered_json{{"platform", nullptr}}}) {
    EXPECT_EQ(value_of("tavrel_push_register", args), "error: not found: platform required") << args.dump();
  }
  EXPECT_EQ(routes().size(), 1u) << "not even the removal path ran";
}

TEST_F(PushTools, ARefusedChatIdIsAnAnswerAndStoresNothing) {
  for (const auto& [platform, chat] : std::vector<std::pair<std::string, std::string>>{
           {"whatsapp", "15551234567@s.whatsapp.net"}, {"telegram", "12ab"}, {"whatsapp", "abc"}}) {
    // The refusal arrives as a normal result whose status is "error", not as a failed call, so
    // has_value() must be true.
    auto answer = call("tavrel_push_register", {{"platform", platform}, {"chat_id", chat}});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(keys(*answer), (std::vector<std::string>{"status", "error", "platform", "chat_id_hint"}));
    EXPECT_EQ((*answer)["status"], "error");
    // The expected text is taken from the rule functions themselves, so rewording a rule needs no
    // change here. Each pair must be one that validate_chat_id refuses, since error() is read from
    // its result.
    EXPECT_EQ((*answer)["error"], validate_chat_id(platform, chat).error());
    EXPECT_EQ((*answer)["platform"], platform);
    EXPECT_EQ((*answer)["chat_id_hint"], chat_id_hint(platform));
  }
  EXPECT_TRUE(routes().empty());
}

TEST_F(PushTools, StoreRefusalsPassThrough) {
  // The tool does not check the transport itself: "push" reaches the table, whose CHECK constraint
  // refuses it, and the store's error becomes the tool's error.
  const std::string refused =
      value_of("tavrel_push_register", {{"platform", "telegram"}, {"chat_id", "1234567890"}, {"transport", "push"}});
  EXPECT_EQ(refused.rfind("error: database: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("CHECK constraint failed"), std::string::npos) << refused;
  EXPECT_TRUE(routes().empty());

  register_route("telegram", "1");
  // A NULL interval makes the row unreadable as a route, so both tools that list routes must
  // report the database error rather than skip the row.
  sql("UPDATE push_routes SET cron_interval_s = NULL");
  for (const char* tool : {"tavrel_push_status", "tavrel_push_test_ping"}) {
    EXPECT_EQ(value_of(tool).rfind("error: database: ", 0), 0u) << tool << ": " << value_of(tool);
  }
}

TEST_F(PushTools, StatusModeFollowsRoutesAndTheLastPoll) {
  const auto set_poll = [this](const std::string& value) {
    ASSERT_TRUE(metadata_upsert(*core_->db, "last_poll_at", value).has_value());
  };
  // Written out by hand because the hint text differs between the two modes while the rest stays
  // the same.
  const std::string empty = R"({"mode":"not_configured","active_routes":[],"count":0,)" + std::string(kNotConfigured) + "}";
  const std::string polling = R"({"mode":"polling_fallback","active_routes":[],"count":0,)" + std::string(kPolling) + "}";
  EXPECT_EQ(status_without_probe(), empty);
  struct Case {
    std::string last_poll;
    std::string answer;
  };
  // The window is 300 seconds, inclusive: a poll 300 s ago still counts as polling and one 301 s
  // ago does not. A time in the future counts as recent, and text that is not a number counts as
  // no poll.
  const Case cases[] = {
      {std::to_string(kStartS - 120), polling},   {std::to_string(kStartS - 300), polling},
      {std::to_string(kStartS - 301), empty},     {std::to_string(kStartS + 3600), polling},
      {"soon", empty},                            {"", empty},
  };
  for (const auto& c : cases) {
    set_poll(c.last_poll);
    EXPECT_EQ(status_without_probe(), c.answer) << c.last_poll;
  }

  // The recent poll is set on purpose: alone it would give polling_fallback, so the answer shows
  // that a route outranks it. The hint member is then left out.
  set_poll(std::to_string(kStartS - 120));
  register_route("telegram", "1234567890");
  EXPECT_EQ(status_without_probe(),
            R"({"mode":"native_push","active_routes":[{"host":"hermes","platform":"telegram","chat_id_masked":"****7890",)"
            R"("transport":"auto","registered_at":1780000000000,"last_delivered_at":null,"last_error":null,)"
            R"("ipc_connected":false,"whatsapp_window_state":null}],"count":1})");
}

TEST_F(PushTools, StatusShowsTheQueueOfWhatsappRoutesOnlyAndTheHermesProbe) {
  register_route("discord", "123456789012345678");
  clock_.advance(1s);
  register_route("whatsapp", "15551234567");
  sql("INSERT INTO push_queue_whatsapp (chat_id, payload_encrypted, queued_at) VALUES ('15551234567', x'00', 7)");
  // The whatsapp route was registered at 1 s and is read at 3 s. Of the 24-hour window, 86400000
  // ms, 2000 ms are gone, which gives the 86398000 below.
  clock_.advance(2s);

  auto answer = call("tavrel_push_status");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(keys(*answer), (std::vector<std::string>{"mode", "active_routes", "count", "host_adapters"}));
  const auto& listed = (*answer)["active_routes"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["platform"], "whatsapp") << "newest first";
  EXPECT_EQ(listed[0]["whatsapp_window_state"].dump(), R"({"state":"open","expires_in_ms":86398000})");
  // The queue is matched to the route by chat id, and the id is masked here too. The oldest time,
  // 7, is the queued_at inserted above, passed on unchanged.
  EXPECT_EQ(listed[0]["whatsapp_queue"].dump(),
            R"({"chat_id_masked":"****4567","pending_window_queue_depth":1,"oldest_pending_queued_at":7,)"
            R"("queue_ttl_drops_last_24h":0,"queue_cap_drops_last_24h":0})");
  // The queue is appended after the members that every listed route has, so their order is the
  // same with or without it.
  EXPECT_EQ(keys(listed[0]).back(), "whatsapp_queue");
  EXPECT_FALSE(listed[1].contains("whatsapp_queue"));

  const auto& hermes = (*answer)["host_adapters"]["hermes"];
  EXPECT_EQ(keys((*answer)["host_adapters"]), (std::vector<std::string>{"hermes"}));
  EXPECT_EQ(keys(hermes), (std::vector<std::string>{"host_detected", "host_version", "host_release_tag",
                                                    "kanban_supported", "goal_supported", "workflow_mode",
                                                    "workflow_available_but_disabled", "probe_status"}));
  EXPECT_EQ(hermes["host_detected"], false) << "no hermes on the test's PATH";
}

TEST_F(PushTools, EachAutoRegistrationIssuesAFreshRedeemableCode) {
  std::vector<std::string> codes;
  for (int i = 0; i < 2; ++i) {
    auto answer = call("tavrel_push_register_auto");
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(keys(*answer), (std::vector<std::string>{"status", "proof_code", "ttl_seconds", "instructions"}));
    EXPECT_EQ((*answer)["status"], "code_issued");
    EXPECT_EQ((*answer)["ttl_seconds"], 300);
    EXPECT_EQ((*answer)["instructions"],
              "Send this code to the IM chat where you want Tavrel notifications delivered, e.g. '@bot TR-PUSH-XXXXXX'. "
              "The push hook will capture it and confirm setup with '\u2705 Tavrel push is configured'. The code is "
              "consume-once \u2014 if you're not sure where it landed, regenerate.");
    codes.push_back((*answer)["proof_code"].get<std::string>());
    // Six uppercase hexadecimal digits after the prefix; lowercase would fail.
    EXPECT_TRUE(std::regex_match(codes.back(), std::regex("TR-PUSH-[0-9A-F]{6}"))) << codes.back();
  }
  EXPECT_NE(codes[0], codes[1]);
  // Redeeming waits until both codes are issued, which proves that the second does not cancel the
  // first. Redeeming uses a code up, so each is tried once.
  for (const auto& code : codes) EXPECT_EQ(consume_proof_code(code), ProofCodeOutcome::kValid) << code;
}

// Three stages: a follower without routes, routes without a follower, then both. The routes are
// checked first, so the first stage answers no_routes although someone is listening.
TEST_F(PushTools, TestPingReachesAFollowerOnlyWithRoutesAndASubscriber) {
  {
    // The inner scope ends this subscription; were it still alive, the next stage would find a
    // subscriber.
    auto follower = core_->push_bus->subscribe();
    EXPECT_EQ(value_of("tavrel_push_test_ping"),
              R"({"status":"no_routes","hint":"No push routes configured. Use tavrel_push_register first."})");
    EXPECT_FALSE(follower.try_receive().has_value()) << "nothing sent without routes";
  }

  register_route("telegram", "1234567890");
  // Puts the whatsapp route first in the list and moves the ping's time to kStartS + 1.
  clock_.advance(1s);
  register_route("whatsapp", "15551234567", "openclaw");
  // Set on the telegram route alone, so the answer must carry one version and one null.
  sql("UPDATE push_routes SET hermes_version_at_register = '0.11.2' WHERE platform = 'telegram'");
  EXPECT_EQ(value_of("tavrel_push_test_ping"),
            "{\"status\":\"no_subscriber\",\"subscriber_count\":0,\"hint\":\"No push-event-bus subscriber connected "
            "on /v1/push/subscribe. Start the Hermes/OpenClaw hook (e.g. launchctl load "
            "~/Library/LaunchAgents/ai.tavrel.push-ipc.plist) and retry.\",\"routes_registered\":2}");

  auto follower = core_->push_bus->subscribe();
  auto answer = call("tavrel_push_test_ping");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(keys(*answer), (std::vector<std::string>{"status", "subscriber_count", "routes", "count",
                                                     "dispatch_elapsed_us", "hint"}));
  EXPECT_EQ((*answer)["status"], "delivered");
  EXPECT_EQ((*answer)["subscriber_count"], 1);
  EXPECT_EQ((*answer)["routes"].dump(),
            R"([{"platform":"whatsapp","chat_id_masked":"****4567","host":"openclaw","hermes_version_at_register":null},)"
            R"({"platform":"telegram","chat_id_masked":"****7890","host":"hermes","hermes_version_at_register":"0.11.2"}])");
  EXPECT_EQ((*answer)["count"], 2);
  // Elapsed time is measured for real, so no exact value can be expected.
  EXPECT_GE((*answer)["dispatch_elapsed_us"].get<std::int64_t>(), 0);
  EXPECT_EQ((*answer)["hint"],
            "Check your IM client for a 'Tavrel push pipeline liveness check' message. If it does not arrive within a "
            "few seconds, the subscriber is connected to the daemon SSE but hook.py may have failed to reach the IM "
            "bridge \u2014 see ~/.hermes/logs/ or ~/.openclaw/logs/.");

  // Does not wait: the event must already be in the follower's queue when the tool has answered.
  auto received = follower.try_receive();
  // Two layers: whether something was waiting, and whether it is an event rather than an error.
  ASSERT_TRUE(received && received->has_value());
  const auto* message = std::get_if<NewInboxMessage>(&received->value().kind);
  ASSERT_NE(message, nullptr);
  // The clock moved 1 s from its start, so the id ends in 1780000001 and the timestamp is
  // 1780000001000 ms.
  const std::uint64_t seconds = kStartS + 1;
  EXPECT_EQ(message->message_id, "test-ping-" + std::to_string(seconds));
  EXPECT_EQ(received->value().timestamp_ms, static_cast<std::int64_t>(seconds) * 1000);
  EXPECT_EQ(message->contact_id, "tavrel-test-ping");
  EXPECT_EQ(message->contact_alias, "Tavrel Test Ping");
  EXPECT_EQ(message->content_type, "Text");
  EXPECT_EQ(message->milestone, "test_ping");
  // The preview is shortened: 63 characters of the message and then the ellipsis, 64 in all.
  EXPECT_EQ(message->preview_text, "Tavrel push pipeline liveness check \u2014 if you see this in your I\u2026");
}

}  // namespace push_tools_test
}  // namespace tavrel::agent::mcp
