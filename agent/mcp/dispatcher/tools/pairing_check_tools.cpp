/*
 * Answers the inviter's two tools for links already handed out. A check lists the active links,
 * empties the shared list of relay results, matches each result to a link by token and completes
 * it, then puts the retryable failures back and reports how many results wait. A revocation ends
 * the link in the local store first and only then tries the relay copy of a published link.
 * Trouble with the relay never turns a local revocation into an error; at most the status becomes
 * revoked_partial.
 */
#include "agent/mcp/dispatcher/tools/pairing_check_tools.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/pairing_tools.hpp"
#include "base/hex.hpp"
#include "base/runtime/async_mutex.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// One mutex for the whole process, built on the first call, so checks from different contexts also
// wait for each other. Without it a second check could find the list emptied by the first and
// report nothing pending while completions are still running.
base::AsyncMutex& pairing_check_mutex() {
  static base::AsyncMutex mutex;
  return mutex;
}

// An expiry of 0 or below is never shown as expired, and the boundary second counts as expired:
// with expires_at 1000, now 999 is still valid and now 1000 is not.
bool shown_expired(const InviteLinkRow& row, std::int64_t now) { return row.expires_at >= 1 && now >= row.expires_at; }

ordered_json active_link_entry(const InviteLinkRow& row, std::int64_t now) {
  const bool expired = shown_expired(row, now);
  ordered_json entry;
  entry["link_id"] = row.link_id;
  // The clock overrides the stored state here, because a row can pass its expiry while its stored
  // state still says otherwise; stored_state below keeps the unmodified value.
  entry["state"] = expired ? std::string_view("expired") : invite_link_state_text(row.state);
  entry["stored_state"] = invite_link_state_text(row.state);
  entry["use_count"] = row.use_count;
  entry["max_uses"] = row.max_uses;
  entry["expires_at_unix"] = row.expires_at;
  entry["expired"] = expired;
  return entry;
}

// A completion that failed this way fails the same way next time: the answer is malformed or
// forged, its link cannot take it, or it is too old.
bool completion_is_final(const AgentError& error) {
  // Kinds not listed count as retryable, so a newly added error kind keeps its result for the next
  // check until it is named here.
  switch (error.kind()) {
    case AgentErrorKind::kInviteLink:
    case AgentErrorKind::kNotFound:
    case AgentErrorKind::kSignatureVerification:
    case AgentErrorKind::kExpired:
      return true;
    default:
      return false;
  }
}

// Matches on the link token, which a result carries in its pairing_code field. The pointer refers
// into `links`, so that vector must stay unchanged while the pointer is in use; null means no
// active link has this token.
const InviteLinkRow* link_answered(const std::vector<InviteLinkRow>& links, const protocol::PairingFrame& result) {
  const auto found = std::find_if(links.begin(), links.end(),
                                  [&](const InviteLinkRow& row) { return row.token == result.pairing_code; });
  return found == links.end() ? nullptr : &*found;
}

struct CheckOutcome {
  ordered_json completed = ordered_json::array();
  std::vector<protocol::PairingFrame> kept;
};

boost::asio::awaitable<CheckOutcome> complete_results(AgentCore& core, const std::vector<InviteLinkRow>& links,
                                                      std::vector<protocol::PairingFrame> results) {
  CheckOutcome outcome;
  for (protocol::PairingFrame& result : results) {
    // A result lacking either public key is treated like one without a link. Both are dropped for
    // good, since the caller has already taken them out of the shared list.
    const InviteLinkRow* link = result.pubkey && result.eph_pubkey ? link_answered(links, result) : nullptr;
    if (link == nullptr) {
      trace_pairing_result_dropped(result.pairing_code);
      continue;
    }
    std::string token = result.pairing_code;
    auto contact = co_await core.complete_invite_pairing->complete_invite_pairing(link->link_id, result);
    if (contact) {
      outcome.completed.push_back(ordered_json{{"contact_id", std::move(*contact)}, {"token", std::move(token)}});
      continue;
    }
    trace_invite_completion_failed(contact.error().display(), token);
    if (completion_is_final(contact.error())) {
      trace_pairing_result_dropped(token);
    } else {
      outcome.kept.push_back(std::move(result));
    }
  }
  // Results are kept in arrival order, so the oldest stand at the front: with 70 kept and a cap of
  // 64, the first 6 are traced and erased. The cap does not count results that arrive during the
  // check.
  if (outcome.kept.size() > kKeptPairingResults) {
    const auto surplus = static_cast<std::ptrdiff_t>(outcome.kept.size() - kKeptPairingResults);
    for (auto it = outcome.kept.begin(); it != outcome.kept.begin() + surplus; ++it) {
      trace_pairing_result_dropped(it->pairing_code);
    }
    outcome.kept.erase(outcome.kept.begin(), outcome.kept.begin() + surplus);
  }
  co_return outcome;
}

Answer pairing_check(ToolContext& context, const ordered_json&) {
  AgentCore& core = *context.core;
  // The guard lives until the coroutine ends, across every await below, so taking the results,
  // completing them and putting them back form one unit.
  auto serialised = co_await pairing_check_mutex().lock();
  const auto now = static_cast<std::int64_t>(context.clock->unix_seconds_now());
  // Read before the results are taken out: if this fails, the tool returns with the shared list
  // untouched and no result is lost.
  auto links = co_await core.invite_link->list_active();
  if (!links) co_return fail(std::move(links).error());
  ordered_json active = ordered_json::array();
  // Built before the completions run, so the use counts and states in the answer are those from
  // before this check.
  for (const InviteLinkRow& row : *links) active.push_back(active_link_entry(row, now));

  std::vector<protocol::PairingFrame> taken;
  {
    auto held = co_await core.pairing_results->lock();
    taken = std::exchange(*held, {});
  }
  CheckOutcome outcome = co_await complete_results(core, *links, std::move(taken));
  std::size_t pending = 0;
  {
    auto held = co_await core.pairing_results->lock();
    // The count is read under the same lock as the insertion and includes newcomers: 2 kept
    // results and 3 that arrived meanwhile give 5 pending.
    held->insert(held->begin(), std::make_move_iterator(outcome.kept.begin()),
                 std::make_move_iterator(outcome.kept.end()));
    pending = held->size();
  }

  ordered_json answer;
  answer["active_links"] = std::move(active);
  // Has to be read before the next line moves the array away; afterwards it would look empty and
  // the hint would be left out.
  const bool any_completed = !outcome.completed.empty();
  answer["completed_pairings"] = std::move(outcome.completed);
  answer["pending_results"] = pending;
  if (any_completed) answer["hint"] = kPairingCompleteHint;
  co_return answer;
}

// The relay copy of a published link, deleted best effort. Returns the lookup id the relay named
// when it could not remove its own copy.
boost::asio::awaitable<std::optional<std::string>> delete_relay_copy(AgentCore& core, const InviteLinkRow& link) {
  // No publisher, no identity or an undecodable mailbox id means no deletion is attempted. That
  // gives the same empty result as a successful deletion, so a plain "revoked" vouches only for
  // the local revocation.
  std::shared_ptr<ShortLinkPublisher> publisher = co_await core.create_invite_link->short_link_publisher();
  if (!publisher) co_return std::nullopt;
  auto identity = co_await core.identity->get_identity();
  if (!identity) co_return std::nullopt;
  auto mailbox = base::hex_decode_array<32>(identity->mailbox_id);
  if (!mailbox) co_return std::nullopt;
  // Another length cannot name the relay's copy; sending some other id would delete a stranger's.
  if (link.lookup_id->size() != LookupId{}.size()) {
    trace_revoke_lookup_id_wrong_length(link.link_id, link.lookup_id->size());
    co_return std::nullopt;
  }
  LookupId lookup_id{};
  std::copy(link.lookup_id->begin(), link.lookup_id->end(), lookup_id.begin());
  auto removed = co_await publisher->remove(lookup_id, *mailbox);
  if (removed) co_return std::nullopt;
  // Only this kind reaches the user as a partial revocation, its detail being the lookup id; other
  // relay errors are just traced.
  if (removed.error().kind() == AgentErrorKind::kInviteDeleteLocalFailed) co_return removed.error().detail();
  trace_revoke_relay_delete_failed(removed.error().display(), link.link_id);
  co_return std::nullopt;
}

Answer pairing_revoke(ToolContext& context, const ordered_json& args) {
  auto link_id = require_text(args, "tavrel_pairing_revoke", "link_id");
  if (!link_id) co_return fail(std::move(link_id).error());
  AgentCore& core = *context.core;
  // Fetched before the revocation, so the publish state and lookup id used below are the earlier
  // ones. An absent row is not an error at this point; revoke_link decides what an unknown id
  // means.
  auto link = co_await core.invite_link->get_link(*link_id);
  if (!link) co_return fail(std::move(link).error());
  // An already revoked link is revoked again, which retries the relay deletion below.
  if (auto revoked = co_await core.invite_link->revoke_link(*link_id); !revoked) co_return fail(std::move(revoked).error());

  std::optional<std::string> partial;
  const std::optional<InviteLinkRow>& row = *link;
  // delete_relay_copy dereferences lookup_id without a test of its own and relies on this
  // condition.
  if (row && row->publish_state == "published" && row->lookup_id) partial = co_await delete_relay_copy(core, *row);
  if (!partial) co_return ordered_json{{"status", "revoked"}};
  ordered_json answer;
  answer["status"] = "revoked_partial";
  answer["hint"] = "本地已撤销；此次连接没能完全清理远端缓存。请稍后再试 `撤销邀请链接 " + *link_id +
                   "` 完成远端清理 (lookup=" + *partial + ")。";
  co_return answer;
}

}  // namespace

void register_pairing_check_tools(ToolRegistry& registry) {
  registry.add("tavrel_pairing_check", pairing_check);
  registry.add("tavrel_pairing_revoke", pairing_revoke);
}

}  // namespace tavrel::agent::mcp
