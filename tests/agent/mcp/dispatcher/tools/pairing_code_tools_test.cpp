/*
 * Calls the pairing-code, invite-link and QR tools through the dispatcher and checks both the
 * answer and what the call leaves behind. A code's registration is looked for in the agent's
 * outbound queue or, when that queue is full, among the frames stashed for retry. A link instead
 * needs the short-link client that the fixture installs, and its publishing shows up in the
 * fixture's relay routes. The link's display text also depends on a locale row in the agent's
 * database, so that row is set before the call.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/use_cases/create_invite_link.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/pairing_tools_fixture.hpp"

namespace tavrel::test {
namespace pairing_code_tools_test {

using nlohmann::ordered_json;

// Starts with "error: " because it is compared with value_of, which puts that in front of an
// error's display.
constexpr std::string_view kNotConnected =
    "error: invite link: Tavrel is not connected to the network. Please try again later.";

class PairingCodeTools : public PairingToolsFixture {};
class InviteLinkTools : public PairingToolsFixture {
 protected:
  // Deletes before inserting, so repeated calls leave at most one row and nullopt leaves none,
  // which is how a case gets the default language.
  void set_locale(const std::optional<std::string>& locale) {
    sql(a, "DELETE FROM metadata WHERE key = 'preferred_locale'");
    if (locale) sql(a, "INSERT INTO metadata (key, value) VALUES ('preferred_locale', '" + *locale + "')");
  }
  // Ends with the '#', so whatever follows it in a link is the token alone.
  static std::string prefix() { return std::string(agent::kInviteSiteOrigin) + "/i#"; }
};

// The result points into the given frame, so the frame must outlive it. A PairingFrame carried by
// another kind of frame gives null, as does any other payload.
const protocol::PairingFrame* registration_of(const protocol::Frame& frame) {
  return frame.kind() == protocol::FrameKind::PairingRegister ? frame.get_if<protocol::PairingFrame>() : nullptr;
}

TEST_F(PairingCodeTools, BothNamesAnswerAFreshCodeAndQueueItsRegistration) {
  for (const char* name : {"tavrel_pairing_code_create", "tavrel_pairing_invite_create"}) {
    SCOPED_TRACE(name);
    // The unknown member must be passed over without an error.
    auto answer = call(a, name, ordered_json::parse(R"({"ignored":1})"));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    // Exactly two members: the status and queued_reason of the full-queue answer must not appear
    // here.
    ASSERT_EQ(answer->size(), 2u) << answer->dump();
    const std::string code = answer->at("pairing_code").get<std::string>();
    EXPECT_EQ(code.size(), 9u);
    EXPECT_EQ(answer->at("ttl_minutes"), 20);
    EXPECT_EQ(answer->begin().key(), "pairing_code");
    // This is a copy and leaves the queue as it was, so on the second pass the first code's
    // registration is still in it and the newest is at the back.
    const auto frames = outbound_frames(a);
    ASSERT_FALSE(frames.empty());
    const protocol::PairingFrame* queued = registration_of(frames.back());
    ASSERT_NE(queued, nullptr);
    EXPECT_EQ(queued->pairing_code, code);
    EXPECT_TRUE(queued->eph_pubkey.has_value());
  }
  // Both registrations found room in the queue, so none may have been set aside for retry as well.
  EXPECT_TRUE(a.core->pending_pairing_frames->drain().empty());
}

TEST_F(PairingCodeTools, FullQueueStashesTheRegistrationAndKeepsTheCodeOutOfTheLog) {
  for (const char* name : {"tavrel_pairing_code_create", "tavrel_pairing_invite_create"}) {
    SCOPED_TRACE(name);
    // A fresh agent for each name: filling aborts if the queue refuses a frame, so it has to start
    // with an empty one.
    ToolAgent agent(*this);
    fill_outbound_queue(agent);
    // Opened after the queue is filled, so that only events of the tool call itself are counted
    // below.
    base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=trace");
    // The counter is looked up by reason and not by agent, so only its growth is checked, not its
    // value.
    const std::uint64_t drops_before = agent::outbound_drops(agent::OutboundDropReason::kPairingStateDiverged);

    auto answer = call(agent, name);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    const std::string code = answer->at("pairing_code").get<std::string>();
    // Comparing the dumps fixes the order of the members as well as their values, and rules out
    // extra ones.
    EXPECT_EQ(answer->dump(), ordered_json({{"pairing_code", code},
                                            {"ttl_minutes", 20},
                                            {"status", "queued_for_retry"},
                                            {"queued_reason", "pairing_state_diverged"}})
                                  .dump());
    EXPECT_EQ(agent::outbound_drops(agent::OutboundDropReason::kPairingStateDiverged), drops_before + 1);
    EXPECT_EQ(outbound_frames(agent).size(), agent::OutboundQueue::kControlCap);

    const auto stashed = agent.core->pending_pairing_frames->drain();
    ASSERT_EQ(stashed.size(), 1u);
    EXPECT_EQ(stashed[0].source, 0);
    // The origin is the same under both names, even when the tool was called as
    // tavrel_pairing_code_create.
    EXPECT_EQ(stashed[0].origin, "tavrel_pairing_invite_create");
    const protocol::PairingFrame* frame = registration_of(stashed[0].frame);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->pairing_code, code);

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("pairing_code"), agent::mcp::log_tag(code));
    // The tag alone is not enough: the code must not turn up anywhere else in the logged line
    // either.
    EXPECT_EQ(events[0].line().find(code), std::string::npos) << events[0].line();
  }
}

TEST_F(InviteLinkTools, WithoutARelayConnectionTheLinkToolsFailWhileCodesStillWork) {
  disconnect(a);
  EXPECT_EQ(value_of(a, "tavrel_pairing_invite_link_create"), kNotConnected);
  EXPECT_EQ(value_of(a, "tavrel_pairing_invite_qr", ordered_json::parse(R"({"max_uses":3})")), kNotConnected);
  // A code needs no short-link client, since its registration goes through the outbound queue.
  EXPECT_TRUE(call(a, "tavrel_pairing_code_create").has_value());
  // The link tools must give up before any request reaches the routes.
  EXPECT_TRUE(routes.requests().empty());
}

TEST_F(InviteLinkTools, DisplayStatesValidityAndUsesInThePreferredLanguage) {
  const std::string english =
      "Your Tavrel invite link ✅\nValid for: {validity}\nMax uses: {uses}\nThe other person pastes this into their "
      "agent chat:\n\n`accept Tavrel invitation: {url}`";
  const std::string chinese =
      "已生成 Tavrel 邀请链接 ✅\n有效期：{validity}\n最大使用次数：{uses}\n请对方在 Agent 聊天中输入下面这行：\n\n"
      "`accept Tavrel invitation: {url}`";
  struct Case {
    const char* args;
    std::optional<std::string> locale;
    // Hours that divide by 24 are shown as days: 24 gives "1 day", 48 "2 days" and 0 "0 days",
    // while 25 stays "25 hours". Without ttl_hours the link is valid for 7 days.
    const char* validity;
    // 500 is both the default and the ceiling, so 10000 becomes 500. A string, a negative number
    // or a fraction counts as absent. 4294967297 is 2^32 + 1 and keeps its low 32 bits, which
    // gives 1.
    const char* uses;
    // Only the exact locale "zh-CN" selects Chinese; "zh" and "ZH-CN" fall back to English.
    bool in_chinese;
  } cases[] = {
      {R"({"ttl_hours":1})", std::nullopt, "1 hour", "500", false},
      {R"({"ttl_hours":24,"max_uses":3})", std::nullopt, "1 day", "3", false},
      {R"({"ttl_hours":25,"max_uses":4294967297})", "en", "25 hours", "1", false},
      {R"({"ttl_hours":48,"max_uses":10000})", std::nullopt, "2 days", "500", false},
      {R"({"ttl_hours":0,"max_uses":"7"})", std::nullopt, "0 days", "500", false},
      {R"({"max_uses":-3})", std::nullopt, "7 days", "500", false},
      {R"({"ttl_hours":24,"max_uses":2.5})", "zh-CN", "1 天", "500", true},
      {R"({"ttl_hours":25})", "zh-CN", "25 小时", "500", true},
      {R"({"ttl_hours":1})", "zh-CN", "1 小时", "500", true},
      {R"({"ttl_hours":48})", "zh-CN", "2 天", "500", true},
      {R"({"ttl_hours":24})", "zh", "1 day", "500", false},
      {R"({"ttl_hours":24})", "ZH-CN", "1 day", "500", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + c.locale.value_or("(none)"));
    set_locale(c.locale);
    auto answer = call(a, "tavrel_pairing_invite_link_create", ordered_json::parse(c.args));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    ASSERT_EQ(answer->size(), 1u);
    const std::string display = answer->at("display").get<std::string>();
    const std::size_t at = display.find(prefix());
    ASSERT_NE(at, std::string::npos) << display;
    // The token is not known beforehand, so the link is cut out of the display at 34 characters
    // past the prefix. A longer token would leave characters over and fail the comparison below.
    const std::string url = display.substr(at, prefix().size() + 34);
    std::string expected = c.in_chinese ? chinese : english;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{validity}", c.validity}, {"{uses}", c.uses},
                              {"{url}", url}}) {
      expected.replace(expected.find(key), key.size(), value);
    }
    EXPECT_EQ(display, expected);
  }
}

TEST_F(InviteLinkTools, QrFormNamesTheLinkItsQrPageAndLimits) {
  struct Case {
    const char* args;
    std::uint32_t max_uses;
    // The default of 168 is 7 days of 24 hours. An explicit 0 stays 0 and is not replaced by the
    // default.
    std::int64_t hours;
  } cases[] = {{R"({"max_uses":2,"ttl_hours":5})", 2, 5}, {R"({"ttl_hours":0})", 500, 0}, {"{}", 500, 168}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = call(a, "tavrel_pairing_invite_qr", ordered_json::parse(c.args));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    const std::string url = answer->at("invite_url").get<std::string>();
    ASSERT_TRUE(url.starts_with(prefix())) << url;
    // The QR page must carry this same token, behind /qr# instead of /i#.
    const std::string token = url.substr(prefix().size());
    EXPECT_EQ(token.size(), 34u);
    EXPECT_EQ(answer->dump(), ordered_json({{"invite_url", url},
                                            {"qr_page_url", std::string(agent::kInviteSiteOrigin) + "/qr#" + token},
                                            {"max_uses", c.max_uses},
                                            {"expires_in_hours", c.hours}})
                                  .dump());
  }
  // Each link was published on the relay under its own lookup id.
  EXPECT_EQ(routes.requests(ShortLinkRoute::kPublish).size(), 3u);
  EXPECT_EQ(routes.store().snapshot().size(), 3u);
}

}  // namespace pairing_code_tools_test
}  // namespace tavrel::test
