#include "agent/mcp/dispatcher/unread_summary.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "agent/agent_core.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent::mcp {
namespace {

// What the statement's rows come down to: their total and the row of the latest message.
struct UnreadRows {
  std::int64_t count = 0;
  std::optional<std::string> latest_contact;
  std::int64_t latest_created_at = 0;
};

Result<UnreadRows> read_unread_rows(Connection& c) {
  auto stmt = c.prepare_cached(kUnreadSummarySql);
  if (!stmt) return fail(std::move(stmt).error());
  UnreadRows out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return out;
    auto contact_id = stmt->get<std::string>(0);
    if (!contact_id) return fail(std::move(contact_id).error());
    auto unread = stmt->get<std::int64_t>(1);
    if (!unread) return fail(std::move(unread).error());
    auto latest = stmt->get<std::int64_t>(2);
    if (!latest) return fail(std::move(latest).error());
    out.count += *unread;
    // `>=`: on a tie the later row of the statement's order wins.
    if (!out.latest_contact || *latest >= out.latest_created_at) {
      out.latest_contact = std::move(*contact_id);
      out.latest_created_at = *latest;
    }
  }
}

std::string sender_hint(const std::map<std::string, std::string>& contact_names, const std::string& contact_id) {
  const auto found = contact_names.find(contact_id);
  if (found == contact_names.end() || trim_unicode_whitespace(found->second).empty()) return "Unknown";
  return found->second;
}

}  // namespace

nlohmann::ordered_json unread_summary(AgentCore& core, const std::map<std::string, std::string>& contact_names) {
  auto rows = core.db->with_connection([](Connection& c) { return read_unread_rows(c); });
  if (!rows) {
    base::log::warn(kDispatcherTarget, "failed to load unread_summary metadata", {{"err", rows.error().display()}});
    rows = UnreadRows{};
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["count"] = rows->count;
  if (rows->latest_contact) {
    out["latest_sender_hint"] = sender_hint(contact_names, *rows->latest_contact);
    out["latest_created_at"] = rows->latest_created_at;
  } else {
    out["latest_sender_hint"] = nullptr;
    out["latest_created_at"] = nullptr;
  }
  return out;
}

}  // namespace tavrel::agent::mcp
