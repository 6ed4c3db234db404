/*
 * Lists, releases and deletes the files held in quarantine, with the item id as the link between
 * the calls: the list gives it, and the other two require it. Each handler builds a short-lived
 * QuarantineStore, awaits one operation on it and turns the result into JSON. Release alone has a
 * check of its own, on the destination folder, and it runs before the store is touched.
 */
#include "agent/mcp/dispatcher/tools/quarantine_tools.hpp"

#include <filesystem>
#include <string>

#include "agent/core/json_members.hpp"
#include "agent/mcp/dispatcher/path_safety.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/quarantine/store.hpp"
#include "agent/skills/unpack.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;
using quarantine::QuarantineItem;
using quarantine::QuarantineStore;

constexpr std::string_view kOutsideHomeHint =
    "quarantine_release can only write into $HOME (policy SEC-P1-M5). Choose a subdirectory of your home directory.";

// Assigns all twelve members whatever the item holds, so a caller finds the same keys in the same
// order for a new item and a released one.
ordered_json item_json(const QuarantineItem& item) {
  ordered_json out = ordered_json::object();
  out["item_id"] = item.item_id;
  out["message_id"] = optional_json(item.message_id);
  out["file_path"] = item.file_path;
  out["original_name"] = item.original_name;
  out["file_size"] = item.file_size;
  out["detected_type"] = optional_json(item.detected_type);
  out["risk_level"] = item.risk_level;
  out["scan_result"] = optional_json(item.scan_result);
  out["status"] = item.status;
  out["created_at"] = item.created_at;
  out["expires_at"] = item.expires_at;
  out["released_at"] = optional_json(item.released_at);
  return out;
}

// The folder that holds the database file: a database at /home/user/data/agent.db gives
// /home/user/data. The quarantine folder and the default release folder both hang from it, so they
// move with the database.
fs::path data_directory(const ToolContext& context) { return parent_dir_or_dot(context.core->db->path()); }

QuarantineStore quarantine_store(const ToolContext& context) {
  return QuarantineStore(data_directory(context) / "quarantine", context.core->db, *context.core->clock);
}

Answer quarantine_list(ToolContext& context, const ordered_json&) {
  QuarantineStore store = quarantine_store(context);
  auto items = co_await store.list();
  if (!items) co_return fail(std::move(items).error());
  ordered_json list = ordered_json::array();
  for (const auto& item : *items) list.push_back(item_json(item));
  ordered_json answer = ordered_json::object();
  answer["items"] = std::move(list);
  co_return answer;
}

Answer quarantine_release(ToolContext& context, const ordered_json& args) {
  auto item_id = require_text(args, "tavrel_quarantine_release", "item_id");
  if (!item_id) co_return fail(std::move(item_id).error());
  // The default folder goes through the same home check as one the caller names, so a data
  // directory outside the home directory is rejected even without a dest_dir.
  const std::string destination =
      arg_text(args, "dest_dir").value_or((data_directory(context) / "released").string());
  const auto home = skills::skill_home_dir(skills::SkillHomeSource{context.env, {}});
  // Without a known home directory there is nothing to compare against, so the release is refused
  // as well. The test on home also has to come first because *home is passed to the store further
  // down.
  if (!home || !is_within_home(destination, context.env)) {
    ordered_json answer = ordered_json::object();
    answer["status"] = "rejected";
    answer["reason"] = "dest_dir_outside_home";
    answer["dest_dir"] = destination;
    answer["hint"] = kOutsideHomeHint;
    co_return answer;
  }
  QuarantineStore store = quarantine_store(context);
  // The home directory goes along with the destination, so the store has the same boundary at hand
  // when it writes.
  auto released = co_await store.release(*item_id, destination, *home);
  if (!released) co_return fail(std::move(released).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "released";
  answer["item_id"] = *item_id;
  answer["path"] = *released;
  co_return answer;
}

Answer quarantine_delete(ToolContext& context, const ordered_json& args) {
  auto item_id = require_text(args, "tavrel_quarantine_delete", "item_id");
  if (!item_id) co_return fail(std::move(item_id).error());
  QuarantineStore store = quarantine_store(context);
  auto removed = co_await store.remove(*item_id);
  if (!removed) co_return fail(std::move(removed).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "deleted";
  answer["item_id"] = *item_id;
  co_return answer;
}

}  // namespace

void register_quarantine_tools(ToolRegistry& registry) {
  registry.add("tavrel_quarantine_list", quarantine_list);
  registry.add("tavrel_quarantine_release", quarantine_release);
  registry.add("tavrel_quarantine_delete", quarantine_delete);
}

}  // namespace tavrel::agent::mcp
