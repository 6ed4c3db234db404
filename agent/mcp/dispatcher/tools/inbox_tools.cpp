#include <fmt/format.h>

#include <algorithm>

#include "agent/mcp/dispatcher/inline_file_view.hpp"
#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/inbox_body_view.hpp"
#include "agent/mcp/dispatcher/tools/message_tool_support.hpp"
#include "agent/mcp/dispatcher/tools/message_tools.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::uint32_t kInboxDefaultLimit = 20;
constexpr std::uint32_t kSinceDefaultLimit = 50;
constexpr std::uint32_t kSinceMaxLimit = 200;

bool readable_text(const MessageRow& row) {
  return row.status != "unsupported" && row.body &&
         (row.content_type == "Text" || row.content_type == "Markdown" || row.content_type == "Json");
}

ordered_json inbox_message(const MessageRow& row, ContactNameLookup& name_of,
                           std::optional<std::uint64_t> preview_length) {
  // Room for every member beforehand: a growing ordered object copies the members it holds.
  ordered_json m = ordered_json::object();
  m.get_ref<ordered_json::object_t&>().reserve(12);
  m["message_id"] = row.message_id;
  m["contact_id"] = row.contact_id;
  m["contact_name"] = name_of(row.contact_id);
  m["direction"] = row.direction;
  m["content_type"] = row.content_type;
  m["status"] = row.status;
  m["created_at"] = row.created_at;
  // Two calls rather than one conditional expression, which would copy a readable body first.
  if (readable_text(row)) {
    add_inbox_body_view(m, row.body, preview_length, row.message_id);
  } else {
    add_inbox_body_view(m, message_display_preview(row), preview_length, row.message_id);
  }
  if (row.body && row.content_type == "ImageInline") {
    m["attachment"] = inbox_image_view(*row.body, row.message_id);
  } else if (row.body && row.content_type == "FileInline") {
    if (auto file = decode_file_inline(*row.body, row.message_id)) m["attachment"] = std::move(*file);
  }
  return m;
}

Answer message_inbox(ToolContext& context, const ordered_json& args) {
  const std::uint32_t limit = arg_u32_low(args, "limit").value_or(kInboxDefaultLimit);
  const std::optional<std::uint64_t> preview_length = arg_u64(args, "preview_length");
  AgentCore& core = *context.core;
  const std::map<std::string, std::string> names = co_await contact_name_map(core);
  auto rows = co_await core.messaging->get_inbox(limit);
  if (!rows) co_return fail(std::move(rows).error());
  const auto now = static_cast<std::int64_t>(context.clock->unix_seconds_now());
  const std::vector<DecryptFailureEntry> failures = core.decrypt_tracker->recent_failures(now);

  ordered_json messages = ordered_json::array();
  messages.get_ref<ordered_json::array_t&>().reserve(rows->size());
  ContactNameLookup name_of(names);
  for (const MessageRow& row : *rows) messages.push_back(inbox_message(row, name_of, preview_length));

  ordered_json listed = ordered_json::array();
  std::uint64_t failed = 0;
  std::string who;
  for (const DecryptFailureEntry& f : failures) {
    const auto named = names.find(f.contact_id);
    ordered_json entry;
    entry["contact_id"] = f.contact_id;
    entry["contact_name"] = named == names.end() ? std::string("Unknown") : named->second;
    entry["count"] = f.count;
    entry["last_failure_ts"] = f.last_failure_at;
    listed.push_back(std::move(entry));
    failed += f.count;
    who += (who.empty() ? "" : ", ") + (named == names.end() ? f.contact_id : named->second);
  }

  // Reserved like the entries: growing the answer would copy every listed message.
  ordered_json answer = ordered_json::object();
  answer.get_ref<ordered_json::object_t&>().reserve(4);
  answer["messages"] = std::move(messages);
  answer["decrypt_failures"] = std::move(listed);
  answer["failed_decrypt_count"] = failed;
  if (failures.empty()) {
    answer["hint"] = nullptr;
  } else {
    answer["hint"] = fmt::format(
        "📨 Tavrel 检测到 {0} 条来自 {1} 的消息暂时无法解密（对方可能刚重装，会话自动恢复中，约 60 秒后重试）。\n"
        "Tavrel detected {0} un-decryptable message(s) from {1} (peer likely reinstalled; auto-recovery in "
        "progress, retry in ~60s).",
        failed, who);
  }
  co_return answer;
}

// Polls are read by list_incoming_since, which never lists a row of the current second and never
// ends a page inside a second, so a host that saves max_created_at loses nothing; has_more tells it
// to poll again at once.
Answer message_inbox_since(ToolContext& context, const ordered_json& args) {
  const std::int64_t last_check_at = arg_i64(args, "last_check_at").value_or(0);
  const std::uint32_t limit = arg_u32_clamped(args, "limit", kSinceMaxLimit).value_or(kSinceDefaultLimit);
  AgentCore& core = *context.core;
  auto page = co_await core.messaging->list_incoming_since(last_check_at, limit);
  if (!page) co_return fail(std::move(page).error());
  const std::map<std::string, std::string> names = co_await contact_name_map(core);

  // The page is ours: its strings move into the answer, and each entry is laid down in place, in key
  // order, without the per-key look-up that operator[] makes.
  ordered_json entries = ordered_json::array();
  auto& list = entries.get_ref<ordered_json::array_t&>();
  list.reserve(page->rows.size());
  ContactNameLookup name_of(names);
  std::int64_t max_created_at = last_check_at;
  for (auto row = page->rows.rbegin(); row != page->rows.rend(); ++row) {
    max_created_at = list.empty() ? row->created_at : std::max(max_created_at, row->created_at);
    auto& fields = list.emplace_back(ordered_json::value_t::object).get_ref<ordered_json::object_t&>();
    fields.reserve(7);
    const std::string& contact_name = name_of(row->contact_id);
    fields.emplace_back("message_id", std::move(row->message_id));
    fields.emplace_back("contact_id", std::move(row->contact_id));
    fields.emplace_back("contact_name", contact_name);
    fields.emplace_back("direction", std::move(row->direction));
    fields.emplace_back("content_type", std::move(row->content_type));
    fields.emplace_back("status", std::move(row->status));
    fields.emplace_back("created_at", row->created_at);
  }
  const std::size_t count = entries.size();
  // Members go into room made beforehand: an ordered object that grows copies its members (their
  // keys are const), and the first of them holds every entry.
  ordered_json answer = ordered_json::object();
  auto& members = answer.get_ref<ordered_json::object_t&>();
  members.reserve(6);
  members.emplace_back("entries", std::move(entries));
  members.emplace_back("count", count);
  members.emplace_back("last_check_at", last_check_at);
  members.emplace_back("max_created_at", max_created_at);
  members.emplace_back("hint", count > 0 ? fmt::format("{} new messages since last_check_at. Save `max_created_at` "
                                                       "for the next poll.",
                                                       count)
                                         : std::string("No new messages since last_check_at. Continue polling."));
  members.emplace_back("has_more", page->has_more);
  co_return answer;
}

}  // namespace

void register_inbox_tools(ToolRegistry& registry) {
  registry.add("tavrel_message_inbox", message_inbox);
  registry.add("tavrel_message_inbox_since", message_inbox_since);
}

}  // namespace tavrel::agent::mcp
