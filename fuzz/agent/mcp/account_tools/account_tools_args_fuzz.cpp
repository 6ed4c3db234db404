// Any JSON value as the arguments of each account tool, on an operator install with an admin token
// set: no crash, every result is an object or an AgentError, and a sentinel contact survives every
// call whose arguments do not hold the deletion phrase exactly. One core, opened once per process
// on a temporary data directory with an in-memory key store; a wipe is followed by putting the
// sentinel and the operator flag back.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/tools/account_delete_tool.hpp"
#include "fuzz/support/tool_world.hpp"

namespace {

namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;

constexpr std::string_view kAccountTools[] = {
    "tavrel_handoff_accept",        "tavrel_handoff_reject",          "tavrel_a2a_credential_issue",
    "tavrel_a2a_credential_rotate", "tavrel_a2a_credential_revoke",   "tavrel_a2a_credential_list",
    "tavrel_abuse_list",            "tavrel_abuse_action",            "tavrel_admin_blocklist_add",
    "tavrel_admin_blocklist_remove", "tavrel_spam_report",            "tavrel_feedback_send",
    "tavrel_feedback_toggle",       "tavrel_account_delete",
};

constexpr std::string_view kSentinelId = "fuzz-sentinel";

// The admin token set; the operator flag and the sentinel in place.
struct AccountWorld : tavrel::fuzz::ToolWorld {
  AccountWorld() {
    context.env = tavrel::test::env_of({{"TAVREL_AGENT_ADMIN_TOKEN", "fuzz-token"}});
    restore();
  }

  // The operator flag and the sentinel contact, as before any wipe.
  void restore() {
    auto flagged = core->db->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('is_operator', 'true')");
    auto sentinel = core->db->execute(
        "INSERT OR IGNORE INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES (?1, zeroblob(32), ?2, 0)",
        {std::string(kSentinelId), std::string(64, '0')});
    if (!flagged || !sentinel) std::abort();
  }

  bool sentinel_present() {
    auto found = core->db->with_connection([](tavrel::agent::Connection& c) {
      const tavrel::agent::SqlValue id[] = {std::string(kSentinelId)};
      return c.query_value<std::int64_t>("SELECT COUNT(*) FROM contacts WHERE contact_id = ?1", id);
    });
    return found && *found && **found == 1;
  }
};

bool holds_phrase(const ordered_json& args) {
  if (!args.is_object()) return false;
  const auto phrase = args.find("confirm_phrase");
  return phrase != args.end() && phrase->is_string() && phrase->get<std::string>() == mcp::kAccountDeletePhrase;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (args.is_discarded()) return 0;
  auto& w = tavrel::fuzz::process_world<AccountWorld>();
  const bool may_wipe = holds_phrase(args);
  for (const auto name : kAccountTools) {
    const auto result = w.run(name, args);
    if (result && !result->is_object()) std::abort();
    if (!may_wipe && !w.sentinel_present()) std::abort();
  }
  if (may_wipe) w.restore();
  return 0;
}
