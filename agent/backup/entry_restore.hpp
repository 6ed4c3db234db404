#pragma once
// The restore side of the sealed entries: opening one, reading its JSON records, and writing the
// records back into the live database, one transaction per entry.
//
// The readers take a record by member name (unknown members skipped, a repeated member refused, a
// missing optional member or null read as absent) or as an array of its fields in declaration order.
// Identity, contact and message records may leave trailing optional fields off in that form; the
// memory and task records must be complete. A whole entry is read before anything is written.
// Writers insert with OR IGNORE: rows already there stay exactly as they are. Functions only.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agent/backup/entry_records.hpp"
#include "agent/core/error.hpp"

namespace tavrel::agent {

class Database;

// Backup "encrypted data too short" under 24 bytes; "decrypt: {}" when the tag does not verify.
Result<BackupBytes> open_backup_entry(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sealed,
                                      std::string_view name);

// Backup "deserialize identity: {}" and so on, with the reader's message and its place.
Result<IdentityData> read_identity_entry(std::span<const std::uint8_t> plaintext);
Result<std::vector<ContactData>> read_contact_entry(std::span<const std::uint8_t> plaintext);
Result<std::vector<MessageData>> read_message_entry(std::span<const std::uint8_t> plaintext);
Result<MemoryBackupData> read_memory_entry(std::span<const std::uint8_t> plaintext);
Result<TaskBackupData> read_task_entry(std::span<const std::uint8_t> plaintext);

// Each in one transaction; a failing statement rolls the whole entry back (Database error).
// Contacts become 'paired'; a pairing key is written only with psk_encrypted ("psk" by default).
Result<void> restore_contact_entry(Database& db, const std::vector<ContactData>& contacts);
Result<void> restore_message_entry(Database& db, const std::vector<MessageData>& messages);
Result<void> restore_memory_entry(Database& db, const MemoryBackupData& data);
Result<void> restore_task_entry(Database& db, const std::vector<TaskRow>& tasks);

}  // namespace tavrel::agent
