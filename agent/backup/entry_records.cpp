/*
 * Reads the rows to back up from SQLite, writes them as compact JSON documents and seals each
 * document as a named backup entry. Small tables go through record vectors, while message rows are
 * written straight from the statement into the output buffer. A strict column reader turns the
 * first unexpected storage class or invalid text into an error that ends the export. Documents are
 * built behind room kept for the nonce, so sealing encrypts them where they lie. The same writers
 * also return the plain JSON without sealing it.
 */
#include "agent/backup/entry_records.hpp"

#include <sodium.h>
#include <sqlite3.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "agent/storage/database.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace {

// The column order is a contract: the row readers below fetch by position, so a column added or
// moved here has to change there as well. The same holds for the other statements.
constexpr std::string_view kIdentitySql =
    "SELECT pubkey, privkey_encrypted, mailbox_id, tavrel_id, display_name, device_id, created_at, chain_pubkey, "
    "device_chain_id FROM identity WHERE id = 1";
// The left join keeps contacts without a pairing key; their columns 9 and 10 come back NULL and
// end up as JSON null.
constexpr std::string_view kContactsSql =
    "SELECT c.contact_id, c.pubkey, c.mailbox_id, c.alias, c.display_name, c.tavrel_id, c.tavrel_id_short, "
    "c.trust_level, c.created_at, pk.psk_encrypted, pk.key_type, c.chain_pubkey, c.pairing_source, "
    "c.device_chain_id FROM contacts c LEFT JOIN pairing_keys pk ON c.contact_id = pk.contact_id";
// Group rows carry no contact and the format has no group member: they could never come back.
constexpr std::string_view kMessagesSql =
    "SELECT message_id, contact_id, direction, content_type, plaintext_preview, plaintext_body_encrypted, created_at "
    "FROM messages WHERE contact_id IS NOT NULL";
constexpr std::string_view kMemoriesSql =
    "SELECT memory_id, contact_id, memory_type, content, confidence, source_messages, created_at, updated_at, "
    "expires_at FROM friend_memories";
constexpr std::string_view kProfilesSql =
    "SELECT contact_id, interests, personality_tags, communication_style, timezone_guess, relationship_score, "
    "memory_tier, updated_at FROM friend_profiles";
constexpr std::string_view kEventsSql =
    "SELECT event_id, contact_id, event_type, event_date, recurrence, reminder_days, notes, created_at FROM "
    "friend_events";
constexpr std::string_view kTasksSql =
    "SELECT task_id, title, description, task_type, priority, status, due_date, reminder_at, contact_id, group_id, "
    "assigned_to, tags, created_at, updated_at, completed_at FROM tasks";

// Names a storage class for the error text; the default covers SQLITE_BLOB, the one class without
// a case.
std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// Reads one row's columns with the strict storage-class rules of the entry format. The first
// failure is kept in `error`.
class StrictColumns {
 public:
  // Borrows the statement, which must stay on its current row while columns are read.
  explicit StrictColumns(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // The storage class is tested before the value is fetched, because SQLite would otherwise
  // convert a number to text without complaint and the strictness would be lost.
  bool text(int i, std::string& out) {
    if (type(i) != SQLITE_TEXT) return mistyped(i);
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The length is asked for after the text, as SQLite requires for a matching byte count, and it
    // keeps embedded null characters that a C string would cut off.
    out.assign(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    if (!base::is_valid_utf8(out)) {
      return failed(fmt::format("invalid UTF-8 in column {} at index: {}", column_name(i), i));
    }
    return true;
  }
  // NULL leaves the target alone, so the caller has to pass an empty optional; the readers do, by
  // using a fresh row each time.
  bool text(int i, std::optional<std::string>& out) {
    if (type(i) == SQLITE_NULL) return true;
    return text(i, out.emplace());
  }
  bool bytes(int i, BackupBytes& out) {
    if (type(i) != SQLITE_BLOB) return mistyped(i);
    // SQLite returns a null pointer for a zero-length blob; with a length of 0 the assignment then
    // simply yields an empty vector.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    out.assign(data, data + sqlite3_column_bytes(stmt_, i));
    return true;
  }
  bool bytes(int i, std::optional<BackupBytes>& out) {
    if (type(i) == SQLITE_NULL) return true;
    return bytes(i, out.emplace());
  }
  // Views into the current row, valid until the next step: the message rows are written without
  // being copied into records first.
  bool text(int i, std::string_view& out) {
    if (type(i) != SQLITE_TEXT) return mistyped(i);
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    out = std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    if (!base::is_valid_utf8(out)) {
      return failed(fmt::format("invalid UTF-8 in column {} at index: {}", column_name(i), i));
    }
    return true;
  }
  // Keeps NULL and an empty blob apart: the first leaves the optional empty and is written as
  // null, the second becomes an empty span and is written as [].
  bool bytes(int i, std::optional<std::span<const std::uint8_t>>& out) {
    if (type(i) == SQLITE_NULL) return true;
    if (type(i) != SQLITE_BLOB) return mistyped(i);
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    out.emplace(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    return true;
  }
  bool integer(int i, std::int64_t& out) {
    if (type(i) != SQLITE_INTEGER) return mistyped(i);
    out = sqlite3_column_int64(stmt_, i);
    return true;
  }
  bool integer(int i, std::optional<std::int64_t>& out) {
    if (type(i) == SQLITE_NULL) return true;
    return integer(i, out.emplace());
  }
  // Accepts an integer as well, so a score stored as 1 reads as 1.0.
  bool number(int i, double& out) {
    const int t = type(i);
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return mistyped(i);
    out = sqlite3_column_double(stmt_, i);
    return true;
  }

  // Meaningful only after a read has returned false; it moves the stored error out.
  AgentError take_error() { return std::move(error_); }

 private:
  int type(int i) const { return sqlite3_column_type(stmt_, i); }
  std::string_view column_name(int i) const {
    const char* name = sqlite3_column_name(stmt_, i);
    return name != nullptr ? name : "";
  }
  bool mistyped(int i) {
    return failed(
        fmt::format("Invalid column type {} at index: {}, name: {}", storage_class_name(type(i)), i, column_name(i)));
  }
  // Returns false so that a reader can record the failure and leave in one statement, which also
  // stops the && chains of the row readers.
  bool failed(std::string text) {
    error_ = AgentError::database(std::move(text));
    return false;
  }

  sqlite3_stmt* stmt_;
  AgentError error_;
};

// Every row of `sql` read by `read_row(StrictColumns&, Row&)`, under one hold of the mutex.
template <class Row, class ReadRow>
Result<std::vector<Row>> read_rows(Database& db, std::string_view sql, ReadRow read_row, std::size_t limit = SIZE_MAX) {
  // The statement is created and destroyed inside the callback, so it never outlives the hold on
  // the connection.
  return db.with_connection([&](Connection& c) -> Result<std::vector<Row>> {
    auto stmt = c.prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    std::vector<Row> rows;
    // The limit is tested before stepping: with a limit of 1, the second row is never asked for.
    while (rows.size() < limit) {
      auto step = stmt->step();
      if (!step) return fail(std::move(step).error());
      if (!*step) break;
      StrictColumns columns(stmt->raw());
      // A new record per row, so that a NULL column cannot keep the value of the row before.
      Row row;
      // One bad row fails the whole read; rows already collected are dropped rather than backed up
      // in part.
      if (!read_row(columns, row)) return fail(columns.take_error());
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// The type of each field picks the overload, and with it whether NULL is accepted. The chain stops
// at the first failing column. The field master_key_encrypted has no column here;
// export_backup_entries fills it in.
bool read_identity_row(StrictColumns& c, IdentityData& r) {
  return c.bytes(0, r.pubkey) && c.bytes(1, r.privkey_encrypted) && c.text(2, r.mailbox_id) &&
         c.text(3, r.tavrel_id) && c.text(4, r.display_name) && c.text(5, r.device_id) &&
         c.integer(6, r.created_at) && c.bytes(7, r.chain_pubkey) && c.text(8, r.device_chain_id);
}

// Columns 9 and 10 come from the joined pairing key; the others belong to the contact itself.
bool read_contact_row(StrictColumns& c, ContactData& r) {
  return c.text(0, r.contact_id) && c.bytes(1, r.pubkey) && c.text(2, r.mailbox_id) && c.text(3, r.alias) &&
         c.text(4, r.display_name) && c.text(5, r.tavrel_id) && c.text(6, r.tavrel_id_short) &&
         c.text(7, r.trust_level) && c.integer(8, r.created_at) && c.bytes(9, r.psk_encrypted) &&
         c.text(10, r.key_type) && c.bytes(11, r.chain_pubkey) && c.text(12, r.pairing_source) &&
         c.text(13, r.device_chain_id);
}

bool read_memory_row(StrictColumns& c, MemoryRow& r) {
  return c.text(0, r.memory_id) && c.text(1, r.contact_id) && c.text(2, r.memory_type) && c.text(3, r.content) &&
         c.number(4, r.confidence) && c.text(5, r.source_messages) && c.integer(6, r.created_at) &&
         c.integer(7, r.updated_at) && c.integer(8, r.expires_at);
}

bool read_profile_row(StrictColumns& c, ProfileRow& r) {
  return c.text(0, r.contact_id) && c.text(1, r.interests) && c.text(2, r.personality_tags) &&
         c.text(3, r.communication_style) && c.text(4, r.timezone_guess) && c.number(5, r.relationship_score) &&
         c.text(6, r.memory_tier) && c.integer(7, r.updated_at);
}

bool read_event_row(StrictColumns& c, EventRow& r) {
  return c.text(0, r.event_id) && c.text(1, r.contact_id) && c.text(2, r.event_type) && c.text(3, r.event_date) &&
         c.text(4, r.recurrence) && c.integer(5, r.reminder_days) && c.text(6, r.notes) && c.integer(7, r.created_at);
}

bool read_task_row(StrictColumns& c, TaskRow& r) {
  return c.text(0, r.task_id) && c.text(1, r.title) && c.text(2, r.description) && c.text(3, r.task_type) &&
         c.text(4, r.priority) && c.text(5, r.status) && c.integer(6, r.due_date) && c.integer(7, r.reminder_at) &&
         c.text(8, r.contact_id) && c.text(9, r.group_id) && c.text(10, r.assigned_to) && c.text(11, r.tags) &&
         c.integer(12, r.created_at) && c.integer(13, r.updated_at) && c.integer(14, r.completed_at);
}

// A table that is missing gives no rows; every other failure stands.
template <class Row>
Result<std::vector<Row>> tolerate_missing_table(Result<std::vector<Row>> rows) {
  // Recognises the case by SQLite's own message. It is applied to memories, profiles, events and
  // tasks; identity, contacts and messages have to exist, and the export fails without them.
  if (!rows && rows.error().kind() == AgentErrorKind::kDatabase &&
      rows.error().detail().find("no such table") != std::string::npos) {
    return std::vector<Row>{};
  }
  return rows;
}

// The decimal text of every byte value with its separator, so a blob is written by copying.
struct ByteTexts {
  // Four characters hold the longest form, "255,".
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> length{};
  ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      // Three characters are enough for any byte value, so the conversion cannot fail. For 7 the
      // text is "7," with length 2, for 255 it is "255," with length 4.
      const auto end = std::to_chars(text[v].data(), text[v].data() + 3, v).ptr;
      *end = ',';
      length[v] = static_cast<std::uint8_t>(end - text[v].data() + 1);
    }
  }
};

// The bytes of a document being written, room for the sealed entry's nonce kept in front so that
// the document is sealed where it lies.
class DocumentBuffer {
 public:
  // The capacity includes room for the tag, so when the estimate holds, neither writing nor
  // sealing has to move the bytes. The nonce room becomes part of the contents at once, and text
  // is appended behind it.
  explicit DocumentBuffer(std::size_t reserve = 0) {
    bytes_.reserve(kNonceRoom + reserve + kTagRoom);
    bytes_.resize(kNonceRoom);
    // Has to follow the reservation, as it works on the address and capacity of the allocated
    // block. A buffer that later grows into a new block does not ask again.
    ask_for_huge_pages();
  }
  void operator+=(char ch) { bytes_.push_back(static_cast<std::uint8_t>(ch)); }
  void operator+=(std::string_view text) { append(text.data(), text.size()); }
  void append(const char* text, std::size_t size) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(text);
    bytes_.insert(bytes_.end(), first, first + size);
  }
  void append(const char* first, const char* last) { append(first, static_cast<std::size_t>(last - first)); }
  std::size_t size() const { return bytes_.size(); }
  void resize(std::size_t size) { bytes_.resize(size); }
  char* data() { return reinterpret_cast<char*>(bytes_.data()); }
  char& back() { return reinterpret_cast<char&>(bytes_.back()); }

  std::span<const std::uint8_t> document() const { return std::span(bytes_).subspan(kNonceRoom); }
  // A copy of the JSON alone, without the nonce room; only meaningful before sealing.
  std::string text() const { return std::string(reinterpret_cast<const char*>(bytes_.data()) + kNonceRoom, bytes_.size() - kNonceRoom); }
  // Seals the document in place: nonce || ciphertext || tag, `name` as associated data.
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t, 32> key, std::string_view name) && {
    // Taken before the buffer grows by the tag. A document of 100 bytes lies in a buffer of 124,
    // which becomes 140: nonce 24, ciphertext 100, tag 16.
    const std::size_t length = bytes_.size() - kNonceRoom;
    bytes_.resize(bytes_.size() + kTagRoom);
    // A fresh random nonce for each document. It is written before the encryption, which reads it
    // from the front of the same buffer.
    randombytes_buf(bytes_.data(), kNonceRoom);
    unsigned long long sealed = 0;
    // Source and target are the same address, which libsodium allows for this function; the tag
    // lands in the 16 bytes just added.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            bytes_.data() + kNonceRoom, &sealed, bytes_.data() + kNonceRoom, length,
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr, bytes_.data(), key.data()) != 0) {
      return fail(AgentError(AgentErrorKind::kBackup, "encrypt: aead encrypt failed"));
    }
    // The buffer leaves with the result. The method can be called only on an expiring object,
    // which shows at the call that the document is used up.
    return std::move(bytes_);
  }

 private:
  // A document of many megabytes is written once from front to back into memory nobody touched
  // before: faulted in 4 KiB at a time, its page faults cost more than writing it. Huge pages for
  // the whole 2 MiB blocks inside it fault it in 512 times less often; only advice, so a kernel
  // without them changes nothing.
  void ask_for_huge_pages() {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto first = reinterpret_cast<std::uintptr_t>(bytes_.data());
    // The start is rounded up and the end down to 2 MiB, so only whole blocks inside the buffer
    // are advised. A block at 5 MiB with a capacity of 6 MiB gives the range from 6 to 10 MiB; a
    // small buffer gives an empty range, and the call is skipped.
    const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (first + bytes_.capacity()) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  }

  static constexpr std::size_t kNonceRoom = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  static constexpr std::size_t kTagRoom = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  std::vector<std::uint8_t> bytes_;
};

// A compact JSON writer into one buffer. The caller writes members in order; commas are placed here.
class JsonWriter {
 public:
  // Keeps a reference, so the buffer must outlive the writer and must not be moved while writing
  // goes on.
  explicit JsonWriter(DocumentBuffer& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The name is copied without escaping, so it must be plain text with no quotes, backslashes or
  // control characters. The flag tells the value that follows not to place a comma. Returning the
  // writer allows the key and its value to stand in one statement.
  JsonWriter& key(std::string_view name) {
    separate();
    out_ += '"';
    out_ += name;
    out_ += "\":";
    after_key_ = true;
    return *this;
  }
  void string(std::string_view text) {
    separate();
    out_ += '"';
    // Works byte by byte: the parts of a multi-byte UTF-8 character are all 0x80 or above and pass
    // through unchanged. Validity is not checked here; rows from the database were checked when
    // read.
    for (const char ch : text) escape(ch);
    out_ += '"';
  }
  void string(const std::string& text) { string(std::string_view(text)); }
  void string(const std::optional<std::string>& text) { text ? string(*text) : null(); }
  // Writes a blob as an array of decimal numbers. The bytes 7 and 255 first become "[7,255," and
  // then the last comma gives way to the bracket: "[7,255]".
  void bytes(std::span<const std::uint8_t> data) {
    // Built once, on the first call, and shared by later ones.
    static const ByteTexts kTexts;
    separate();
    // Each run of values is written into a chunk on the stack, four bytes copied per value and the
    // end moved by its length, then appended at its real length: the document is written once, never
    // zero-filled for the longest form first (a second pass over every page of a large document).
    constexpr std::size_t kRun = 256;
    // Room for the opening bracket, 256 values of four characters and the closing bracket, 1,026
    // in all.
    std::array<char, 1 + 4 * kRun + 1> chunk;
    char* at = chunk.data();
    *at++ = '[';
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t run = std::min(kRun, data.size() - done);
      for (const std::uint8_t b : data.subspan(done, run)) {
        // Copying a fixed four bytes avoids a copy of variable length. Characters beyond the real
        // length are overwritten by the next value or left out of the append.
        std::memcpy(at, kTexts.text[b].data(), 4);
        at += kTexts.length[b];
      }
      done += run;
      // The last run stays in the chunk, so that its final comma can still be taken back below.
      if (done == data.size()) break;
      out_.append(chunk.data(), at);
      at = chunk.data();
    }
    // An empty blob has no separator to remove; stepping back would erase the opening bracket.
    if (!data.empty()) --at;  // the last separator
    *at++ = ']';
    out_.append(chunk.data(), at);
  }
  void bytes(const std::optional<std::span<const std::uint8_t>>& data) { data ? bytes(*data) : null(); }
  void bytes(const BackupBytes& data) { bytes(std::span<const std::uint8_t>(data)); }
  void bytes(const std::optional<BackupBytes>& data) { data ? bytes(*data) : null(); }
  void integer(std::int64_t value) {
    separate();
    // The longest int64, the minimum with its sign, takes 20 characters.
    std::array<char, 24> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    out_.append(text.data(), end);
  }
  void integer(const std::optional<std::int64_t>& value) { value ? integer(*value) : null(); }
  void number(double value) {
    // JSON has no form for NaN or infinity, so they become null. The test precedes separate()
    // because null() places the separator itself; doing it twice would spoil the commas.
    if (!std::isfinite(value)) return null();
    separate();
    std::array<char, 32> text{};
    // The shortest text that reads back as the same double: 0.1 stays 0.1, and 1.0 is written as
    // 1.
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
    out_.append(text.data(), end);
  }
  void null() {
    separate();
    out_ += "null";
  }

 private:
  // The container counts as a value of its parent, so the comma is settled there before a new
  // level is pushed.
  void open(char bracket) {
    separate();
    out_ += bracket;
    first_.push_back(true);
  }
  // Must match an open() of the same kind; the writer does not check this, and a surplus close
  // would pop an empty stack.
  void close(char bracket) {
    out_ += bracket;
    first_.pop_back();
  }
  // A comma before every value of a container but its first; none right after a key.
  void separate() {
    // For {"a":1,"b":2} the key a finds its object still marked as first and writes no comma, the
    // value 1 only clears this flag, and the key b writes the comma.
    if (after_key_) {
      after_key_ = false;
      return;
    }
    // Outside a container there is a single top-level value, which needs no separator.
    if (first_.empty()) return;
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  void escape(char ch) {
    switch (ch) {
      case '"': out_ += "\\\""; return;
      case '\\': out_ += "\\\\"; return;
      case '\n': out_ += "\\n"; return;
      case '\r': out_ += "\\r"; return;
      case '\t': out_ += "\\t"; return;
      case '\b': out_ += "\\b"; return;
      case '\f': out_ += "\\f"; return;
      default: break;
    }
    if (static_cast<unsigned char>(ch) < 0x20) {
      out_ += std::string_view(fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(ch))));
      return;
    }
    out_ += ch;
  }

  DocumentBuffer& out_;
  // One flag per open container, innermost last, true until its first member or element is
  // written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// The member names are part of the stored format, so a renamed field in the record must not rename
// them. Absent optional values are written as null, not left out.
void write_identity(JsonWriter& w, const IdentityData& r) {
  w.begin_object();
  w.key("pubkey").bytes(r.pubkey);
  w.key("privkey_encrypted").bytes(r.privkey_encrypted);
  w.key("mailbox_id").string(r.mailbox_id);
  w.key("tavrel_id").string(r.tavrel_id);
  w.key("display_name").string(r.display_name);
  w.key("device_id").string(r.device_id);
  w.key("created_at").integer(r.created_at);
  w.key("chain_pubkey").bytes(r.chain_pubkey);
  w.key("device_chain_id").string(r.device_chain_id);
  w.key("master_key_encrypted").bytes(r.master_key_encrypted);
  w.end_object();
}

void write_contact(JsonWriter& w, const ContactData& r) {
  w.begin_object();
  w.key("contact_id").string(r.contact_id);
  w.key("pubkey").bytes(r.pubkey);
  w.key("mailbox_id").string(r.mailbox_id);
  w.key("alias").string(r.alias);
  w.key("display_name").string(r.display_name);
  w.key("tavrel_id").string(r.tavrel_id);
  w.key("tavrel_id_short").string(r.tavrel_id_short);
  w.key("trust_level").string(r.trust_level);
  w.key("created_at").integer(r.created_at);
  w.key("psk_encrypted").bytes(r.psk_encrypted);
  w.key("key_type").string(r.key_type);
  w.key("chain_pubkey").bytes(r.chain_pubkey);
  w.key("pairing_source").string(r.pairing_source);
  w.key("device_chain_id").string(r.device_chain_id);
  w.end_object();
}

// A message row as the statement holds it.
struct MessageView {
  std::string_view message_id;
  std::string_view contact_id;
  std::string_view direction;
  std::string_view content_type;
  std::optional<std::span<const std::uint8_t>> plaintext_preview;
  std::optional<std::span<const std::uint8_t>> plaintext_body_encrypted;
  std::int64_t created_at = 0;
};

// Text lands in the string_view overload, which checks UTF-8 just as the copying one does.
bool read_message_view(StrictColumns& c, MessageView& r) {
  return c.text(0, r.message_id) && c.text(1, r.contact_id) && c.text(2, r.direction) && c.text(3, r.content_type) &&
         c.bytes(4, r.plaintext_preview) && c.bytes(5, r.plaintext_body_encrypted) && c.integer(6, r.created_at);
}

template <class Message>
void write_message(JsonWriter& w, const Message& r) {
  // Shared by rows viewed in place and by MessageData records, so that both ways give the same
  // JSON for the same values.
  w.begin_object();
  w.key("message_id").string(r.message_id);
  w.key("contact_id").string(r.contact_id);
  w.key("direction").string(r.direction);
  w.key("content_type").string(r.content_type);
  w.key("plaintext_preview").bytes(r.plaintext_preview);
  w.key("plaintext_body_encrypted").bytes(r.plaintext_body_encrypted);
  w.key("created_at").integer(r.created_at);
  w.end_object();
}

void write_memory(JsonWriter& w, const MemoryRow& r) {
  w.begin_object();
  w.key("memory_id").string(r.memory_id);
  w.key("contact_id").string(r.contact_id);
  w.key("memory_type").string(r.memory_type);
  w.key("content").string(r.content);
  w.key("confidence").number(r.confidence);
  w.key("source_messages").string(r.source_messages);
  w.key("created_at").integer(r.created_at);
  w.key("updated_at").integer(r.updated_at);
  w.key("expires_at").integer(r.expires_at);
  w.end_object();
}

void write_profile(JsonWriter& w, const ProfileRow& r) {
  w.begin_object();
  w.key("contact_id").string(r.contact_id);
  w.key("interests").string(r.interests);
  w.key("personality_tags").string(r.personality_tags);
  w.key("communication_style").string(r.communication_style);
  w.key("timezone_guess").string(r.timezone_guess);
  w.key("relationship_score").number(r.relationship_score);
  w.key("memory_tier").string(r.memory_tier);
  w.key("updated_at").integer(r.updated_at);
  w.end_object();
}

void write_event(JsonWriter& w, const EventRow& r) {
  w.begin_object();
  w.key("event_id").string(r.event_id);
  w.key("contact_id").string(r.contact_id);
  w.key("event_type").string(r.event_type);
  w.key("event_date").string(r.event_date);
  w.key("recurrence").string(r.recurrence);
  w.key("reminder_days").integer(r.reminder_days);
  w.key("notes").string(r.notes);
  w.key("created_at").integer(r.created_at);
  w.end_object();
}

void write_task(JsonWriter& w, const TaskRow& r) {
  w.begin_object();
  w.key("task_id").string(r.task_id);
  w.key("title").string(r.title);
  w.key("description").string(r.description);
  w.key("task_type").string(r.task_type);
  w.key("priority").string(r.priority);
  w.key("status").string(r.status);
  w.key("due_date").integer(r.due_date);
  w.key("reminder_at").integer(r.reminder_at);
  w.key("contact_id").string(r.contact_id);
  w.key("group_id").string(r.group_id);
  w.key("assigned_to").string(r.assigned_to);
  w.key("tags").string(r.tags);
  w.key("created_at").integer(r.created_at);
  w.key("updated_at").integer(r.updated_at);
  w.key("completed_at").integer(r.completed_at);
  w.end_object();
}

template <class Row, class WriteRow>
void write_list(JsonWriter& w, const std::vector<Row>& rows, WriteRow write_row) {
  // Without rows this still writes [], so a list is never missing from its document.
  w.begin_array();
  for (const Row& row : rows) write_row(w, row);
  w.end_array();
}

// The messages document written straight from the rows: by far the largest entry, so its blobs
// are never copied into records on the way. The snapshot handle is the export's own, so holding its
// mutex while writing keeps nobody waiting.
Result<DocumentBuffer> read_messages_document(Database& db) {
  return db.with_connection([](Connection& c) -> Result<DocumentBuffer> {
    // The decimal form takes about three times the stored size: room for it up front spares the
    // copies of a growing buffer (pages never written are never touched).
    auto stored = c.query_value<std::int64_t>(
        "SELECT page_count * page_size FROM pragma_page_count(), pragma_page_size()");
    // A failed size query ends the export, although the size only serves as an estimate; a missing
    // value counts as 0.
    if (!stored) return fail(std::move(stored).error());
    // The result is only a reservation: a database of 10 MiB reserves 30 MiB, and a longer
    // document makes the buffer grow. The maximum keeps a negative number from turning into a huge
    // unsigned size.
    DocumentBuffer out(static_cast<std::size_t>(std::max<std::int64_t>(0, stored->value_or(0))) * 3);
    auto stmt = c.prepare(kMessagesSql);
    if (!stmt) return fail(std::move(stmt).error());
    JsonWriter w(out);
    w.begin_array();
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail(std::move(step).error());
      if (!*step) break;
      StrictColumns columns(stmt->raw());
      // Declared inside the loop so its optionals start empty: reading NULL does not reset them,
      // and a row without a body would otherwise repeat the previous row's span.
      MessageView row;
      // On failure the partly written document is dropped with the buffer.
      if (!read_message_view(columns, row)) return fail(columns.take_error());
      write_message(w, row);
    }
    w.end_array();
    return out;
  });
}

DocumentBuffer identity_document(const IdentityData& identity) {
  DocumentBuffer out;
  JsonWriter w(out);
  write_identity(w, identity);
  return out;
}

DocumentBuffer contacts_document(const std::vector<ContactData>& contacts) {
  DocumentBuffer out;
  JsonWriter w(out);
  write_list(w, contacts, write_contact);
  return out;
}

// An object with three lists. Each key is followed directly by its list, whose opening bracket
// then takes no comma.
DocumentBuffer memories_document(const MemoryBackupData& data) {
  DocumentBuffer out;
  JsonWriter w(out);
  w.begin_object();
  w.key("memories");
  write_list(w, data.memories, write_memory);
  w.key("profiles");
  write_list(w, data.profiles, write_profile);
  w.key("events");
  write_list(w, data.events, write_event);
  w.end_object();
  return out;
}

DocumentBuffer tasks_document(const TaskBackupData& data) {
  DocumentBuffer out;
  JsonWriter w(out);
  w.begin_object();
  w.key("tasks");
  write_list(w, data.tasks, write_task);
  w.end_object();
  return out;
}

// Takes the document by value, since sealing uses it up.
Result<void> seal_into(BackupEntries& entries, std::span<const std::uint8_t, 32> key, DocumentBuffer document,
                       std::string name) {
  // The name is bound into the seal first and only then moved into the map, so the map key and the
  // associated data are the same text. An entry stored under another name would not open.
  auto sealed = std::move(document).seal(key, name);
  if (!sealed) return fail(std::move(sealed).error());
  // emplace would keep an existing entry of that name; the export uses each name once.
  entries.emplace(std::move(name), std::move(sealed).value());
  return {};
}

}  // namespace

std::string identity_json(const IdentityData& identity) { return identity_document(identity).text(); }

std::string contacts_json(const std::vector<ContactData>& contacts) { return contacts_document(contacts).text(); }

// Starts from records instead of a database, and so takes the list writer rather than
// read_messages_document; both rely on write_message for the members.
std::string messages_json(const std::vector<MessageData>& messages) {
  DocumentBuffer out;
  JsonWriter w(out);
  write_list(w, messages, write_message<MessageData>);
  return out.text();
}

std::string memories_json(const MemoryBackupData& data) { return memories_document(data).text(); }

std::string tasks_json(const TaskBackupData& data) { return tasks_document(data).text(); }

// Each table is read under its own hold of the mutex, so the three lists match one moment only if
// the handle sees an unchanging snapshot. A missing table gives an empty list; another failure in
// any of them fails the whole call.
Result<MemoryBackupData> read_memory_backup_data(Database& db) {
  MemoryBackupData data;
  auto memories = tolerate_missing_table(read_rows<MemoryRow>(db, kMemoriesSql, read_memory_row));
  if (!memories) return fail(std::move(memories).error());
  data.memories = std::move(memories).value();
  auto profiles = tolerate_missing_table(read_rows<ProfileRow>(db, kProfilesSql, read_profile_row));
  if (!profiles) return fail(std::move(profiles).error());
  data.profiles = std::move(profiles).value();
  auto events = tolerate_missing_table(read_rows<EventRow>(db, kEventsSql, read_event_row));
  if (!events) return fail(std::move(events).error());
  data.events = std::move(events).value();
  return data;
}

Result<TaskBackupData> read_task_backup_data(Database& db) {
  auto tasks = tolerate_missing_table(read_rows<TaskRow>(db, kTasksSql, read_task_row));
  if (!tasks) return fail(std::move(tasks).error());
  return TaskBackupData{std::move(tasks).value()};
}

Result<BackupEntries> export_backup_entries(Database& db, std::span<const std::uint8_t, 32> backup_key,
                                            std::span<const std::uint8_t, 32> master_key) {
  // These three reads come before any sealing, so an unreadable identity, contact or message ends
  // the export before an entry is built. The limit of 1 leaves at most one identity row.
  auto identity = read_rows<IdentityData>(db, kIdentitySql, read_identity_row, 1);
  if (!identity) return fail(std::move(identity).error());
  auto contacts = read_rows<ContactData>(db, kContactsSql, read_contact_row);
  if (!contacts) return fail(std::move(contacts).error());
  auto messages = read_messages_document(db);
  if (!messages) return fail(std::move(messages).error());

  BackupEntries entries;
  // Seals the raw 32 key bytes, not a JSON document, so this entry does not go through seal_into.
  auto sealed_master = seal_backup_entry(backup_key, master_key, "master_key.enc");
  if (!sealed_master) return fail(std::move(sealed_master).error());
  entries.emplace("master_key.enc", std::move(sealed_master).value());
  // A database without an identity still gives a backup; it just has no identity.enc entry.
  if (!identity->empty()) {
    IdentityData& row = identity->front();
    // The identity document carries a copy of the sealed master key, not the clear one, so the
    // master key must be sealed before this point. The copy keeps its binding to the name
    // "master_key.enc" and opens only with that name.
    row.master_key_encrypted = entries.at("master_key.enc");
    if (auto sealed = seal_into(entries, backup_key, identity_document(row), "identity.enc"); !sealed) {
      return fail(sealed.error());
    }
  }
  if (auto sealed = seal_into(entries, backup_key, contacts_document(*contacts), "contacts.enc"); !sealed) {
    return fail(sealed.error());
  }
  // The messages buffer is moved along, so the largest document is encrypted in the memory it was
  // written to.
  if (auto sealed = seal_into(entries, backup_key, std::move(messages).value(), "messages.enc"); !sealed) {
    return fail(sealed.error());
  }
  auto memories = read_memory_backup_data(db);
  if (!memories) return fail(std::move(memories).error());
  // Written even when there are no rows or tables; its three lists are then empty. The tasks entry
  // below behaves the same way.
  if (auto sealed = seal_into(entries, backup_key, memories_document(*memories), "memories.enc"); !sealed) {
    return fail(sealed.error());
  }
  auto tasks = read_task_backup_data(db);
  if (!tasks) return fail(std::move(tasks).error());
  if (auto sealed = seal_into(entries, backup_key, tasks_document(*tasks), "tasks.enc"); !sealed) {
    return fail(sealed.error());
  }
  // The map holds the entries sorted by name, with contacts.enc first and tasks.enc last, whatever
  // order they were sealed in.
  return entries;
}

}  // namespace tavrel::agent
