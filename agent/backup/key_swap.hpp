#pragma once
// The master key a restore brings, and how it takes the place of the agent's own.
//
// An equal key is stored as it is. Another key may only replace the agent's when the agent holds no
// contact and no message (their sealed columns would become unreadable); it is then swapped in a
// crash-safe order under the key-swap lock: the new key staged beside the key file, a copy of the
// old key file kept, the live database re-keyed, the staged key committed. A crash at any point
// leaves files that the start-up recovery settles so that the database opens.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/backup/archive.hpp"
#include "agent/core/error.hpp"
#include "agent/storage/keystore.hpp"
#include "agent/storage/statement.hpp"

namespace tavrel::agent {

class Database;

struct MasterKeySwap {
  enum class Kind { kNone, kStoreEqual, kReplace };
  Kind kind = Kind::kNone;
  MasterKey archive_key;
  MasterKey current_key;
};

// Opens the sealed `master_key.enc` and decides, before the restore writes anything. A restore that
// would replace the identity (another master key, or an archive identity whose public key is not
// the agent's) is refused for an agent with data: Backup "this agent already holds contacts or
// messages under its own master key; restore this archive into a fresh agent". A key that is not
// 32 bytes is skipped, unless the archive brings an identity, whose private key is sealed under the
// archive's key: then Backup "master_key.enc holds no 32-byte master key". Also the entry's opening
// error and the key store's error.
Result<MasterKeySwap> plan_master_key_swap(Database& db, KeyStore& keystore,
                                           std::span<const std::uint8_t> sealed_master_key,
                                           std::span<const std::uint8_t, 32> backup_key,
                                           std::optional<std::span<const std::uint8_t>> archive_identity_pubkey);
// Stores an equal key, or swaps a differing one with the re-key (Backup "re-key database: {}",
// "re-key database: commit staged key: {}"). Logs one WARN after a swap.
Result<void> apply_master_key_swap(Database& db, KeyStore& keystore, const MasterKeySwap& swap);

// The identity row as stored (column name and value), or none without the row.
using IdentitySnapshot = std::optional<std::vector<std::pair<std::string, SqlValue>>>;
Result<IdentitySnapshot> read_identity_row(Database& db);
// Writes the row back whole, or deletes row 1 when there was none.
Result<void> put_back_identity_row(Database& db, const IdentitySnapshot& row);

// Points of the swap where a crash test stops the process.
enum class KeySwapPoint { kAfterStaging, kAfterRekey };
void set_key_swap_probe(std::function<void(KeySwapPoint)> probe);

}  // namespace tavrel::agent
