/*
 * Opens the sealed entries of a backup, parses their JSON into typed records and writes those to
 * the database. Control runs in steps: open_backup_entry decrypts one entry, the matching read
 * function turns the plaintext into records through read_entry, and a restore function inserts
 * them inside one transaction; identity stops after the read step. Parsing is driven by the
 * RecordSpec specializations, whose field lists open a JSON value and whose read functions fill
 * the struct through a FieldReader. The helpers share one error string, and the first failure ends
 * the parse, so a half-read document is not returned.
 */
#include "agent/backup/entry_restore.hpp"

#include <optional>
#include <string>

#include "agent/services/sealed_blob.hpp"
#include "agent/storage/database.hpp"
#include "base/decode_error.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent {
namespace {

using base::json::RecordForm;
using base::json::RecordReader;
using base::json::ValueRef;

// Nesting limit handed to the JSON reader. The deepest shapes expected here have three levels,
// such as contact list, contact and pubkey array, or memory document, memories list and memory
// row, so valid entries stay well below it.
constexpr std::size_t kEntryDepth = 16;

// Gives the place suffix for error messages, worked out from the span the value occupies in the
// source text.
std::string at_value(ValueRef value) { return value.document().after(value.place().span); }

// Typed reads of one record's fields. Failures leave their message, place included, in `error`.
class FieldReader {
 public:
  // Both arguments are kept by reference and must outlive the reader. `error` has to be the string
  // the record was opened with, so that messages from the record and from this class end up in the
  // same place.
  FieldReader(RecordReader& record, std::string& error) : record_(record), error_(error) {}

  bool text(std::string_view name, std::string& out) { return record_.text(name, out); }
  // An absent or null field succeeds and leaves `out` untouched, so the caller must pass an empty
  // optional, as a freshly constructed record has. An empty JSON string is a value and gives an
  // engaged optional.
  bool text(std::string_view name, std::optional<std::string>& out) {
    const auto value = present(name);
    if (!value) return true;
    if (!value->json().is_string()) return record_.mistyped(*value, "a string");
    out = value->json().get<std::string>();
    return true;
  }
  bool bytes(std::string_view name, BackupBytes& out) {
    const auto value = record_.required(name);
    return value && bytes_value(*value, out);
  }
  // The emplace() runs only when a value is present, because it sits on the right of the ||. If
  // the bytes then turn out bad, `out` stays engaged with a partial list, so the record must be
  // discarded on failure, as read_entry does.
  bool bytes(std::string_view name, std::optional<BackupBytes>& out) {
    const auto value = present(name);
    return !value || bytes_value(*value, out.emplace());
  }
  bool integer(std::string_view name, std::int64_t& out) {
    const auto value = record_.required(name);
    return value && integer_value(*value, out);
  }
  bool integer(std::string_view name, std::optional<std::int64_t>& out) {
    const auto value = present(name);
    return !value || integer_value(*value, out.emplace());
  }
  // Accepts integers as well as fractions: a confidence written as 1 reads as 1.0. Null is not a
  // number and is refused.
  bool number(std::string_view name, double& out) {
    const auto value = record_.required(name);
    if (!value) return false;
    if (!value->json().is_number()) return record_.mistyped(*value, "f64");
    out = value->json().get<double>();
    return true;
  }

 private:
  // The value of an optional field; absent and null both mean none.
  std::optional<ValueRef> present(std::string_view name) const {
    // Folding null into none lets an optional member be left out or written as null, which is how
    // the export writes it, with the same result.
    auto value = record_.optional(name);
    if (value && value->json().is_null()) return std::nullopt;
    return value;
  }
  bool integer_value(ValueRef value, std::int64_t& out) {
    const auto& json = value.json();
    // The unsigned test has to come first, because is_number_integer() is true for unsigned values
    // too. Without the range check 9223372036854775808, one above INT64_MAX, would turn into a
    // negative number instead of an error.
    if (json.is_number_unsigned()) {
      const auto unsigned_value = json.get<std::uint64_t>();
      if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) {
        error_ = base::decode_invalid_value(base::json::describe_json(json), "i64") + at_value(value);
        return false;
      }
      out = static_cast<std::int64_t>(unsigned_value);
      return true;
    }
    // What is left here is a signed integer, which already fits the 64-bit target and needs no
    // range check.
    if (json.is_number_integer()) {
      out = json.get<std::int64_t>();
      return true;
    }
    return record_.mistyped(value, "i64");
  }
  // An array of integers 0 to 255, filled straight into the bytes; the place is looked up only
  // for a fault.
  bool bytes_value(ValueRef value, BackupBytes& out) {
    const auto& json = value.json();
    if (json.is_binary()) {  // read as bytes already
      out = json.get_binary();
      return true;
    }
    if (!json.is_array()) return record_.mistyped(value, "a sequence");
    out.clear();
    out.reserve(json.size());
    // A list that did not arrive as bytes is checked element by element; 0 and 255 are both
    // accepted.
    for (const auto& element : json) {
      if (element.is_number_unsigned() && element.get<std::uint64_t>() <= 255) {
        out.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
        continue;
      }
      // Each accepted element added exactly one byte, so out.size() is the index of the element
      // that failed. For [7, 8, 300] two bytes are stored and children()[2] is the 300.
      const ValueRef place = value.children()[out.size()];
      const std::string found = base::json::describe_json(element);
      // An integer outside the range, such as 300 or -1, is reported as an invalid value; anything
      // else, such as 1.5 or a string, as an invalid type.
      error_ = (element.is_number_integer() ? base::decode_invalid_value(found, "u8")
                                            : base::decode_invalid_type(found, "u8")) +
               at_value(place);
      return false;
    }
    return true;
  }

  RecordReader& record_;
  std::string& error_;
};

// Opens `value` as a record, refusing an array form shorter than `minimum`.
std::optional<RecordReader> open_record(ValueRef value, std::string_view expectation,
                                        std::span<const std::string_view> fields, std::size_t minimum,
                                        std::string& error) {
  // The minimum concerns the array form alone; an object goes straight to RecordReader::open. The
  // message names the full field count, not the minimum: an identity array of 6 elements is
  // refused with the length expected for 10 fields.
  if (value.json().is_array() && value.json().size() < minimum) {
    error = base::decode_invalid_length(value.json().size(),
                                        base::record_length_expectation(expectation, fields.size())) +
            at_value(value);
    return std::nullopt;
  }
  // The record keeps using `error` for later field failures, so the string must live as long as
  // the returned reader.
  return RecordReader::open(value, expectation, fields, error, RecordForm::kObjectOrArray);
}

// One record type: its name, fields, array minimum and field reads.
template <class Record>
struct RecordSpec;

// An array carries no member names, so the order of kFields is what ties its elements to fields. A
// new field must be added to kFields, to read() and to the struct together, and kMinimum
// reconsidered.
template <>
struct RecordSpec<IdentityData> {
  static constexpr std::string_view kName = "struct IdentityData";
  static constexpr std::string_view kFields[] = {"pubkey",     "privkey_encrypted", "mailbox_id",      "tavrel_id",
                                                 "display_name", "device_id",       "created_at",      "chain_pubkey",
                                                 "device_chain_id", "master_key_encrypted"};
  // Ten fields, of which the last three (chain_pubkey, device_chain_id, master_key_encrypted) are
  // optional and may be cut off the end of an array, leaving 7.
  static constexpr std::size_t kMinimum = 7;
  static bool read(FieldReader& f, IdentityData& r) {
    // The && chain reads in kFields order and stops at the first failure, so the message in
    // `error` belongs to the first bad field and is not overwritten by a later one.
    return f.bytes("pubkey", r.pubkey) && f.bytes("privkey_encrypted", r.privkey_encrypted) &&
           f.text("mailbox_id", r.mailbox_id) && f.text("tavrel_id", r.tavrel_id) &&
           f.text("display_name", r.display_name) && f.text("device_id", r.device_id) &&
           f.integer("created_at", r.created_at) && f.bytes("chain_pubkey", r.chain_pubkey) &&
           f.text("device_chain_id", r.device_chain_id) && f.bytes("master_key_encrypted", r.master_key_encrypted);
  }
};

template <>
struct RecordSpec<ContactData> {
  static constexpr std::string_view kName = "struct ContactData";
  static constexpr std::string_view kFields[] = {
      "contact_id", "pubkey",        "mailbox_id", "alias",        "display_name",   "tavrel_id",      "tavrel_id_short",
      "trust_level", "created_at",   "psk_encrypted", "key_type",  "chain_pubkey",   "pairing_source", "device_chain_id"};
  // Fourteen fields less the three trailing optional ones, chain_pubkey, pairing_source and
  // device_chain_id. psk_encrypted and key_type may be null, but an array must still hold their
  // positions.
  static constexpr std::size_t kMinimum = 11;
  static bool read(FieldReader& f, ContactData& r) {
    return f.text("contact_id", r.contact_id) && f.bytes("pubkey", r.pubkey) && f.text("mailbox_id", r.mailbox_id) &&
           f.text("alias", r.alias) && f.text("display_name", r.display_name) && f.text("tavrel_id", r.tavrel_id) &&
           f.text("tavrel_id_short", r.tavrel_id_short) && f.text("trust_level", r.trust_level) &&
           f.integer("created_at", r.created_at) && f.bytes("psk_encrypted", r.psk_encrypted) &&
           f.text("key_type", r.key_type) && f.bytes("chain_pubkey", r.chain_pubkey) &&
           f.text("pairing_source", r.pairing_source) && f.text("device_chain_id", r.device_chain_id);
  }
};

template <>
struct RecordSpec<MessageData> {
  static constexpr std::string_view kName = "struct MessageData";
  static constexpr std::string_view kFields[] = {"message_id",        "contact_id",
                                                 "direction",         "content_type",
                                                 "plaintext_preview", "plaintext_body_encrypted",
                                                 "created_at"};
  // Equal to the field count: the last field, created_at, is required, so no tail can be dropped
  // from an array.
  static constexpr std::size_t kMinimum = 7;
  static bool read(FieldReader& f, MessageData& r) {
    return f.text("message_id", r.message_id) && f.text("contact_id", r.contact_id) &&
           f.text("direction", r.direction) && f.text("content_type", r.content_type) &&
           f.bytes("plaintext_preview", r.plaintext_preview) &&
           f.bytes("plaintext_body_encrypted", r.plaintext_body_encrypted) && f.integer("created_at", r.created_at);
  }
};

template <>
struct RecordSpec<MemoryRow> {
  static constexpr std::string_view kName = "struct MemoryRow";
  static constexpr std::string_view kFields[] = {"memory_id",       "contact_id", "memory_type",
                                                 "content",         "confidence", "source_messages",
                                                 "created_at",      "updated_at", "expires_at"};
  // All nine positions are needed in an array even though expires_at is optional; it has to be
  // given as null there, while an object may omit it.
  static constexpr std::size_t kMinimum = 9;
  static bool read(FieldReader& f, MemoryRow& r) {
    return f.text("memory_id", r.memory_id) && f.text("contact_id", r.contact_id) &&
           f.text("memory_type", r.memory_type) && f.text("content", r.content) &&
           f.number("confidence", r.confidence) && f.text("source_messages", r.source_messages) &&
           f.integer("created_at", r.created_at) && f.integer("updated_at", r.updated_at) &&
           f.integer("expires_at", r.expires_at);
  }
};

template <>
struct RecordSpec<ProfileRow> {
  static constexpr std::string_view kName = "struct ProfileRow";
  static constexpr std::string_view kFields[] = {"contact_id",         "interests",      "personality_tags",
                                                 "communication_style", "timezone_guess", "relationship_score",
                                                 "memory_tier",        "updated_at"};
  // The optional communication_style and timezone_guess stand in the middle, so an array cannot
  // shed them without shifting the fields behind them.
  static constexpr std::size_t kMinimum = 8;
  static bool read(FieldReader& f, ProfileRow& r) {
    return f.text("contact_id", r.contact_id) && f.text("interests", r.interests) &&
           f.text("personality_tags", r.personality_tags) && f.text("communication_style", r.communication_style) &&
           f.text("timezone_guess", r.timezone_guess) && f.number("relationship_score", r.relationship_score) &&
           f.text("memory_tier", r.memory_tier) && f.integer("updated_at", r.updated_at);
  }
};

template <>
struct RecordSpec<EventRow> {
  static constexpr std::string_view kName = "struct EventRow";
  static constexpr std::string_view kFields[] = {"event_id",   "contact_id",    "event_type", "event_date",
                                                 "recurrence", "reminder_days", "notes",      "created_at"};
  // Ends with the required created_at, so an array needs all eight elements, with null for a
  // missing recurrence or notes.
  static constexpr std::size_t kMinimum = 8;
  static bool read(FieldReader& f, EventRow& r) {
    return f.text("event_id", r.event_id) && f.text("contact_id", r.contact_id) &&
           f.text("event_type", r.event_type) && f.text("event_date", r.event_date) &&
           f.text("recurrence", r.recurrence) && f.integer("reminder_days", r.reminder_days) &&
           f.text("notes", r.notes) && f.integer("created_at", r.created_at);
  }
};

template <>
struct RecordSpec<TaskRow> {
  static constexpr std::string_view kName = "struct TaskRow";
  static constexpr std::string_view kFields[] = {"task_id",    "title",      "description", "task_type",   "priority",
                                                 "status",     "due_date",   "reminder_at", "contact_id",  "group_id",
                                                 "assigned_to", "tags",      "created_at",  "updated_at",  "completed_at"};
  // An array must have all fifteen elements, including a null completed_at for an unfinished task.
  static constexpr std::size_t kMinimum = 15;
  static bool read(FieldReader& f, TaskRow& r) {
    return f.text("task_id", r.task_id) && f.text("title", r.title) && f.text("description", r.description) &&
           f.text("task_type", r.task_type) && f.text("priority", r.priority) && f.text("status", r.status) &&
           f.integer("due_date", r.due_date) && f.integer("reminder_at", r.reminder_at) &&
           f.text("contact_id", r.contact_id) && f.text("group_id", r.group_id) &&
           f.text("assigned_to", r.assigned_to) && f.text("tags", r.tags) && f.integer("created_at", r.created_at) &&
           f.integer("updated_at", r.updated_at) && f.integer("completed_at", r.completed_at);
  }
};

// Fills `out` in place. On false it may hold the fields read before the fault, and `error` holds
// the message.
template <class Record>
bool read_record(ValueRef value, Record& out, std::string& error) {
  using Spec = RecordSpec<Record>;
  auto record = open_record(value, Spec::kName, Spec::kFields, Spec::kMinimum, error);
  if (!record) return false;
  FieldReader fields(*record, error);
  return Spec::read(fields, out);
}

// A list of records that turned out to hold only small integers: its first element is no record.
bool refuse_byte_list(ValueRef value, std::string_view expectation, std::string& error) {
  // The value arrives as plain bytes without child places, so the first number is found again in
  // the source text. The search starts one past the opening bracket: for "[ 12, 7]" at offset 0 it
  // skips the space, sets first to 2 and stops at 4, which spans the 12.
  const std::string_view text = value.document().text();
  std::size_t at = value.place().span.begin + 1;
  while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
  const std::size_t first = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  // front() needs at least one byte, so this may be called only for a non-empty byte value.
  error = base::decode_invalid_type(base::describe_unsigned(value.json().get_binary().front()), expectation) +
          value.document().after(base::json::Span{first, at});
  return false;
}

// Reads a JSON array into one record per element, in document order, and stops at the first
// element that fails.
template <class Record>
bool read_list(ValueRef value, std::vector<Record>& out, std::string& error) {
  // Must precede the array test: a list of small integers is held as binary, for which is_array()
  // is false, and it would be reported as not being a sequence although the source shows one.
  if (value.json().is_binary()) return refuse_byte_list(value, RecordSpec<Record>::kName, error);
  if (!value.json().is_array()) {
    error = base::decode_invalid_type(base::json::describe_json(value.json()), "a sequence") + at_value(value);
    return false;
  }
  const std::vector<ValueRef> elements = value.children();
  // Sized up front so that each record is default-constructed, with its optionals empty, and then
  // filled where it stands. An empty list gives an empty vector and succeeds.
  out.resize(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (!read_record(elements[i], out[i], error)) return false;
  }
  return true;
}

// A list member of a document record.
template <class Record>
bool read_list_field(RecordReader& document, std::string_view name, std::vector<Record>& out, std::string& error) {
  // The member itself is required: a document without it is refused, while an empty list is
  // accepted.
  const auto value = document.required(name);
  return value && read_list(*value, out, error);
}

// The read_document overloads choose the document shape from the type of `out`. They have to be
// declared above read_entry, whose template body looks them up by name.
bool read_document(ValueRef value, MemoryBackupData& out, std::string& error) {
  static constexpr std::string_view kFields[] = {"memories", "profiles", "events"};
  auto document = open_record(value, "struct MemoryBackupData", kFields, 3, error);
  return document && read_list_field(*document, "memories", out.memories, error) &&
         read_list_field(*document, "profiles", out.profiles, error) &&
         read_list_field(*document, "events", out.events, error);
}

bool read_document(ValueRef value, TaskBackupData& out, std::string& error) {
  static constexpr std::string_view kFields[] = {"tasks"};
  auto document = open_record(value, "struct TaskBackupData", kFields, 1, error);
  return document && read_list_field(*document, "tasks", out.tasks, error);
}

bool read_document(ValueRef value, IdentityData& out, std::string& error) { return read_record(value, out, error); }

// Contacts and messages have no enclosing record; the root of their document is the list itself.
template <class Record>
bool read_document(ValueRef value, std::vector<Record>& out, std::string& error) {
  return read_list(value, out, error);
}

// Parses the whole plaintext as one document of type T; "deserialize {what}: {message}".
template <class T>
Result<T> read_entry(std::span<const std::uint8_t> plaintext, std::string_view what) {
  // A view over the caller's bytes, not a copy, so the plaintext must stay alive until the parse
  // is done.
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  const auto failed = [what](const std::string& message) {
    return fail(AgentError::backup("deserialize " + std::string(what) + ": " + message));
  };
  // With byte_arrays on, lists of small integers can arrive as binary values instead of arrays;
  // bytes_value and read_list both handle that form and depend on this setting.
  auto document = base::json::read_strict(text, {.max_depth = kEntryDepth, .byte_arrays = true});
  if (!document) return failed(document.error());
  T out{};
  std::string error;
  // Syntax errors above and shape errors here get the same prefix, so a caller sees for example
  // "deserialize contacts: " followed by the message and its place.
  if (!read_document(document->root(), out, error)) return failed(error);
  return out;
}

SqlValue text_value(const std::string& text) { return text; }
// None becomes SQL NULL, while an empty string stays an empty string, so the two remain distinct
// in the table.
SqlValue text_value(const std::optional<std::string>& text) {
  return text ? SqlValue(*text) : SqlValue(std::monostate{});
}
SqlValue blob_value(const BackupBytes& bytes) { return Blob(bytes); }
// Same rule for bytes: none is NULL, and an empty list is a blob of length zero.
SqlValue blob_value(const std::optional<BackupBytes>& bytes) {
  return bytes ? SqlValue(Blob(*bytes)) : SqlValue(std::monostate{});
}
SqlValue integer_value(std::int64_t value) { return value; }
SqlValue integer_value(const std::optional<std::int64_t>& value) {
  return value ? SqlValue(*value) : SqlValue(std::monostate{});
}

// OR IGNORE skips a row that would break a uniqueness, NOT NULL or CHECK constraint and still
// succeeds, so a stored contact is kept as it is. The pairing state is the literal 'paired', since
// ContactData carries none; it takes no parameter, which is why created_at is ?9 right after
// trust_level at ?8.
constexpr std::string_view kContactInsert =
    "INSERT OR IGNORE INTO contacts (contact_id, pubkey, mailbox_id, alias, display_name, tavrel_id, tavrel_id_short, "
    "trust_level, pairing_state, created_at, chain_pubkey, pairing_source, device_chain_id) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, 'paired', ?9, ?10, ?11, ?12)";
// The key lives in its own table, filled from the psk_encrypted and key_type members of the
// contact record.
constexpr std::string_view kPairingKeyInsert =
    "INSERT OR IGNORE INTO pairing_keys (contact_id, psk_encrypted, key_type, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kMessageInsert =
    "INSERT OR IGNORE INTO messages (message_id, contact_id, direction, content_type, plaintext_preview, "
    "plaintext_body_encrypted, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kMemoryInsert =
    "INSERT OR IGNORE INTO friend_memories (memory_id, contact_id, memory_type, content, confidence, source_messages, "
    "created_at, updated_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kProfileInsert =
    "INSERT OR IGNORE INTO friend_profiles (contact_id, interests, personality_tags, communication_style, "
    "timezone_guess, relationship_score, memory_tier, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kEventInsert =
    "INSERT OR IGNORE INTO friend_events (event_id, contact_id, event_type, event_date, recurrence, reminder_days, "
    "notes, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view kTaskInsert =
    "INSERT OR IGNORE INTO tasks (task_id, title, description, task_type, priority, status, due_date, reminder_at, "
    "contact_id, group_id, assigned_to, tags, created_at, updated_at, completed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// One statement prepared, bound, run and released for this row alone.
Result<void> insert_row(Connection& c, std::string_view sql, std::span<const SqlValue> values) {
  // The success value of execute is dropped, so a row that was ignored counts as done, just like
  // one that was inserted.
  auto done = c.execute(sql, values);
  if (!done) return fail(std::move(done).error());
  return {};
}

Result<void> insert_contact(Connection& c, const ContactData& r) {
  // The order here must follow the parameter numbers of kContactInsert: the first element is ?1
  // and device_chain_id, the twelfth, is ?12. The same pairing holds for the other insert
  // functions and their statements.
  const SqlValue contact[] = {text_value(r.contact_id),      blob_value(r.pubkey),         text_value(r.mailbox_id),
                              text_value(r.alias),           text_value(r.display_name),   text_value(r.tavrel_id),
                              text_value(r.tavrel_id_short), text_value(r.trust_level),    integer_value(r.created_at),
                              blob_value(r.chain_pubkey),    text_value(r.pairing_source), text_value(r.device_chain_id)};
  // The contact goes in first because the pairing key row refers to it by contact_id. An ignored
  // contact also reports success, so the key insert is still tried for a contact that was already
  // stored.
  if (auto done = insert_row(c, kContactInsert, contact); !done) return done;
  // Without a key there is no pairing row at all, and a key_type given alone is not stored.
  if (!r.psk_encrypted) return {};
  // A key without a type is stored as "psk", and the contact's created_at serves as the creation
  // time of the key.
  const SqlValue pairing[] = {text_value(r.contact_id), blob_value(*r.psk_encrypted),
                              SqlValue(r.key_type.value_or("psk")), integer_value(r.created_at)};
  return insert_row(c, kPairingKeyInsert, pairing);
}

Result<void> insert_message(Connection& c, const MessageData& r) {
  const SqlValue values[] = {text_value(r.message_id),        text_value(r.contact_id),
                             text_value(r.direction),         text_value(r.content_type),
                             blob_value(r.plaintext_preview), blob_value(r.plaintext_body_encrypted),
                             integer_value(r.created_at)};
  return insert_row(c, kMessageInsert, values);
}

Result<void> insert_memory(Connection& c, const MemoryRow& r) {
  const SqlValue values[] = {text_value(r.memory_id),    text_value(r.contact_id),      text_value(r.memory_type),
                             text_value(r.content),      SqlValue(r.confidence),        text_value(r.source_messages),
                             integer_value(r.created_at), integer_value(r.updated_at), integer_value(r.expires_at)};
  return insert_row(c, kMemoryInsert, values);
}

Result<void> insert_profile(Connection& c, const ProfileRow& r) {
  const SqlValue values[] = {text_value(r.contact_id),     text_value(r.interests),
                             text_value(r.personality_tags), text_value(r.communication_style),
                             text_value(r.timezone_guess), SqlValue(r.relationship_score),
                             text_value(r.memory_tier),    integer_value(r.updated_at)};
  return insert_row(c, kProfileInsert, values);
}

Result<void> insert_event(Connection& c, const EventRow& r) {
  const SqlValue values[] = {text_value(r.event_id),   text_value(r.contact_id),       text_value(r.event_type),
                             text_value(r.event_date), text_value(r.recurrence),       integer_value(r.reminder_days),
                             text_value(r.notes),      integer_value(r.created_at)};
  return insert_row(c, kEventInsert, values);
}

Result<void> insert_task(Connection& c, const TaskRow& r) {
  const SqlValue values[] = {text_value(r.task_id),      text_value(r.title),         text_value(r.description),
                             text_value(r.task_type),    text_value(r.priority),      text_value(r.status),
                             integer_value(r.due_date),  integer_value(r.reminder_at), text_value(r.contact_id),
                             text_value(r.group_id),     text_value(r.assigned_to),   text_value(r.tags),
                             integer_value(r.created_at), integer_value(r.updated_at), integer_value(r.completed_at)};
  return insert_row(c, kTaskInsert, values);
}

// Stops at the first database error and hands it back to the enclosing transaction. Ignored
// duplicates do not stop the loop, so when two rows of one entry share a unique key the earlier
// one stays.
template <class Row, class Insert>
Result<void> insert_all(Connection& c, const std::vector<Row>& rows, Insert insert) {
  for (const Row& row : rows) {
    if (auto done = insert(c, row); !done) return done;
  }
  return {};
}

}  // namespace

Result<BackupBytes> open_backup_entry(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sealed,
                                      std::string_view name) {
  // Shorter input gets its own message and never reaches decryption; exactly 24 bytes passes this
  // test and is left to open_sealed_blob to judge.
  if (sealed.size() < 24) return fail(AgentError::backup("encrypted data too short"));
  // The entry name is authenticated along with the data, so it must match byte for byte the name
  // used when sealing. An entry sealed under one name does not open under another, even with the
  // right key.
  const std::span<const std::uint8_t> associated(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
  auto opened = open_sealed_blob(key, sealed, associated);
  // The underlying reason is replaced by one fixed message, so a wrong key, a wrong name and
  // altered data look the same to the caller.
  if (!opened) return fail(AgentError::backup("decrypt: aead::Error"));
  return opened;
}

Result<IdentityData> read_identity_entry(std::span<const std::uint8_t> plaintext) {
  return read_entry<IdentityData>(plaintext, "identity");
}
Result<std::vector<ContactData>> read_contact_entry(std::span<const std::uint8_t> plaintext) {
  return read_entry<std::vector<ContactData>>(plaintext, "contacts");
}
Result<std::vector<MessageData>> read_message_entry(std::span<const std::uint8_t> plaintext) {
  return read_entry<std::vector<MessageData>>(plaintext, "messages");
}
Result<MemoryBackupData> read_memory_entry(std::span<const std::uint8_t> plaintext) {
  return read_entry<MemoryBackupData>(plaintext, "memories");
}
Result<TaskBackupData> read_task_entry(std::span<const std::uint8_t> plaintext) {
  return read_entry<TaskBackupData>(plaintext, "tasks");
}

// The contacts and their pairing keys share one transaction, separate from those of the other
// entries.
Result<void> restore_contact_entry(Database& db, const std::vector<ContactData>& contacts) {
  return db.with_transaction([&](Connection& c) { return insert_all(c, contacts, insert_contact); });
}

Result<void> restore_message_entry(Database& db, const std::vector<MessageData>& messages) {
  return db.with_transaction([&](Connection& c) { return insert_all(c, messages, insert_message); });
}

// Memories, profiles and events run in a single transaction, in that order; an error in one list
// returns at once and the lists after it are not tried.
Result<void> restore_memory_entry(Database& db, const MemoryBackupData& data) {
  return db.with_transaction([&](Connection& c) -> Result<void> {
    if (auto done = insert_all(c, data.memories, insert_memory); !done) return done;
    if (auto done = insert_all(c, data.profiles, insert_profile); !done) return done;
    return insert_all(c, data.events, insert_event);
  });
}

// Takes the bare rows, so a caller passes the `tasks` member of what read_task_entry returned.
Result<void> restore_task_entry(Database& db, const std::vector<TaskRow>& tasks) {
  return db.with_transaction([&](Connection& c) { return insert_all(c, tasks, insert_task); });
}

}  // namespace tavrel::agent
