/*
 * Keeps skill subscriptions in the local database and tells the contact about each request or
 * answer. A request inserts a row and then sends a message; approve, decline and revoke share one
 * path that reads the row, changes its state and then sends to the contact named in it. Since the
 * database write comes first, a message goes out only for a change the store accepted. The
 * remaining tools just read the same rows and send nothing.
 */
#include "agent/mcp/dispatcher/tools/skill_subscribe_tools.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/skills/subscriptions.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;
using skills::SkillSubscriptionRow;
using skills::SubscriptionState;

constexpr std::uint64_t kMaxFrameBytes = 524'288;
constexpr std::int64_t kDefaultPendingLimit = 50;
constexpr std::int64_t kMaxPendingLimit = 500;
// The numbers 50 and 500 are typed into this text and do not follow kDefaultPendingLimit and
// kMaxPendingLimit, so change them together.
constexpr std::string_view kFullNote =
    "detail:\"full\" enumerates the first `limit` pending rows (default 50, max 500). For per-contact views use "
    "tavrel_skill_subscribe_list.";
constexpr std::string_view kSummaryNote =
    "Call with detail:\"full\" to enumerate individual pending subscription rows (subscription_id + contact_id + "
    "skill_name + timestamps).";

ordered_json error_answer(std::string_view status, const skills::SubscriptionError& error) {
  ordered_json answer = status_answer(status);
  answer["error"] = error.display();
  return answer;
}

// Sixteen random bytes become 32 hex digits, so an id is 36 characters long with its "sub-"
// prefix.
std::string new_subscription_id() {
  std::array<std::uint8_t, 16> bytes{};
  base::random_bytes(bytes);
  return "sub-" + base::hex_encode(bytes);
}

// The store's blocking calls, run on the blocking pool.
template <class F>
auto on_pool(F& f) {
  // The parameter is a non-const lvalue reference, so a lambda written directly in the call does
  // not compile. Callers name it first, which keeps it and its captures alive in their frame while
  // the pool runs it.
  return sql::blocking(f);
}

struct Sent {
  std::optional<std::string> message_id;  // none: the frame was too large
};

// A failed send gives an error, a sent message gives its id in hex, and any other outcome gives a
// Sent without an id, which callers report as frame_too_large. The strict dump throws on text that
// is not UTF-8, so callers must pass the body through encodable first.
boost::asio::awaitable<Result<Sent>> send_body(ToolContext& context, const std::string& contact_id,
                                               const ordered_json& body, protocol::ContentType type) {
  const std::string text = body.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  auto outcome = co_await send_typed_message(*context.core, contact_id, std::vector<std::uint8_t>(text.begin(), text.end()),
                                             type, kMaxFrameBytes);
  if (!outcome) co_return fail(std::move(outcome).error());
  if (const auto* sent = std::get_if<typed_send::Sent>(&*outcome)) {
    co_return Sent{base::hex_encode(sent->envelope.message_id)};
  }
  co_return Sent{};
}

// The body as compact JSON text; a text that is not UTF-8 cannot be encoded.
Result<void> encodable(const ordered_json& body) {
  // The dump is made only to see whether it throws, and its text is dropped. Its arguments have to
  // match those in send_body, or a body could pass here and still throw there.
  try {
    (void)body.dump(-1, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return fail(AgentError(AgentErrorKind::kMessaging, std::string("payload encode: ") + e.what()));
  }
  return {};
}

// An unknown contact is answered before the insert, so it leaves no row behind. The new id goes
// into both the row and the message, which lets a later response name the same subscription.
Answer subscribe_request(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_skill_subscribe_request";
  auto contact_id = require_text(args, kTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  auto skill_name = require_text(args, kTool, "skill_name");
  if (!skill_name) co_return fail(std::move(skill_name).error());
  const std::string subscription_id = new_subscription_id();
  auto contact = co_await context.core->contacts->get_contact(*contact_id);
  if (!contact) co_return fail(std::move(contact).error());
  if (!*contact) {
    ordered_json answer = status_answer("contact_not_found");
    answer["contact_id"] = *contact_id;
    co_return answer;
  }
  Database& db = *context.core->db;
  const base::Clock& clock = *context.core->clock;
  const std::vector<std::uint8_t> kol = (*contact)->pubkey;
  auto insert = [&] { return skills::insert_skill_subscription(db, subscription_id, *contact_id, kol, *skill_name, clock); };
  auto row = co_await on_pool(insert);
  if (!row) co_return error_answer("error", row.error());

  ordered_json body = ordered_json::object();
  body["subscription_id"] = subscription_id;
  body["skill_name"] = *skill_name;
  if (auto ok = encodable(body); !ok) co_return fail(std::move(ok).error());
  auto sent = co_await send_body(context, *contact_id, body, protocol::ContentKind::SkillSubscribeRequest);
  if (!sent) co_return fail(std::move(sent).error());
  // The row is already stored at this point, so the answer still gives the subscription_id under
  // which it can be looked up.
  if (!sent->message_id) {
    ordered_json answer = status_answer("frame_too_large");
    answer["subscription_id"] = subscription_id;
    co_return answer;
  }
  ordered_json answer = status_answer("requested");
  answer["subscription_id"] = subscription_id;
  answer["contact_id"] = *contact_id;
  answer["skill_name"] = *skill_name;
  answer["message_id"] = *sent->message_id;
  co_return answer;
}

// A negative limit counts as not given, and a large one is cut: -1 gives 50, 0 stays 0, 900 gives
// 500. The sign is tested before the cast, so a negative value cannot turn into a huge size_t.
std::size_t pending_limit(const ordered_json& args) {
  const auto given = arg_i64(args, "limit");
  const std::int64_t limit = given && *given >= 0 ? *given : kDefaultPendingLimit;
  return static_cast<std::size_t>(std::min(limit, kMaxPendingLimit));
}

Answer subscribe_pending(ToolContext& context, const ordered_json& args) {
  Database& db = *context.core->db;
  auto count = [&db] { return skills::count_skill_subscriptions_by_state(db); };
  auto counts = co_await on_pool(count);
  // A state missing from the map counts as 0. When the count query itself fails, all four numbers
  // are 0 and the status is still ok.
  auto count_of = [&counts](const char* state) -> std::int64_t {
    if (!counts) return 0;
    const auto found = counts->find(state);
    return found == counts->end() ? 0 : found->second;
  };
  // Only the exact text "full" asks for the rows; an absent detail or "Full" gives the summary
  // alone.
  const bool full = arg_text(args, "detail") == std::optional<std::string>("full");
  const std::size_t limit = pending_limit(args);
  ordered_json answer = status_answer("ok");
  // Each inner pair starts with a string, so nlohmann builds a JSON object from this list and not
  // an array. Rows in the state "requested" are what the tool calls pending.
  answer["summary"] = {{"pending_count", count_of("requested")},
                       {"active_count", count_of("active")},
                       {"declined_count", count_of("declined")},
                       {"revoked_count", count_of("revoked")}};
  if (!full) {
    answer["note"] = kSummaryNote;
    co_return answer;
  }
  auto list = [&db, limit] { return skills::list_pending_skill_subscriptions(db, static_cast<std::int64_t>(limit)); };
  auto rows = co_await on_pool(list);
  ordered_json pending = ordered_json::array();
  if (rows) {
    for (const auto& row : *rows) {
      pending.push_back({{"subscription_id", row.subscription_id},
                         {"contact_id", row.contact_id},
                         {"skill_name", row.skill_name},
                         {"state", skills::subscription_state_text(row.state)},
                         {"created_at", row.created_at},
                         {"updated_at", row.updated_at}});
    }
  }
  // The size is read before pending is moved into the answer below. It counts the listed rows
  // only, so a limit of 50 can give 50 here while pending_count says 120.
  const std::size_t returned = pending.size();
  answer["pending"] = std::move(pending);
  answer["pending_returned"] = returned;
  answer["note"] = kFullNote;
  co_return answer;
}

Answer subscribe_list(ToolContext& context, const ordered_json& args) {
  auto contact_id = require_text(args, "tavrel_skill_subscribe_list", "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  Database& db = *context.core->db;
  auto list = [&] { return skills::list_skill_subscriptions_for_contact(db, *contact_id); };
  auto rows = co_await on_pool(list);
  // A failed query fails the call here, unlike in subscribe_pending, where it shows as an empty
  // list. A query that finds no rows still answers ok, with an empty array.
  if (!rows) co_return fail(AgentError(AgentErrorKind::kMessaging, "list: " + rows.error().display()));
  ordered_json subscriptions = ordered_json::array();
  for (const auto& row : *rows) {
    subscriptions.push_back({{"subscription_id", row.subscription_id},
                             {"skill_name", row.skill_name},
                             {"state", skills::subscription_state_text(row.state)},
                             {"created_at", row.created_at},
                             {"updated_at", row.updated_at}});
  }
  ordered_json answer = status_answer("ok");
  answer["contact_id"] = *contact_id;
  answer["subscriptions"] = std::move(subscriptions);
  co_return answer;
}

Answer subscribe_status(ToolContext& context, const ordered_json& args) {
  auto id = require_text(args, "tavrel_skill_subscribe_status", "subscription_id");
  if (!id) co_return fail(std::move(id).error());
  Database& db = *context.core->db;
  auto get = [&] { return skills::get_skill_subscription(db, *id); };
  auto row = co_await on_pool(get);
  if (!row) co_return error_answer("not_found", row.error());
  ordered_json answer = status_answer("ok");
  answer["subscription_id"] = row->subscription_id;
  answer["contact_id"] = row->contact_id;
  answer["skill_name"] = row->skill_name;
  answer["state"] = skills::subscription_state_text(row->state);
  answer["created_at"] = row->created_at;
  answer["updated_at"] = row->updated_at;
  // Tells only whether a manifest is stored; its bytes are not part of the answer.
  answer["has_signed_manifest"] = row->signed_manifest.has_value();
  co_return answer;
}

// The values index kTools and kWords in respond (Approve 0, Decline 1, Revoke 2), so a new or
// moved value needs the same change in both arrays.
enum class Response : std::uint8_t { Approve, Decline, Revoke };

// The approval manifest as compact JSON: a skill name with a quote still gives valid JSON.
std::string approval_manifest(const std::string& skill_name, std::int64_t now) {
  ordered_json manifest = ordered_json::object();
  manifest["skill"] = skill_name;
  manifest["approved_at"] = now;
  // For the skill "demo" at time 1000 the text is {"skill":"demo","approved_at":1000}. The replace
  // handler swaps bytes that are not UTF-8 for U+FFFD instead of throwing, so the result can go
  // into the message body as a string.
  return manifest.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The row is read first because the manifest needs its skill_name and the send its contact_id.
// Whether the change is allowed is left to update_skill_subscription_state: an error from it ends
// the call as transition_failed before anything is sent.
Answer respond(ToolContext& context, const ordered_json& args, Response response) {
  static constexpr std::array<std::string_view, 3> kTools = {
      "tavrel_skill_subscribe_approve", "tavrel_skill_subscribe_decline", "tavrel_skill_subscribe_revoke"};
  static constexpr std::array<std::string_view, 3> kWords = {"approved", "declined", "revoked"};
  const auto index = static_cast<std::size_t>(response);
  auto id = require_text(args, kTools[index], "subscription_id");
  if (!id) co_return fail(std::move(id).error());
  // Only a decline reads reason, and a decline without one sends an empty string.
  const std::string reason = response == Response::Decline ? arg_text(args, "reason").value_or("") : std::string();
  Database& db = *context.core->db;
  const base::Clock& clock = *context.core->clock;
  auto get = [&] { return skills::get_skill_subscription(db, *id); };
  auto row = co_await on_pool(get);
  if (!row) co_return error_answer("not_found", row.error());

  ordered_json body = ordered_json::object();
  body["subscription_id"] = *id;
  std::optional<std::vector<std::uint8_t>> manifest_bytes;
  // These starting values are the approve case, so that branch sets neither of them. Decline
  // changes the state, and revoke changes both the state and the message type.
  SubscriptionState state = SubscriptionState::Active;
  protocol::ContentType type = protocol::ContentKind::SkillSubscribeResponse;
  if (response == Response::Approve) {
    const std::string manifest = approval_manifest(row->skill_name, static_cast<std::int64_t>(clock.unix_seconds_now()));
    // The stored bytes and the manifest string in the body come from the same text, so they agree
    // byte for byte. For decline and revoke manifest_bytes stays empty.
    manifest_bytes.emplace(manifest.begin(), manifest.end());
    body["state"] = "active";
    body["manifest"] = manifest;
  } else if (response == Response::Decline) {
    state = SubscriptionState::Declined;
    body["state"] = "declined";
    body["reason"] = reason;
  } else {
    state = SubscriptionState::Revoked;
    type = protocol::ContentKind::SkillUnsubscribeNotify;
    body["state"] = "revoked";
  }
  auto update = [&] { return skills::update_skill_subscription_state(db, *id, state, manifest_bytes, clock); };
  auto updated = co_await on_pool(update);
  if (!updated) co_return error_answer("transition_failed", updated.error());
  if (auto ok = encodable(body); !ok) co_return fail(std::move(ok).error());
  auto sent = co_await send_body(context, row->contact_id, body, type);
  if (!sent) co_return fail(std::move(sent).error());
  if (!sent->message_id) co_return status_answer("frame_too_large");
  ordered_json answer = status_answer(kWords[index]);
  answer["subscription_id"] = *id;
  answer["message_id"] = *sent->message_id;
  co_return answer;
}

// This and the two wrappers below fix the third argument of respond, because the registered
// handlers take only a context and the arguments.
Answer subscribe_approve(ToolContext& context, const ordered_json& args) {
  co_return co_await respond(context, args, Response::Approve);
}
Answer subscribe_decline(ToolContext& context, const ordered_json& args) {
  co_return co_await respond(context, args, Response::Decline);
}
Answer subscribe_revoke(ToolContext& context, const ordered_json& args) {
  co_return co_await respond(context, args, Response::Revoke);
}

}  // namespace

// The handlers that call require_text repeat their tool name there, and respond takes its three
// from kTools, so a rename has to be made in both places.
void register_skill_subscribe_tools(ToolRegistry& registry) {
  registry.add("tavrel_skill_subscribe_request", subscribe_request);
  registry.add("tavrel_skill_subscribe_pending", subscribe_pending);
  registry.add("tavrel_skill_subscribe_approve", subscribe_approve);
  registry.add("tavrel_skill_subscribe_decline", subscribe_decline);
  registry.add("tavrel_skill_subscribe_list", subscribe_list);
  registry.add("tavrel_skill_subscribe_revoke", subscribe_revoke);
  registry.add("tavrel_skill_subscribe_status", subscribe_status);
}

}  // namespace tavrel::agent::mcp
