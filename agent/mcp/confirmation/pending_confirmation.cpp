/*
 * Holds a two-turn tool call between its first turn and the user's answer. Creating a confirmation
 * drops the arguments that must be sent again, puts the rest in a memory map and mirrors it as a
 * JSON row in the `metadata` table, with secret arguments sealed. Loading looks without consuming,
 * taking uses the confirmation up, and sweeping deletes what has outlived its tool's lifetime. The
 * map is asked first and holds clear arguments; the row serves ids this process does not have in
 * memory. Map entries age on the steady clock, rows on the wall clock.
 */
#include "agent/mcp/confirmation/pending_confirmation.hpp"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/mcp/confirmation/first_turn.hpp"
#include "agent/mcp/json_object.hpp"
#include "agent/services/sealed_blob.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/log/no_destructor.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kSealedPrefix = "sealed:";
constexpr std::string_view kSweepTarget = "tavrel_agent::mcp::dispatcher";

// The size is written by hand: a name too many does not compile, but a size larger than the list
// leaves empty names at the end, and an empty tool name would then match.
constexpr std::array<std::string_view, 18> kTwoTurnTools = {
    "tavrel_abuse_action",           "tavrel_skill_install",           "tavrel_setup_install",
    "tavrel_contact_delete",         "tavrel_backup_restore",          "tavrel_account_delete",
    "tavrel_setup_uninstall",        "tavrel_upgrade_execute",         "tavrel_agent_task_cancel",
    "tavrel_agent_task_delegate",    "tavrel_agent_task_complete",     "tavrel_admin_blocklist_add",
    "tavrel_a2a_credential_issue",   "tavrel_task_schedule_message",   "tavrel_admin_blocklist_remove",
    "tavrel_skill_autoshare_confirm", "tavrel_agent_task_send_invites", "tavrel_skill_marketplace_install",
};

// These lists have static storage, so the spans returned below stay valid after the call. The
// first two name arguments that are dropped before storing, the last two arguments that are sealed
// in the row.
constexpr std::array<std::string_view, 1> kAdminToken = {"admin_token"};
constexpr std::array<std::string_view, 1> kPackageBytes = {"tgz_b64"};
constexpr std::array<std::string_view, 1> kPassword = {"password"};
constexpr std::array<std::string_view, 1> kMessageText = {"text"};

// sweep_rows spells this prefix and its length of 13 out in SQL, so a change to the constant has
// to be made there too.
std::string row_key(std::string_view id) { return std::string(kConfirmationKeyPrefix) + std::string(id); }

// Ties a sealed value to its confirmation and member, for example
// "tavrel-confirmation:conf-1:password". Sealing and opening must build the same text, so changing
// the format cuts off rows already stored.
std::string associated_data(std::string_view id, std::string_view member) {
  return "tavrel-confirmation:" + std::string(id) + ":" + std::string(member);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whole seconds of a row's age on the wall clock: 0 when it lies ahead or the clock reads before 1970.
std::uint64_t row_age(std::uint64_t now_unix, std::uint64_t created_at_unix) {
  return now_unix > created_at_unix ? now_unix - created_at_unix : 0;
}

// The arguments come separately because the row may need a sealed copy while `c` keeps them clear.
std::string row_value(const PendingConfirmation& c, const ordered_json& stored_args) {
  ordered_json value = ordered_json::object();
  value["id"] = c.id;
  value["tool_name"] = c.tool_name;
  value["tool_args"] = stored_args;
  value["created_at_unix"] = c.created_at_unix;
  return value.dump();
}

}  // namespace

bool needs_two_phase_confirmation(std::string_view tool_name) {
  for (const auto name : kTwoTurnTools) {
    if (name == tool_name) return true;
  }
  return false;
}

// Names not listed get 300 seconds, and sweep_rows relies on that default for rows without a tool
// name.
std::uint64_t confirmation_ttl_secs(std::string_view tool_name) {
  if (tool_name == "tavrel_contact_delete") return 120;
  if (tool_name == "tavrel_setup_install" || tool_name == "tavrel_setup_uninstall" ||
      tool_name == "tavrel_skill_install" || tool_name == "tavrel_backup_restore") {
    return 600;
  }
  return 300;
}

std::span<const std::string_view> resupply_args_on_confirm(std::string_view tool_name) {
  if (tool_name == "tavrel_admin_blocklist_add" || tool_name == "tavrel_admin_blocklist_remove") return kAdminToken;
  if (tool_name == "tavrel_skill_marketplace_install") return kPackageBytes;
  return {};
}

// Arguments that stay clear in memory but are sealed in the row. Adding a member here makes rows
// that already hold it in clear unopenable, since open_confirmation_args insists on the "sealed:"
// prefix.
std::span<const std::string_view> sealed_confirmation_args(std::string_view tool_name) {
  if (tool_name == "tavrel_backup_restore") return kPassword;
  if (tool_name == "tavrel_task_schedule_message") return kMessageText;
  return {};
}

std::string new_confirmation_id() { return "conf-" + base::uuid_v4().to_hex(); }

// Refuses text that is not a JSON object, lacks a string `tool_name`, or has a creation time such
// as 12.5, -1 or "17". A missing `tool_args` becomes null, and sealed arguments are still sealed
// in the result.
std::optional<ConfirmationRow> read_confirmation_row(std::string_view value) {
  ordered_json parsed = ordered_json::parse(value, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto name = parsed.find("tool_name");
  if (name == parsed.end() || !name->is_string()) return std::nullopt;
  const auto created = parsed.find("created_at_unix");
  if (created == parsed.end()) return std::nullopt;
  std::uint64_t created_at = 0;
  if (created->is_number_unsigned()) {
    created_at = created->get<std::uint64_t>();
  } else if (created->is_number_integer() && created->get<std::int64_t>() >= 0) {
    created_at = static_cast<std::uint64_t>(created->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  ConfirmationRow row{name->get<std::string>(), nullptr, created_at};
  if (const auto args = parsed.find("tool_args"); args != parsed.end()) row.tool_args = std::move(*args);
  return row;
}

// On an error `args` may be left partly sealed, so pass a copy that can be thrown away, as
// write_row does.
Result<void> seal_confirmation_args(std::span<const std::uint8_t, 32> key, std::string_view id,
                                    std::string_view tool_name, ordered_json& args) {
  if (!args.is_object()) return {};
  for (const auto member : sealed_confirmation_args(tool_name)) {
    const auto it = args.find(member);
    if (it == args.end()) continue;
    // Sealing the JSON text keeps the value's type: the password "abc" is sealed as five bytes,
    // quotes included, and parses back to a string.
    std::string clear = it->dump();
    const base::WipeOnExit wipe(clear);
    auto sealed = seal_blob(key, bytes_of(clear), bytes_of(associated_data(id, member)));
    if (!sealed) return fail(std::move(sealed).error());
    *it = std::string(kSealedPrefix) + base::hex_encode(*sealed);
  }
  return {};
}

// False as soon as one listed member cannot be opened, or is found in clear; the caller then has
// to drop `args`. Absent members are skipped and do not count as failure.
bool open_confirmation_args(std::span<const std::uint8_t, 32> key, std::string_view id, std::string_view tool_name,
                            ordered_json& args) {
  if (!args.is_object()) return true;
  for (const auto member : sealed_confirmation_args(tool_name)) {
    const auto it = args.find(member);
    if (it == args.end()) continue;
    if (!it->is_string()) return false;
    const std::string& text = it->get_ref<const std::string&>();
    if (!text.starts_with(kSealedPrefix)) return false;
    auto blob = base::hex_decode(std::string_view(text).substr(kSealedPrefix.size()));
    if (!blob) return false;
    auto opened = open_sealed_blob(key, *blob, bytes_of(associated_data(id, member)));
    if (!opened) return false;
    const base::WipeOnExit wipe(*opened);
    ordered_json value = ordered_json::parse(opened->begin(), opened->end(), nullptr, false);
    if (value.is_discarded()) return false;
    *it = std::move(value);
  }
  return true;
}

PendingConfirmationStore::PendingConfirmationStore(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore,
                                                   base::Clock& clock)
    : db_(std::move(db)), keystore_(std::move(keystore)), clock_(clock) {}

ordered_json PendingConfirmationStore::create_pending_confirmation(std::string_view tool_name,
                                                                   const ordered_json& arguments) {
  PendingConfirmation c;
  c.id = new_confirmation_id();
  c.tool_name = std::string(tool_name);
  c.created_at_unix = clock_.unix_seconds_now();
  c.tool_args = arguments;
  if (c.tool_args.is_object()) {
    // Done before the map insert and the row, so neither holds these values; `arguments` stays
    // whole for the preview.
    for (const auto name : resupply_args_on_confirm(tool_name)) json_object::swap_remove(c.tool_args, name);
  }
  c.created = clock_.steady_now();
  entries_.insert_or_assign(c.id, Entry{c, false});
  // A failed write is not reported to the host: the confirmation then works from memory alone, and
  // `row_written` stays false so that a take does not look for a row.
  if (write_row(c)) {
    // Only this process knows the id yet: no take can have come between the insert and this mark.
    entries_.update(c.id, [](Entry* e) {
      if (e != nullptr) e->row_written = true;
    });
  }
  const std::uint64_t ttl = confirmation_ttl_secs(tool_name);
  return first_turn_answer(c.id, tool_name, arguments, ttl, clock_.unix_seconds_now() + ttl);
}

bool PendingConfirmationStore::write_row(const PendingConfirmation& c) {
  if (!db_) return false;
  ordered_json stored = c.tool_args;
  if (stored.is_object()) {
    // The key is loaded only when there is something to seal. If that fails, no row is written at
    // all, rather than one with the secret in clear.
    bool has_sealed_member = false;
    for (const auto member : sealed_confirmation_args(c.tool_name)) has_sealed_member |= stored.contains(member);
    if (has_sealed_member) {
      if (!keystore_) return false;
      auto key = keystore_->load_master_key();
      if (!key) return false;
      if (!seal_confirmation_args(key->span(), c.id, c.tool_name, stored)) return false;
    }
  }
  return db_->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)",
                      {row_key(c.id), row_value(c, stored)})
      .has_value();
}

bool PendingConfirmationStore::map_entry_expired(const PendingConfirmation& c) const {
  const base::SteadyTime now = clock_.steady_now();
  if (c.created > now) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.created).count();
  // Whole seconds, and the limit itself counts as expired: for a contact deletion 119.9 s is cut
  // to 119 and lives, 120 s does not.
  return static_cast<std::uint64_t>(age) >= confirmation_ttl_secs(c.tool_name);
}

std::optional<PendingConfirmation> PendingConfirmationStore::from_row(std::string_view id,
                                                                      const ConfirmationRow& row) const {
  const std::uint64_t age = row_age(clock_.unix_seconds_now(), row.created_at_unix);
  if (age >= confirmation_ttl_secs(row.tool_name)) return std::nullopt;
  const base::SteadyTime now = clock_.steady_now();
  const auto back = std::chrono::seconds(static_cast<std::int64_t>(age));
  // Puts the wall-clock age back on the steady clock: a row 100 s old gets a start 100 s before
  // now. If the steady clock has counted less than that, the start becomes now instead of a time
  // before its zero.
  const base::SteadyTime created = now.time_since_epoch() >= back ? now - back : now;
  return PendingConfirmation{std::string(id), row.tool_name, row.tool_args, created, row.created_at_unix};
}

// Leaves the confirmation in place. One read from a row comes back with its sealed arguments still
// sealed; take_pending_confirmation is the call that opens them.
std::optional<PendingConfirmation> PendingConfirmationStore::load_pending_confirmation(std::string_view id) {
  if (auto entry = entries_.get(std::string(id))) {
    if (map_entry_expired(entry->confirmation)) return std::nullopt;
    return std::move(entry->confirmation);
  }
  if (!db_) return std::nullopt;
  auto value = db_->with_connection([&](Connection& c) {
    return c.query_value_cached<std::string>("SELECT value FROM metadata WHERE key = ?1",
                                             std::array<SqlValue, 1>{row_key(id)});
  });
  if (!value || !*value) return std::nullopt;
  const auto row = read_confirmation_row(**value);
  if (!row) return std::nullopt;
  return from_row(id, *row);
}

// Removes first and checks afterwards, so an expired or unreadable confirmation is used up as
// well. Where a row was written, its deletion decides: of two takers sharing the database, one
// gets the row back and the other gets nothing, even if it still had the map entry.
std::optional<PendingConfirmation> PendingConfirmationStore::take_pending_confirmation(std::string_view id) {
  std::optional<Entry> entry = entries_.take(std::string(id));
  if (entry && !entry->row_written) {
    if (map_entry_expired(entry->confirmation)) return std::nullopt;
    return std::move(entry->confirmation);
  }
  if (!db_) return std::nullopt;
  // Stepped to its end, so that the delete has committed (or failed) before its row is trusted.
  auto returned = db_->with_connection([&](Connection& c) {
    return sql::rows<std::string>(c, "DELETE FROM metadata WHERE key = ?1 RETURNING value",
                                  std::array<SqlValue, 1>{row_key(id)},
                                  [](const Statement& s) { return s.get<std::string>(0); });
  });
  if (!returned || returned->empty()) return std::nullopt;
  // The map's copy is preferred: its arguments are clear, so no key is needed.
  if (entry) {
    if (map_entry_expired(entry->confirmation)) return std::nullopt;
    return std::move(entry->confirmation);
  }
  auto row = read_confirmation_row(returned->front());
  if (!row) return std::nullopt;
  // The row is already deleted here, so a missing key or a blob that does not open ends the
  // confirmation for good.
  if (!sealed_confirmation_args(row->tool_name).empty() && row->tool_args.is_object()) {
    if (!keystore_) return std::nullopt;
    auto key = keystore_->load_master_key();
    if (!key || !open_confirmation_args(key->span(), id, row->tool_name, row->tool_args)) return std::nullopt;
  }
  return from_row(id, *row);
}

std::uint64_t PendingConfirmationStore::sweep_pending_confirmations() {
  std::uint64_t removed = 0;
  entries_.erase_if([&](const std::string&, const Entry& e) {
    const bool expired = map_entry_expired(e.confirmation);
    removed += expired ? 1 : 0;
    return expired;
  });
  removed += sweep_rows();
  if (removed > 0) {
    base::log::debug(kSweepTarget, "ADR-030 GC swept expired pending confirmations", {{"removed", removed}});
  }
  return removed;
}

std::uint64_t PendingConfirmationStore::sweep_rows() {
  if (!db_) return 0;
  const base::SystemTime wall = clock_.system_now();
  // A clock before 1970 cannot judge age, so rows that parse are kept; text that is not JSON is
  // still deleted.
  const bool before_epoch = wall < base::SystemTime{};
  const std::uint64_t now = base::unix_seconds(wall);
  using Row = std::pair<std::string, std::string>;
  auto swept = db_->with_transaction([&](Connection& c) -> Result<std::uint64_t> {
    // An exact prefix: LIKE would fold case and take "_" for any character, judging other rows.
    auto rows = sql::rows<Row>(c, "SELECT key, value FROM metadata WHERE substr(key, 1, 13) = 'confirmation:'", {},
                               [](const Statement& s) -> Result<Row> {
                                 auto key = s.get<std::string>(0);
                                 if (!key) return fail(std::move(key).error());
                                 auto value = s.get<std::string>(1);
                                 if (!value) return fail(std::move(value).error());
                                 return Row(std::move(key).value(), std::move(value).value());
                               });
    if (!rows) return fail(std::move(rows).error());
    std::uint64_t deleted = 0;
    for (const auto& [key, value] : *rows) {
      const ordered_json parsed = ordered_json::parse(value, nullptr, false);
      if (!parsed.is_discarded()) {
        // JSON without usable fields keeps these defaults: the empty name has a lifetime of 300 s,
        // and creation at 0 makes the row as old as the clock, so at 1700000000 it is deleted.
        std::string tool;
        std::uint64_t created = 0;
        if (parsed.is_object()) {
          if (const auto n = parsed.find("tool_name"); n != parsed.end() && n->is_string()) tool = n->get<std::string>();
          if (const auto t = parsed.find("created_at_unix"); t != parsed.end()) {
            if (t->is_number_unsigned()) created = t->get<std::uint64_t>();
            else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) created = t->get<std::uint64_t>();
          }
        }
        // A contact deletion created at 1700000000 is 119 s old at 1700000119 and stays; one
        // second later it goes.
        if (before_epoch || row_age(now, created) < confirmation_ttl_secs(tool)) continue;
      }
      auto done = c.execute_cached("DELETE FROM metadata WHERE key = ?1", std::array<SqlValue, 1>{key});
      if (!done) return fail(std::move(done).error());
      deleted += *done;
    }
    return deleted;
  });
  return swept ? *swept : 0;
}

// One store for the process, built from the core of the first call; later calls get that same
// store whatever core they pass.
PendingConfirmationStore& pending_confirmations(AgentCore& core) {
  // Never destroyed: detached tasks may still reach it while static destructors run.
  static base::log::NoDestructor<PendingConfirmationStore> store(core.db, core.keystore, base::system_clock());
  return store.get();
}

ordered_json create_pending_confirmation(AgentCore& core, std::string_view tool_name, const ordered_json& arguments) {
  return pending_confirmations(core).create_pending_confirmation(tool_name, arguments);
}

}  // namespace tavrel::agent::mcp
