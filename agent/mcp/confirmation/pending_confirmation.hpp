#pragma once
// The two-turn confirmation store: the first turn of a sensitive tool is recorded in this
// process's map and as a metadata row "confirmation:<id>" that every process of the data directory
// sees; the second turn consumes it at most once, across processes too.
//
// PendingConfirmationStore is thread-safe. Its shard locks are held only for a copy, an insert or a
// removal, never across a database statement. Every operation is synchronous and may wait on the
// database lock: call it from the blocking pool.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/sharded_map.hpp"
#include "base/time.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::mcp {

// The key family of the rows.
inline constexpr std::string_view kConfirmationKeyPrefix = "confirmation:";

// One recorded first turn.
struct PendingConfirmation {
  std::string id;
  std::string tool_name;
  // The call's arguments less those resupply_args_on_confirm names.
  nlohmann::ordered_json tool_args;
  // On the store's monotonic clock; rebuilt from the age for a confirmation read from a row.
  base::SteadyTime created;
  std::uint64_t created_at_unix = 0;
};

// True for exactly the eighteen tools whose first call waits for the user's consent.
bool needs_two_phase_confirmation(std::string_view tool_name);
// Seconds a pending confirmation of this tool lives: 120, 600 or 300.
std::uint64_t confirmation_ttl_secs(std::string_view tool_name);
// Arguments never recorded: the host passes them again on the confirming call.
std::span<const std::string_view> resupply_args_on_confirm(std::string_view tool_name);
// Arguments recorded in the row only sealed under the master key (a password, a message text).
std::span<const std::string_view> sealed_confirmation_args(std::string_view tool_name);

// "conf-" and the 32 lower-case hex digits of a fresh version 4 UUID.
std::string new_confirmation_id();

// What a row's value holds: its tool name, arguments (null when absent) and creation second. None
// unless the value is a JSON object with a text `tool_name` and a non-negative integer
// `created_at_unix`; the row's `id` member is not read.
struct ConfirmationRow {
  std::string tool_name;
  nlohmann::ordered_json tool_args;
  std::uint64_t created_at_unix = 0;
};
std::optional<ConfirmationRow> read_confirmation_row(std::string_view value);

// Replaces each sealed argument of `tool_name` present in `args` (an object) by "sealed:" and the
// hex of its compact JSON sealed under `key`, bound to the id and the member's name.
Result<void> seal_confirmation_args(std::span<const std::uint8_t, 32> key, std::string_view id,
                                    std::string_view tool_name, nlohmann::ordered_json& args);
// The reverse, in place. False (with `args` partly opened) when a sealed member is not such a text,
// does not open under `key` for this id and name, or does not hold JSON.
bool open_confirmation_args(std::span<const std::uint8_t, 32> key, std::string_view id, std::string_view tool_name,
                            nlohmann::ordered_json& args);

class PendingConfirmationStore {
 public:
  // `db` may be null (then only the map is kept); `keystore` gives the key that seals arguments;
  // `clock` must outlive the store.
  PendingConfirmationStore(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore, base::Clock& clock);
  PendingConfirmationStore(const PendingConfirmationStore&) = delete;
  PendingConfirmationStore& operator=(const PendingConfirmationStore&) = delete;

  // Records the first turn (map entry, then the row: a row that cannot be written, or sealed for
  // want of the master key, is left out and the confirmation lives in this map only) and returns
  // the first-turn answer. Never fails.
  nlohmann::ordered_json create_pending_confirmation(std::string_view tool_name,
                                                     const nlohmann::ordered_json& arguments);

  // The unexpired confirmation of `id` from the map, else from its row, changing nothing; the
  // arguments of a row come back as stored (sealed members still sealed).
  std::optional<PendingConfirmation> load_pending_confirmation(std::string_view id);

  // Consumes `id`: the map entry goes under its shard's write lock, then the row in one DELETE ...
  // RETURNING. It is granted only when that statement returned the row, or when this process holds
  // the entry and its row was never written; so of all takes of one id in every process of the
  // data directory at most one succeeds. A database error grants nothing. An expired confirmation
  // is consumed and not returned. Sealed arguments of a row are opened.
  std::optional<PendingConfirmation> take_pending_confirmation(std::string_view id);

  // One sweep: expired map entries, then expired or unreadable rows in one transaction (a failing
  // statement rolls it back and counts no row). Logs the total at DEBUG when it is above 0.
  std::uint64_t sweep_pending_confirmations();

  base::Clock& clock() const { return clock_; }

 private:
  struct Entry {
    PendingConfirmation confirmation;
    bool row_written = false;
  };

  bool map_entry_expired(const PendingConfirmation& c) const;
  std::optional<PendingConfirmation> from_row(std::string_view id, const ConfirmationRow& row) const;
  bool write_row(const PendingConfirmation& c);
  std::uint64_t sweep_rows();

  const std::shared_ptr<Database> db_;
  const std::shared_ptr<KeyStore> keystore_;
  base::Clock& clock_;
  base::ShardedMap<std::string, Entry> entries_;
};

// The process's store, created on first use with that caller's database and key store on the
// system clock; every later caller shares it, whatever core it passes.
PendingConfirmationStore& pending_confirmations(AgentCore& core);

// The first turn on the process's store.
nlohmann::ordered_json create_pending_confirmation(AgentCore& core, std::string_view tool_name,
                                                   const nlohmann::ordered_json& arguments);

}  // namespace tavrel::agent::mcp
