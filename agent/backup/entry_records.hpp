#pragma once
// What the sealed entries of a backup hold, and the export that fills them from a database handle.
//
// Every document is compact JSON written by a streaming writer into one buffer: members in table
// order, every member present (null when it has no value), byte arrays as decimal lists, numbers in
// the shortest form that reads back the same. Columns are read strictly by storage class: a BLOB
// where text is expected, TEXT that is not UTF-8, or a NULL in a required member fails the export.
// Functions only; the handle's mutex is held per statement.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/backup/archive.hpp"
#include "agent/core/error.hpp"

namespace tavrel::agent {

class Database;

using BackupBytes = std::vector<std::uint8_t>;

struct IdentityData {
  BackupBytes pubkey;
  BackupBytes privkey_encrypted;
  std::string mailbox_id;
  std::string tavrel_id;
  std::optional<std::string> display_name;
  std::optional<std::string> device_id;
  std::int64_t created_at = 0;
  std::optional<BackupBytes> chain_pubkey;
  std::optional<std::string> device_chain_id;
  std::optional<BackupBytes> master_key_encrypted;
  bool operator==(const IdentityData&) const = default;
};

struct ContactData {
  std::string contact_id;
  BackupBytes pubkey;
  std::string mailbox_id;
  std::optional<std::string> alias;
  std::optional<std::string> display_name;
  std::optional<std::string> tavrel_id;
  std::optional<std::string> tavrel_id_short;
  std::string trust_level;
  std::int64_t created_at = 0;
  std::optional<BackupBytes> psk_encrypted;
  std::optional<std::string> key_type;
  std::optional<BackupBytes> chain_pubkey;
  std::optional<std::string> pairing_source;
  std::optional<std::string> device_chain_id;
  bool operator==(const ContactData&) const = default;
};

struct MessageData {
  std::string message_id;
  std::string contact_id;
  std::string direction;
  std::string content_type;
  std::optional<BackupBytes> plaintext_preview;
  std::optional<BackupBytes> plaintext_body_encrypted;
  std::int64_t created_at = 0;
  bool operator==(const MessageData&) const = default;
};

struct MemoryRow {
  std::string memory_id;
  std::string contact_id;
  std::string memory_type;
  std::string content;
  double confidence = 0;
  std::string source_messages;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;
  bool operator==(const MemoryRow&) const = default;
};

struct ProfileRow {
  std::string contact_id;
  std::string interests;
  std::string personality_tags;
  std::optional<std::string> communication_style;
  std::optional<std::string> timezone_guess;
  double relationship_score = 0;
  std::string memory_tier;
  std::int64_t updated_at = 0;
  bool operator==(const ProfileRow&) const = default;
};

struct EventRow {
  std::string event_id;
  std::string contact_id;
  std::string event_type;
  std::string event_date;
  std::optional<std::string> recurrence;
  std::int64_t reminder_days = 0;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  bool operator==(const EventRow&) const = default;
};

struct MemoryBackupData {
  std::vector<MemoryRow> memories;
  std::vector<ProfileRow> profiles;
  std::vector<EventRow> events;
  bool operator==(const MemoryBackupData&) const = default;
};

struct TaskRow {
  std::string task_id;
  std::string title;
  std::optional<std::string> description;
  std::string task_type;
  std::string priority;
  std::string status;
  std::optional<std::int64_t> due_date;
  std::optional<std::int64_t> reminder_at;
  std::optional<std::string> contact_id;
  std::optional<std::string> group_id;
  std::optional<std::string> assigned_to;
  std::string tags;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
  bool operator==(const TaskRow&) const = default;
};

struct TaskBackupData {
  std::vector<TaskRow> tasks;
  bool operator==(const TaskBackupData&) const = default;
};

// The entry documents as compact JSON.
std::string identity_json(const IdentityData& identity);
std::string contacts_json(const std::vector<ContactData>& contacts);
std::string messages_json(const std::vector<MessageData>& messages);
std::string memories_json(const MemoryBackupData& data);
std::string tasks_json(const TaskBackupData& data);

// The sealed entries of one export, read from `db` (the export's snapshot handle): master key,
// identity (when its row exists), contacts with pairing keys, messages of contacts (group messages
// have no place in the format and are left out), memories and tasks. Database errors come from the
// reads, Backup "encrypt: {}" from sealing; no partial map is returned.
Result<BackupEntries> export_backup_entries(Database& db, std::span<const std::uint8_t, 32> backup_key,
                                            std::span<const std::uint8_t, 32> master_key);
// The three friend tables; a table that is missing gives an empty list.
Result<MemoryBackupData> read_memory_backup_data(Database& db);
// The tasks table; missing gives an empty list.
Result<TaskBackupData> read_task_backup_data(Database& db);

}  // namespace tavrel::agent
