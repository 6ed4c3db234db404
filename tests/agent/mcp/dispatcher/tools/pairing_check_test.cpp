/*
 * Tests what the inviting agent A does after an invite is out: the check tool, which lists links
 * and completes waiting answers, and the revoke tool, which closes a link and deletes its copy on
 * the relay. Answers come from B's real accept call, are taken from B's queue and put into A's
 * list of set-aside results, where the next check picks them up. A check completes an answer,
 * drops it for good or keeps it for a later try, and the tests tell these apart by the pending
 * count and the log. Rows are changed through SQL to reach states the tools would not produce at
 * once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/tools/pairing_tools.hpp"
#include "agent/use_cases/create_invite_link.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/pairing_tools_fixture.hpp"

namespace tavrel::test {
namespace pairing_check_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Holds the helpers that both suites share: making invites on A, producing B's answers, and
// reading or filling A's set-aside list under its lock.
class PairingCheckBase : public PairingToolsFixture {
 protected:
  // The default of five uses leaves the link active after one completion; a test that wants it
  // exhausted asks for a single use.
  agent::CreatedInvite invite_from_a(std::uint32_t max_uses = 5) {
    auto created = block_on(runtime, a.core->create_invite_link->create_invite_link(max_uses, std::nullopt));
    if (!created) {
      ADD_FAILURE() << created.error().display();
      std::abort();
    }
    return std::move(*created);
  }
  // B accepts the link; its reply as A's relay client would set it aside.
  protocol::PairingFrame answer_of_b(const agent::CreatedInvite& invite) {
    // The answer is taken from B's own outbound queue, so it carries real keys and signatures that
    // a test can then spoil one at a time.
    auto accepted = call(b, "tavrel_pairing_accept", {{"input", invite.url}});
    EXPECT_TRUE(accepted && accepted->at("status") == "paired");
    auto drain = [](agent::AgentCore& core) -> boost::asio::awaitable<std::vector<protocol::Frame>> {
      auto queue = co_await core.outbound_queue->lock();
      co_return queue->drain();
    };
    std::vector<protocol::Frame> frames = runtime.block_on(drain(*b.core));
    // Any other count would mean frames left from earlier steps, and the wrong one could be taken
    // for the answer.
    if (frames.size() != 1) std::abort();
    // Passing through the wire form gives A what a relay would deliver, not B's in-memory frame.
    return pairing_result_through_wire(frames[0]);
  }
  // Appends and does not replace, so answers kept from an earlier check stay ahead of the new
  // ones.
  void put(ToolAgent& agent, std::vector<protocol::PairingFrame> results) {
    auto append = [](agent::AgentCore& core, std::vector<protocol::PairingFrame> more) -> boost::asio::awaitable<void> {
      auto held = co_await core.pairing_results->lock();
      held->insert(held->end(), more.begin(), more.end());
    };
    runtime.block_on(append(*agent.core, std::move(results)));
  }
  // Copies the list under its lock, so looking at it takes nothing away from the next check.
  std::vector<protocol::PairingFrame> waiting(ToolAgent& agent) {
    auto copy = [](agent::AgentCore& core) -> boost::asio::awaitable<std::vector<protocol::PairingFrame>> {
      auto held = co_await core.pairing_results->lock();
      co_return *held;
    };
    return runtime.block_on(copy(*agent.core));
  }
  // Needs a link that exists and has a lookup id, as both are dereferenced unchecked. The hex form
  // is the one used in the relay's request path.
  std::string lookup_hex(const std::string& link_id) {
    auto row = block_on(runtime, a.core->invite_link->get_link(link_id)).value();
    return base::hex_encode(*row->lookup_id);
  }
};

class PairingCheck : public PairingCheckBase {};
class InviteRevoke : public PairingCheckBase {};

TEST_F(PairingCheck, ListsActiveLinksAndCompletesAWaitingAnswer) {
  const agent::CreatedInvite soon = invite_from_a();
  // The expiry is set to one hour after creation, and the clock is then moved by exactly 3600 s.
  // The link is thus checked at the very second of its expiry, which already counts as expired.
  sql(a, "UPDATE invite_links SET expires_at = created_at + 3600 WHERE link_id = '" + soon.row.link_id + "'");
  const agent::CreatedInvite timeless = invite_from_a();
  // An expiry of 0 means the link has no end, not that it ended long ago.
  sql(a, "UPDATE invite_links SET expires_at = 0 WHERE link_id = '" + timeless.row.link_id + "'");
  clock.advance(3600s);

  auto empty = call(a, "tavrel_pairing_check");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  const std::int64_t due = soon.row.created_at + 3600;
  ordered_json links = ordered_json::array();
  // The state shown is worked out from the clock at the time of the check, while the stored state
  // remains "active" for both links.
  for (const auto& [id, state, expires, expired] :
       {std::tuple<std::string, std::string, std::int64_t, bool>{timeless.row.link_id, "active", 0, false},
        {soon.row.link_id, "expired", due, true}}) {
    links.push_back({{"link_id", id},
                     {"state", state},
                     {"stored_state", "active"},
                     {"use_count", 0},
                     {"max_uses", 5},
                     {"expires_at_unix", expires},
                     {"expired", expired}});
  }
  // The order of the links is not part of what is tested, so both lists are sorted by id before
  // they are compared.
  const auto by_id = [](const ordered_json& l, const ordered_json& r) { return l["link_id"] < r["link_id"]; };
  ordered_json shown = empty->at("active_links");
  std::sort(shown.begin(), shown.end(), by_id);
  std::sort(links.begin(), links.end(), by_id);
  EXPECT_EQ(shown.dump(), links.dump());
  EXPECT_EQ(empty->begin().key(), "active_links");
  empty->erase("active_links");
  // With nothing completed the answer has no hint; it appears below, once a pairing is done.
  EXPECT_EQ(empty->dump(), R"({"completed_pairings":[],"pending_results":0})");

  const agent::CreatedInvite fresh = invite_from_a();
  put(a, {answer_of_b(fresh)});
  auto done = call(a, "tavrel_pairing_check");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  auto contacts = block_on(runtime, a.core->contacts->list_contacts()).value();
  ASSERT_EQ(contacts.size(), 1u);
  // The completed entry names the link's token, which tells the caller which invite was answered.
  EXPECT_EQ(done->at("completed_pairings").dump(),
            ordered_json::array({{{"contact_id", contacts[0].contact_id}, {"token", fresh.row.token}}}).dump());
  EXPECT_EQ(done->at("pending_results"), 0);
  EXPECT_EQ(done->at("hint"), agent::mcp::kPairingCompleteHint);
  expect_messages_open(a, b);
}

// An answer that is malformed, forged or meant for a closed link can never succeed and is dropped.
// One that failed only because A's database refused a write is kept, as the same answer may
// succeed later.
TEST_F(PairingCheck, DropsWhatCanNeverCompleteAndKeepsWhatFailedLocally) {
  struct Case {
    const char* name;
    // Runs between B's answer and A's check, and spoils either the frame or the state of A that
    // the frame depends on.
    std::function<void(protocol::PairingFrame&, const agent::CreatedInvite&)> change;
    bool kept;
  } cases[] = {
      {"no ephemeral key", [](protocol::PairingFrame& r, const auto&) { r.eph_pubkey.reset(); }, false},
      {"no public key", [](protocol::PairingFrame& r, const auto&) { r.pubkey.reset(); }, false},
      {"another code", [](protocol::PairingFrame& r, const auto&) { r.pairing_code = "elsewhere"; }, false},
      {"revoked link",
       [this](protocol::PairingFrame&, const agent::CreatedInvite& i) {
         EXPECT_TRUE(call(a, "tavrel_pairing_revoke", {{"link_id", i.row.link_id}}));
       },
       false},
      {"no timestamp", [](protocol::PairingFrame& r, const auto&) { r.timestamp.reset(); }, false},
      {"forged binding", [](protocol::PairingFrame& r, const auto&) { (*r.eph_signature)[0] ^= 1; }, false},
      {"link past its expiry",
       [this](protocol::PairingFrame&, const agent::CreatedInvite& i) {
         // An expiry before the link's creation is past whatever the clock says, so the clock need
         // not move and the other cases are not affected.
         sql(a, "UPDATE invite_links SET expires_at = created_at - 1 WHERE link_id = '" + i.row.link_id + "'");
       },
       false},
      {"database refuses the key",
       [this](protocol::PairingFrame&, const auto&) {
         // The trigger makes the insert of a pairing key fail. It stays in place until it is
         // dropped after the loop, so this case has to be the last.
         sql(a, "CREATE TRIGGER refuse_keys BEFORE INSERT ON pairing_keys BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own invite, since one of them revokes its link and another makes it
    // expire.
    const agent::CreatedInvite invite = invite_from_a();
    protocol::PairingFrame result = answer_of_b(invite);
    c.change(result, invite);
    put(a, {result});
    base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=info");
    auto answer = call(a, "tavrel_pairing_check");
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->at("completed_pairings").size(), 0u);
    EXPECT_EQ(answer->at("pending_results"), c.kept ? 1 : 0);
    const auto dropped = capture.events_with_message("pairing result dropped");
    // Each dropped answer is logged once, and a kept one is not reported as dropped.
    ASSERT_EQ(dropped.size(), c.kept ? 0u : 1u);
    if (!c.kept) {
      // The log carries a tag made from the code, so a drop can be matched to its answer without
      // the code being written out.
      EXPECT_EQ(dropped[0].field("code"), agent::mcp::log_tag(result.pairing_code));
    }
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.line().find(invite.row.token), std::string::npos) << event.line();
    }
  }
  // The kept answer completes once the database takes it.
  sql(a, "DROP TRIGGER refuse_keys");
  auto later = call(a, "tavrel_pairing_check");
  ASSERT_TRUE(later.has_value()) << later.error().display();
  EXPECT_EQ(later->at("completed_pairings").size(), 1u);
  EXPECT_EQ(later->at("pending_results"), 0);
}

TEST_F(PairingCheck, KeepsAtMostTheNewestSixtyFourFailedAnswers) {
  // 500 uses leave room for all 70 answers, so the limit on uses cannot be what turns one away.
  const agent::CreatedInvite invite = invite_from_a(500);
  const protocol::PairingFrame answer = answer_of_b(invite);
  std::vector<protocol::PairingFrame> results(70, answer);
  // The copies are otherwise alike, and a number in this field shows which of them survive and in
  // what order.
  for (std::size_t i = 0; i < results.size(); ++i) results[i].device_chain_id = std::to_string(i);
  put(a, results);
  sql(a, "CREATE TRIGGER refuse_keys BEFORE INSERT ON pairing_keys BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto checked = call(a, "tavrel_pairing_check");
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  EXPECT_EQ(checked->at("pending_results"), 64);
  const auto kept = waiting(a);
  ASSERT_EQ(kept.size(), 64u);
  // 70 failed answers less the 64 kept means the six oldest, 0 to 5, are gone. The first one kept
  // is therefore "6" and the last "69", still in their order of arrival.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].device_chain_id, std::to_string(i + 6));
  // A completion that failed must not use up the invite, however many answers were tried.
  EXPECT_EQ(block_on(runtime, a.core->invite_link->get_link(invite.row.link_id)).value()->use_count, 0u);
}

TEST_F(PairingCheck, TheRelayClientAppendsWhileACompletionWaitsOnTheRelay) {
  // One use: completing exhausts the link, and the completion deletes its relay copy.
  const agent::CreatedInvite invite = invite_from_a(1);
  put(a, {answer_of_b(invite)});
  // The late answer to the delete request holds the completion open long enough for the test to
  // act in the middle of it.
  routes.script(ShortLinkRoute::kDelete, ScriptedAnswer{200, "", 3000ms});
  auto checking = start(a, "tavrel_pairing_check");
  // Once the delete request has arrived, the check is known to be inside the completion and
  // waiting on the relay.
  ASSERT_TRUE(relay.wait_until([&] { return routes.requests(ShortLinkRoute::kDelete).size() == 1; }));
  ASSERT_FALSE(ended(checking));

  protocol::PairingFrame meanwhile;
  meanwhile.pairing_code = "appended meanwhile";
  {
    // Trying the lock without waiting fails at once if the check holds it. The block ends the hold
    // right after the append, so the check can take the list again to finish.
    auto held = a.core->pairing_results->try_lock();
    ASSERT_TRUE(held.has_value()) << "the set-aside list is locked across the completion";
    (*held)->push_back(meanwhile);
  }
  auto answer = finish(checking);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->at("completed_pairings").size(), 1u);
  // The frame added meanwhile is neither tried in this check nor overwritten when the check ends;
  // it waits for the next one.
  EXPECT_EQ(answer->at("pending_results"), 1);
  EXPECT_EQ(waiting(a), std::vector<protocol::PairingFrame>{meanwhile});
}

TEST_F(InviteRevoke, RevokingDeletesThePublishedCopyEachTime) {
  const agent::CreatedInvite invite = invite_from_a();
  const std::string target = "/api/v1/invite/" + lookup_hex(invite.row.link_id);
  // Revoking a link that is already revoked succeeds again and sends another delete, so a clean-up
  // that failed on the relay can be repeated.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(value_of(a, "tavrel_pairing_revoke", {{"link_id", invite.row.link_id}}), R"({"status":"revoked"})");
  }
  const auto deletes = routes.requests(ShortLinkRoute::kDelete);
  ASSERT_EQ(deletes.size(), 2u);
  for (const auto& request : deletes) {
    EXPECT_EQ(request.target, target);
    // The delete request names A's mailbox, the owner of the link.
    EXPECT_EQ(request.header("x-tavrel-mailbox-id"), base::hex_encode(a.mailbox)) << request.target;
  }
  EXPECT_EQ(block_on(runtime, a.core->invite_link->get_link(invite.row.link_id)).value()->state,
            agent::InviteLinkState::Revoked);

  EXPECT_EQ(value_of(a, "tavrel_pairing_revoke", {{"link_id", "no-such-link"}}), "error: not found: link not found");
  const agent::CreatedInvite old = invite_from_a();
  // A link whose stored state is already "expired" is refused, unlike one that is already revoked.
  sql(a, "UPDATE invite_links SET state = 'expired' WHERE link_id = '" + old.row.link_id + "'");
  EXPECT_EQ(value_of(a, "tavrel_pairing_revoke", {{"link_id", old.row.link_id}}),
            "error: invite link: cannot revoke link in state expired");
}

// The local revocation comes first and stands whatever the relay does. The cases differ in the
// answer given, in whether a delete is sent at all, and in what is logged.
TEST_F(InviteRevoke, ARelayThatCannotDeleteNeverUndoesTheRevocation) {
  struct Case {
    const char* name;
    std::optional<ScriptedAnswer> relay;
    const char* stored_change;  // SQL on the link's row, "{}" standing for its id
    bool partial;
    std::size_t deletes;
    // Null means that nothing may be logged at warning level.
    const char* warning;
  } cases[] = {
      {"relay lost its local copy",
       ScriptedAnswer{503, R"({"code":"invite_delete_local_failed","lookup_id":"0a0b0c0d0e0f1011"})"}, nullptr, true,
       1, nullptr},
      {"relay unavailable", ScriptedAnswer{503, "busy"}, nullptr, false, 1,
       "relay delete failed on revoke (best-effort); link is revoked locally"},
      {"never published", std::nullopt, "UPDATE invite_links SET publish_state = 'unpublished' WHERE link_id = '{}'",
       false, 0, nullptr},
      {"lookup id of 7 bytes", std::nullopt,
       "UPDATE invite_links SET lookup_id = x'01020304050607' WHERE link_id = '{}'", false, 0,
       "stored lookup id has wrong length; relay copy not deleted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const agent::CreatedInvite invite = invite_from_a();
    // Changes the row after publishing. An unpublished link needs no delete and gives no warning,
    // while a lookup id of 7 bytes cannot be used to ask for one and is logged.
    if (c.stored_change != nullptr) {
      std::string statement = c.stored_change;
      statement.replace(statement.find("{}"), 2, invite.row.link_id);
      sql(a, statement);
    }
    if (c.relay) routes.script(ShortLinkRoute::kDelete, *c.relay);
    // Requests add up over the cases, so only the difference belongs to this one.
    const std::size_t deletes_before = routes.requests(ShortLinkRoute::kDelete).size();
    base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=warn");

    auto answer = call(a, "tavrel_pairing_revoke", {{"link_id", invite.row.link_id}});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    // Only the relay's own report of a failed local delete gives a partial result. The lookup id
    // in the hint is the one from that report, and the hint tells the user to revoke again later.
    if (c.partial) {
      EXPECT_EQ(answer->dump(), ordered_json({{"status", "revoked_partial"},
                                              {"hint", "本地已撤销；此次连接没能完全清理远端缓存。请稍后再试 `撤销邀请链接 " +
                                                           invite.row.link_id +
                                                           "` 完成远端清理 (lookup=0a0b0c0d0e0f1011)。"}})
                                    .dump());
    } else {
      EXPECT_EQ(answer->dump(), R"({"status":"revoked"})");
    }
    EXPECT_EQ(routes.requests(ShortLinkRoute::kDelete).size() - deletes_before, c.deletes);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.warning != nullptr ? 1u : 0u);
    if (c.warning != nullptr) {
      EXPECT_EQ(events[0].message, c.warning);
      EXPECT_EQ(events[0].field("link_id"), invite.row.link_id);
    }
    // Holds for each case, including those where the relay failed or was never asked.
    EXPECT_EQ(block_on(runtime, a.core->invite_link->get_link(invite.row.link_id)).value()->state,
              agent::InviteLinkState::Revoked);
  }
}

}  // namespace pairing_check_test
}  // namespace tavrel::test
