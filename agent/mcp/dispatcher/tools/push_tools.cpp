/*
 * Handles the agent's push notification routes: storing or deleting one, issuing a proof code,
 * reporting the delivery mode and sending a synthetic event. The handlers are coroutines; those
 * that need the database give a local closure to sql::blocking and await it, so the closure may
 * refer to the coroutine's own variables. A failed store call ends a handler with an error, while
 * a refused chat id, no routes or no subscriber give ordinary answers with a status. The handlers
 * meet only in the stored routes, which the test ping needs before it emits.
 */
#include "agent/mcp/dispatcher/tools/push_tools.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/host_adapters/host_probes.hpp"
#include "agent/mcp/dispatcher/push_mode.hpp"
#include "agent/mcp/dispatcher/push_route_rules.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/push/proof_code.hpp"
#include "agent/push/push_bus.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {

// Named rather than file-local: the blocking pool's wait holds it.
namespace push_tools_detail {

// The status's mode and route views: the database reads of tavrel_push_status, one statement at a
// time, under one hold of the lock.
struct PushStatusRead {
  // Points at string literals set in read_push_status, so it stays valid once the read has come
  // back from the pool. A text built at run time would dangle here.
  std::string_view mode;
  // An array from the start: read_route_views takes it by get_ref as an array, which throws on a
  // null value, and a status without routes then answers [] rather than null.
  nlohmann::ordered_json views = nlohmann::ordered_json::array();
  std::size_t count = 0;
};

}  // namespace push_tools_detail

namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kRegisterTool = "tavrel_push_register";
constexpr std::int64_t kDefaultCronIntervalS = 30;
constexpr std::uint64_t kProofCodeTtlSeconds = 300;
// mode, active_routes, count, host_adapters and perhaps hint.
constexpr std::size_t kStatusMembers = 5;

constexpr std::string_view kAutoInstructions =
    "Send this code to the IM chat where you want Tavrel notifications delivered, e.g. '@bot TR-PUSH-XXXXXX'. The "
    "push hook will capture it and confirm setup with '\u2705 Tavrel push is configured'. The code is consume-once "
    "\u2014 if you're not sure where it landed, regenerate.";
constexpr std::string_view kNotConfiguredHint =
    "No native push route and no polling detected. Register a route via tavrel_push_register to receive delivery "
    "events.";
constexpr std::string_view kPollingHint =
    "Polling is an anti-pattern \u2014 register native push via tavrel_push_register to eliminate "
    "repeat-inbox-notification drift.";
constexpr std::string_view kNoRoutesHint = "No push routes configured. Use tavrel_push_register first.";
constexpr std::string_view kNoSubscriberHint =
    "No push-event-bus subscriber connected on /v1/push/subscribe. Start the Hermes/OpenClaw hook (e.g. launchctl "
    "load ~/Library/LaunchAgents/ai.tavrel.push-ipc.plist) and retry.";
constexpr std::string_view kDeliveredHint =
    "Check your IM client for a 'Tavrel push pipeline liveness check' message. If it does not arrive within a few "
    "seconds, the subscriber is connected to the daemon SSE but hook.py may have failed to reach the IM bridge \u2014 "
    "see ~/.hermes/logs/ or ~/.openclaw/logs/.";
constexpr std::string_view kTestPingPreview =
    "Tavrel push pipeline liveness check \u2014 if you see this in your IM, the end-to-end wire is working.";


// An absent or empty chat_id turns the call into a removal for the host and platform, so a call
// with only a platform deletes the routes of host "hermes" there. Otherwise the chat id is
// validated before the upsert, and a refused one leaves the stored routes unchanged.
Answer push_register(ToolContext& context, const ordered_json& args) {
  const std::string host = arg_text(args, "host").value_or("hermes");
  auto platform = require_text(args, kRegisterTool, "platform");
  if (!platform) co_return fail(std::move(platform).error());
  const std::optional<std::string> chat_id = arg_text(args, "chat_id");
  const std::string scope = arg_text(args, "scope").value_or("all");
  const std::string transport = arg_text(args, "transport").value_or("auto");
  const std::int64_t cron_interval_s = arg_i64(args, "cron_interval_s").value_or(kDefaultCronIntervalS);
  Database& db = *context.core->db;

  if (!chat_id || chat_id->empty()) {
    // The closure refers to host and platform in the coroutine frame; awaiting it before the block
    // ends keeps them alive while the pool runs it.
    auto remove = [&db, &host, &platform] { return delete_push_routes(db, host, *platform); };
    auto removed = co_await sql::blocking(remove);
    if (!removed) co_return fail(std::move(removed).error());
    ordered_json answer = ordered_json::object();
    answer["status"] = "unregistered";
    answer["host"] = host;
    answer["routes_removed"] = *removed;
    co_return answer;
  }

  if (auto valid = validate_chat_id(*platform, *chat_id); !valid) {
    ordered_json answer = ordered_json::object();
    answer["status"] = "error";
    answer["error"] = valid.error();
    answer["platform"] = *platform;
    answer["chat_id_hint"] = chat_id_hint(*platform);
    co_return answer;
  }

  const std::string scope_json = scope_json_for(scope);
  const base::Clock& clock = *context.clock;
  auto upsert = [&] { return upsert_push_route(db, host, *platform, *chat_id, scope_json, transport, cron_interval_s, clock); };
  auto stored = co_await sql::blocking(upsert);
  if (!stored) co_return fail(std::move(stored).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "registered";
  answer["host"] = host;
  answer["platform"] = *platform;
  answer["chat_id_masked"] = mask_chat_id(*chat_id);
  answer["transport"] = transport;
  answer["cron_interval_s"] = cron_interval_s;
  answer["scope"] = scope;
  co_return answer;
}

Answer push_register_auto(ToolContext&, const ordered_json&) {
  ordered_json answer = ordered_json::object();
  answer["status"] = "code_issued";
  answer["proof_code"] = generate_proof_code();
  answer["ttl_seconds"] = kProofCodeTtlSeconds;
  answer["instructions"] = kAutoInstructions;
  co_return answer;
}

using push_tools_detail::PushStatusRead;

// Room for the views of a host's routes up front (a hint: more are fine).
constexpr std::size_t kRouteViewsExpected = 16;

// Fills read in two passes over one connection: first a view for each route, then the queue
// figures of the WhatsApp ones. The first failure ends it, and read may by then hold part of the
// views, so the caller must drop it on an error, as read_push_status does.
Result<void> read_route_views(Connection& c, const base::Clock& clock, PushStatusRead& read) {
  auto& views = read.views.get_ref<ordered_json::array_t&>();
  views.reserve(kRouteViewsExpected);
  // Each view made as its row is read, without a list of the routes first; a WhatsApp route's queue
  // figures are read once the listing has ended, as statements of their own.
  std::vector<std::pair<std::size_t, std::string>> whatsapp;  // the view's index, the chat
  auto listed = for_each_push_route(c, [&](const PushRoute& route) -> Result<void> {
    // The index is taken before the push, so it is the place this route's view is about to get:
    // with two views already made, it is 2. Swapping the two statements would attach the queue
    // figures to the next view or reach past the end.
    if (route.platform == push_platform_str(PushPlatform::Whatsapp)) whatsapp.emplace_back(views.size(), route.chat_id);
    views.push_back(push_route_json(route, clock));
    return {};
  });
  if (!listed) return listed;
  read.count = views.size();
  for (const auto& [index, chat_id] : whatsapp) {
    auto queue = whatsapp_queue_status(c, chat_id, clock);
    if (!queue) return fail(std::move(queue).error());
    // After the view's nine members, in the room push_route_json left for it.
    views[index].get_ref<ordered_json::object_t&>().emplace_back("whatsapp_queue", whatsapp_queue_status_json(*queue));
  }
  return {};
}

Result<PushStatusRead> read_push_status(AgentCore& core, const base::Clock& clock) {
  PushStatusRead read;
  auto routes = core.db->with_connection([&](Connection& c) { return read_route_views(c, clock, read); });
  if (!routes) return fail(std::move(routes).error());
  // A single stored route is enough for native_push, and the last poll is then not read. Without
  // routes, a recent poll gives polling_fallback, and an old or absent one gives not_configured.
  read.mode = "native_push";
  if (read.count == 0) {
    // An unreadable last poll counts as none.
    auto last_poll = metadata_get(*core.database, "last_poll_at");
    // Three checks in order: the read worked, the key has a value, and polled_recently accepts
    // that value. The double dereference is valid only after the first two.
    const bool recent = last_poll && *last_poll && polled_recently(**last_poll, clock.unix_seconds_now());
    read.mode = recent ? "polling_fallback" : "not_configured";
  }
  return read;
}

Answer push_status(ToolContext& context, const ordered_json&) {
  AgentCore& core = *context.core;
  const base::Clock& clock = *context.clock;
  // On the blocking pool like every database read: a busy database would otherwise hold one of the
  // runtime's threads for as long as it takes.
  auto reads = [&core, &clock] { return read_push_status(core, clock); };
  auto read = co_await sql::blocking(reads);
  if (!read) co_return fail(std::move(read).error());

  auto& probes = context.host_probes != nullptr ? *context.host_probes : host_adapters::process_host_probes();
  const host_adapters::HermesProbe hermes = co_await probes.hermes().probe();

  // Members appended in their order into room made for all five: a member list that grows moves
  // its members by copying (their names are const), and the route views would be copied whole.
  ordered_json answer = ordered_json::object();
  auto& members = answer.get_ref<ordered_json::object_t&>();
  members.reserve(kStatusMembers);
  // emplace_back appends without looking for an equal key, unlike operator[], so a name must be
  // added only once.
  members.emplace_back("mode", read->mode);
  members.emplace_back("active_routes", std::move(read->views));
  members.emplace_back("count", read->count);
  ordered_json adapters = ordered_json::object();
  adapters.get_ref<ordered_json::object_t&>().emplace_back("hermes", host_adapters::to_json(hermes));
  members.emplace_back("host_adapters", std::move(adapters));
  // The mode holds one value, so at most one of the two hints is added and the members stay within
  // the five reserved. native_push gets no hint.
  if (read->mode == "not_configured") members.emplace_back("hint", kNotConfiguredHint);
  if (read->mode == "polling_fallback") members.emplace_back("hint", kPollingHint);
  co_return answer;
}

ordered_json route_summary(const PushRoute& route) {
  ordered_json summary = ordered_json::object();
  summary["platform"] = route.platform;
  summary["chat_id_masked"] = mask_chat_id(route.chat_id);
  summary["host"] = route.host;
  // Without a recorded version the member is null rather than missing, so the summaries all have
  // the same four members.
  summary["hermes_version_at_register"] =
      route.hermes_version_at_register ? ordered_json(*route.hermes_version_at_register) : nullptr;
  return summary;
}

// The bus event carries milliseconds while the clock gives seconds: 1700000000 becomes
// 1700000000000. The message id is built from the same second, so two pings within one second
// share it.
PushBusEvent test_ping_event(std::uint64_t unix_seconds) {
  NewInboxMessage message;
  message.message_id = "test-ping-" + std::to_string(unix_seconds);
  message.contact_id = "tavrel-test-ping";
  message.contact_alias = "Tavrel Test Ping";
  message.content_type = "Text";
  message.preview_text = std::string(kTestPingPreview);
  message.milestone = "test_ping";
  return PushBusEvent{std::move(message), static_cast<std::int64_t>(unix_seconds) * 1000};
}

// Stops at the first missing link: no stored route, then no bus subscriber, and only then is the
// event emitted. One event goes out however many routes exist; the routes in the answer come from
// the stored list and do not record who received it.
Answer push_test_ping(ToolContext& context, const ordered_json&) {
  Database& db = *context.core->db;
  auto list = [&db] { return list_push_routes(db); };
  auto routes = co_await sql::blocking(list);
  if (!routes) co_return fail(std::move(routes).error());
  ordered_json answer = ordered_json::object();
  if (routes->empty()) {
    answer["status"] = "no_routes";
    answer["hint"] = kNoRoutesHint;
    co_return answer;
  }
  const auto& bus = *context.core->push_bus;
  if (push_bus_receiver_count(bus) == 0) {
    answer["status"] = "no_subscriber";
    answer["subscriber_count"] = 0;
    answer["hint"] = kNoSubscriberHint;
    answer["routes_registered"] = routes->size();
    co_return answer;
  }
  const base::SteadyTime started = context.clock->steady_now();
  // The answer reports the count returned by the emit itself, since subscribers may come or go
  // after the check above.
  const std::size_t reached = emit_push_event(bus, test_ping_event(context.clock->unix_seconds_now()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(context.clock->steady_now() - started);

  ordered_json summaries = ordered_json::array();
  for (const PushRoute& route : *routes) summaries.push_back(route_summary(route));
  answer["status"] = "delivered";
  answer["subscriber_count"] = reached;
  answer["routes"] = std::move(summaries);
  answer["count"] = routes->size();
  // A negative value is raised to 0 before the cast, because -1 would become 18446744073709551615
  // as an unsigned number. The duration was already cut to whole microseconds, so 2.9 counts as 2.
  answer["dispatch_elapsed_us"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  answer["hint"] = kDeliveredHint;
  co_return answer;
}

}  // namespace

// The first name repeats the text of kRegisterTool, which push_register passes to require_text, so
// the two must change together.
void register_push_tools(ToolRegistry& registry) {
  registry.add("tavrel_push_register", push_register);
  registry.add("tavrel_push_register_auto", push_register_auto);
  registry.add("tavrel_push_status", push_status);
  registry.add("tavrel_push_test_ping", push_test_ping);
}

}  // namespace tavrel::agent::mcp
