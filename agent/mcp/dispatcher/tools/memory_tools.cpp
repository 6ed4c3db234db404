/*
 * Answers three tool calls about a contact by turning the call's JSON arguments into one
 * MemoryService request and its result back into ordered JSON. Each handler first checks its
 * required arguments, then builds its own short-lived service, awaits it, and returns either the
 * service's error or an answer object. The handlers keep no state between calls; what they share
 * is the core's database and clock. Keys appear in the answer in the order they are assigned.
 */
#include "agent/mcp/dispatcher/tools/memory_tools.hpp"

#include <string>

#include "agent/core/json_members.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/memory/service.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;
using memory::FriendMemory;
using memory::FriendProfile;
using memory::MemoryService;

ordered_json profile_json(const FriendProfile& p) {
  ordered_json out = ordered_json::object();
  out["contact_id"] = p.contact_id;
  out["interests"] = p.interests;
  out["personality_tags"] = p.personality_tags;
  out["communication_style"] = optional_json(p.communication_style);
  out["timezone_guess"] = optional_json(p.timezone_guess);
  out["relationship_score"] = p.relationship_score;
  out["memory_tier"] = p.memory_tier;
  out["updated_at"] = p.updated_at;
  return out;
}

ordered_json memory_json(const FriendMemory& m) {
  ordered_json out = ordered_json::object();
  out["memory_id"] = m.memory_id;
  out["contact_id"] = m.contact_id;
  out["memory_type"] = m.memory_type;
  out["content"] = m.content;
  out["confidence"] = m.confidence;
  out["source_messages"] = m.source_messages;
  out["created_at"] = m.created_at;
  out["updated_at"] = m.updated_at;
  out["expires_at"] = optional_json(m.expires_at);
  return out;
}

// The service is given the core's own clock, not the one the tool context also carries. Each
// handler holds the result in a local, so it lives in the coroutine frame until the awaited call
// ends.
MemoryService memory_service(const ToolContext& context) { return MemoryService(context.core->db, *context.core->clock); }

Answer memory_profile(ToolContext& context, const ordered_json& args) {
  auto contact_id = require_text(args, "tavrel_memory_profile", "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  MemoryService service = memory_service(context);
  auto profile = co_await service.get_profile(*contact_id);
  if (!profile) co_return fail(std::move(profile).error());
  // Two layers are unwrapped: the outer result tells whether the query worked, the inner optional
  // whether a profile exists. An absent profile is a normal answer with contact_id and status, not
  // an error.
  if (*profile) co_return profile_json(**profile);
  ordered_json answer = ordered_json::object();
  answer["contact_id"] = *contact_id;
  answer["status"] = "no_profile";
  co_return answer;
}

Answer memory_list(ToolContext& context, const ordered_json& args) {
  auto contact_id = require_text(args, "tavrel_memory_list", "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  MemoryService service = memory_service(context);
  // An absent memory_type is passed on as an empty optional. A contact with no memories gets an
  // empty array, since the list starts as an array, not null.
  auto memories = co_await service.list_memories(*contact_id, arg_text(args, "memory_type"));
  if (!memories) co_return fail(std::move(memories).error());
  ordered_json list = ordered_json::array();
  for (const auto& m : *memories) list.push_back(memory_json(m));
  ordered_json answer = ordered_json::object();
  answer["memories"] = std::move(list);
  co_return answer;
}

Answer memory_event_add(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_memory_event_add";
  // Arguments are checked one at a time, so a call lacking both event_type and event_date is told
  // about event_type only. Nothing is stored before all three are present.
  auto contact_id = require_text(args, kTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  auto event_type = require_text(args, kTool, "event_type");
  if (!event_type) co_return fail(std::move(event_type).error());
  auto event_date = require_text(args, kTool, "event_date");
  if (!event_date) co_return fail(std::move(event_date).error());
  MemoryService service = memory_service(context);
  // The fourth argument is fixed to none because the tool takes no value for it; reminder_days and
  // notes stay optional.
  auto event_id = co_await service.add_event(*contact_id, *event_type, *event_date, std::nullopt,
                                             arg_i64(args, "reminder_days"), arg_text(args, "notes"));
  if (!event_id) co_return fail(std::move(event_id).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "ok";
  answer["event_id"] = *event_id;
  co_return answer;
}

}  // namespace

void register_memory_tools(ToolRegistry& registry) {
  registry.add("tavrel_memory_profile", memory_profile);
  registry.add("tavrel_memory_list", memory_list);
  registry.add("tavrel_memory_event_add", memory_event_add);
}

}  // namespace tavrel::agent::mcp
