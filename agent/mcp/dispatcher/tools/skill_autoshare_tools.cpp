/*
 * Answers two tools from one shared query for the contacts that carry the auto-share tag. Listing
 * returns those contacts, while confirming first requires a skill name and path, then builds a
 * result entry and emits a trace event per contact. Both look the tags up afresh, so a tag changed
 * between the two calls counts. A storage error ends either tool with that error and not with a
 * shortened list.
 */
#include "agent/mcp/dispatcher/tools/skill_autoshare_tools.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/security/unicode.hpp"
#include "agent/services/contact_names.hpp"
#include "agent/skills/autoshare_tag.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kTargetsNote =
    "These contacts carry the 'auto-share' tag and will receive autoshare-confirmed skills.";
constexpr std::string_view kQueuedNote =
    "Autoshare confirm queued. Full send pipeline wired in v0.1.7.1 once ADR-023 Q3/Q4 dedupe + rate-limit are "
    "implemented.";
constexpr std::string_view kConfirmNote = "Per-detection yes confirmation received (ADR-023 Q2). Dispatch enqueued.";

// Owns its strings, because the contact list they are copied from is gone once autoshare_targets
// returns.
struct AutoshareTarget {
  std::string contact_id;
  std::string name;
};

// The contacts tagged "auto-share", in the contact list's order.
boost::asio::awaitable<Result<std::vector<AutoshareTarget>>> autoshare_targets(ToolContext& context) {
  auto contacts = co_await context.core->contacts->list_contacts();
  if (!contacts) co_return fail(std::move(contacts).error());
  std::vector<AutoshareTarget> targets;
  for (const auto& contact : *contacts) {
    // Bound as a parameter, not pasted into the SQL. The job below refers to it, and it lives in
    // this coroutine's frame until the wait is over.
    const std::vector<SqlValue> id{contact.contact_id};
    auto job = [&id](Connection& c) {
      return c.query_value<std::optional<std::string>>("SELECT tags FROM contacts WHERE contact_id = ?1", id);
    };
    auto tags = co_await sql::on_db(context.core->db, job);
    // One failed read gives up the whole list; skipping the contact would make an incomplete list
    // look complete.
    if (!tags) co_return fail(std::move(tags).error());
    // A contact whose tags hold no value is passed over first, as the second test dereferences
    // that value.
    if (!*tags || !skills::holds_auto_share_tag(**tags)) continue;
    targets.push_back({contact.contact_id,
                       contact_display_name({contact.contact_id, contact.alias, contact.display_name,
                                             contact.intro_text, contact.tavrel_id_short})});
  }
  co_return targets;
}

// `text` without Unicode white space at either end.
std::string trimmed(const std::string& text) {
  // Starting with begin at the size and end at 0 makes text without any visible character finish
  // with begin >= end, hence empty. For "  ab " begin becomes 2 and end 4, so substr(2, 2) gives
  // "ab".
  std::size_t begin = text.size();
  std::size_t end = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t length = base::utf8_sequence_length(bytes + i, bytes + text.size(), cp);
    // A byte that starts no valid UTF-8 sequence has length 0. It is stepped over as one byte,
    // which keeps the loop moving, and counts as text, so it is kept and not trimmed.
    const std::size_t step = length == 0 ? 1 : length;
    if (length == 0 || !security::is_unicode_space(cp)) {
      begin = std::min(begin, i);
      end = i + step;
    }
    i += step;
  }
  return begin >= end ? std::string() : text.substr(begin, end - begin);
}

Answer list_targets(ToolContext& context, const ordered_json&) {
  auto targets = co_await autoshare_targets(context);
  if (!targets) co_return fail(std::move(targets).error());
  ordered_json list = ordered_json::array();
  for (const auto& t : *targets) list.push_back({{"contact_id", t.contact_id}, {"name", t.name}});
  ordered_json answer = ordered_json::object();
  answer["targets"] = std::move(list);
  answer["count"] = targets->size();
  answer["note"] = kTargetsNote;
  co_return answer;
}

Answer confirm(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_skill_autoshare_confirm";
  const std::string skill_name = trimmed(arg_text(args, "skill_name").value_or(""));
  // Trimming comes first, so a name of only white space is refused as missing. Both arguments are
  // checked before the database is read.
  if (skill_name.empty()) co_return fail(missing_argument(kTool, "skill_name"));
  const std::string skill_path = trimmed(arg_text(args, "skill_path").value_or(""));
  if (skill_path.empty()) co_return fail(missing_argument(kTool, "skill_path"));
  auto targets = co_await autoshare_targets(context);
  if (!targets) co_return fail(std::move(targets).error());
  ordered_json results = ordered_json::array();
  // With no tagged contacts the loop does nothing and the answer is still a success, with a count
  // of 0 and an empty result list.
  for (const auto& t : *targets) {
    ordered_json result = ordered_json::object();
    result["contact_id"] = t.contact_id;
    result["name"] = t.name;
    result["status"] = "queued";
    result["note"] = kQueuedNote;
    results.push_back(std::move(result));
    trace_autoshare_confirm_queued(t.contact_id, skill_name, skill_path);
  }
  ordered_json answer = ordered_json::object();
  answer["skill_name"] = skill_name;
  answer["targets_count"] = targets->size();
  answer["results"] = std::move(results);
  answer["note"] = kConfirmNote;
  co_return answer;
}

}  // namespace

void register_skill_autoshare_tools(ToolRegistry& registry) {
  registry.add("tavrel_skill_autoshare_list_targets", list_targets);
  registry.add("tavrel_skill_autoshare_confirm", confirm);
}

}  // namespace tavrel::agent::mcp
