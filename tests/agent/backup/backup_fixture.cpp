/*
 * Builds the inputs of the backup tests: ZIP archives written byte by byte, and an agent with a
 * key store and an encrypted database of known content. The archive writer copies the method,
 * sizes and CRC it is given without checking them, so a test can describe archives whose fields
 * disagree with their data; stored_zip fills those fields in consistently. The agent settles its
 * directory, then its key store and master key, and only then opens the database, whose key is
 * derived from the master key. Seeding, counting, dumping and the backup service all work on that
 * one database.
 */
#include "tests/agent/backup/backup_fixture.hpp"

#include <zlib.h>

#include <cstring>

namespace tavrel::agent::backup_test {
namespace {

// ZIP numbers are little-endian, so the low byte goes first: 0x0021 becomes 21 00. Bits above the
// sixteenth are dropped.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}
// Low half first, each half low byte first: 0x04034b50 becomes 50 4b 03 04, the "PK" mark of a
// local header.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

// An empty vector may hand over a null pointer. zlib then returns its starting value 0, which is
// also the CRC of empty input.
std::uint32_t crc_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

std::vector<std::uint8_t> raw_deflate(std::span<const std::uint8_t> plain) {
  z_stream stream{};
  // Negative window bits ask zlib for a bare deflate stream without its own header and checksum,
  // which is the form ZIP method 8 stores.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound is valid only after deflateInit2. It leaves room for the whole output, so a single
  // call with Z_FINISH is enough and must report Z_STREAM_END.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(plain.size())));
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Local headers with their data go into `out` while the matching directory records collect in
// `central`, which is appended once all entries are written. Names are not compared, so duplicates
// are possible on purpose-built input.
std::vector<std::uint8_t> crafted_zip(const std::vector<CraftedEntry>& entries) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> central;
  for (const auto& entry : entries) {
    // Taken before the header is appended, because the directory record must point at its start. A
    // header is 30 bytes plus name and data, so after "a.enc" with one byte of data the next entry
    // starts at 30 + 5 + 1 = 36.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto packed = static_cast<std::uint32_t>(entry.data.size());
    const auto name_size = static_cast<std::uint32_t>(entry.name.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, entry.method);
    put16(out, 0);
    // The DOS date packs years since 1980, month and day as year << 9 | month << 5 | day. 1
    // January 1980 is 0 + 32 + 1 = 33, or 0x21.
    put16(out, 0x0021);
    put32(out, entry.crc);
    put32(out, packed);
    put32(out, entry.unpacked);
    put16(out, name_size);
    put16(out, 0);
    out.insert(out.end(), entry.name.begin(), entry.name.end());
    out.insert(out.end(), entry.data.begin(), entry.data.end());

    // The directory record repeats the fields of the local header. Method, CRC and sizes must be
    // written the same in both, or readers that trust one would disagree with readers that trust
    // the other.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, entry.method);
    put16(central, 0);
    put16(central, 0x0021);
    put32(central, entry.crc);
    put32(central, packed);
    put32(central, entry.unpacked);
    put16(central, name_size);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central.insert(central.end(), entry.name.begin(), entry.name.end());
  }
  // Read before the directory is appended, since the end record has to give the position where it
  // starts.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count is written twice, once for this disk and once for the whole archive. They are equal
  // because there is a single disk.
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// Method 0 stores the data as it is, so packed and unpacked sizes are equal. A vector of pairs
// keeps the given order and allows repeated names, which a map would not.
std::vector<std::uint8_t> stored_zip(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
  std::vector<CraftedEntry> crafted;
  for (const auto& [name, data] : entries) {
    crafted.push_back({name, data, 0, static_cast<std::uint32_t>(data.size()), crc_of(data)});
  }
  return crafted_zip(crafted);
}

// Without a directory the agent makes a temporary one and owns it. A directory passed in stays the
// caller's, so an agent can be opened on files that are already there.
BackupAgent::BackupAgent(bool key_file, const fs::path& dir) {
  if (dir.empty()) {
    owned_dir_ = std::make_unique<test::TempDir>();
    dir_ = owned_dir_->path();
  } else {
    dir_ = dir;
  }
  if (key_file) {
    keystore_ = std::make_shared<PassphraseKeyStore>(dir_ / "master_key.enc", text_span("agent-pass"),
                                                     cheap_passphrase_deriver());
  } else {
    keystore_ = std::make_shared<test::InMemoryKeyStore>();
  }
  auto present = keystore_->has_master_key();
  // A key already present is kept. Replacing it would change the derived database key, and a
  // database already in the directory could not be opened.
  if (!present || !*present) {
    MasterKey fresh;
    randombytes_buf(fresh.data(), fresh.size());
    EXPECT_TRUE(keystore_->store_master_key(fresh.span()).has_value());
  }
  auto master = keystore_->load_master_key();
  EXPECT_TRUE(master.has_value());
  const auto key = derive_db_key(master->span());
  auto opened = Database::open(db_path(), key.span());
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
  // The other methods use db_ without checking it, so the process ends here and does not go on
  // without a database.
  if (!opened) std::abort();
  db_ = std::move(opened).value();
}

MasterKey BackupAgent::master_key() {
  auto key = keystore_->load_master_key();
  EXPECT_TRUE(key.has_value());
  return std::move(key).value();
}

BackupService BackupAgent::service(BackupKeyDeriver deriver) {
  return BackupService(db_, keystore_, std::move(deriver), plenty_of_space);
}

// A failed ASSERT returns only from this function. The caller carries on, with the failure
// recorded.
void BackupAgent::sql(const std::string& statement) {
  auto done = db_->with_connection([&](Connection& c) { return c.exec_batch(statement); });
  ASSERT_TRUE(done.has_value()) << statement << ": " << done.error().display();
}

// Returns -1 when the query fails, a value no real count can have.
std::int64_t BackupAgent::count(const std::string& table) {
  auto n = db_->with_connection(
      [&](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM " + table); });
  EXPECT_TRUE(n.has_value());
  return n && n->has_value() ? **n : -1;
}

// Turns a table into text that can be compared before and after a restore. A value is written as
// its type code, a colon, its bytes and a bar, so the integer 11 gives "1:11|" and NULL gives
// "5:|". Ordering by the first column makes the text independent of insertion order as long as
// that column is unique.
std::string BackupAgent::dump(const std::string& table) {
  auto text = db_->with_connection([&](Connection& c) -> Result<std::string> {
    auto stmt = c.prepare("SELECT * FROM " + table + " ORDER BY 1");
    if (!stmt) return fail(stmt.error());
    std::string out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      for (int i = 0; i < stmt->column_count(); ++i) {
        sqlite3_stmt* raw = stmt->raw();
        // The type has to be read first, because sqlite3_column_blob may convert the value and the
        // type is undefined after that.
        out += std::to_string(sqlite3_column_type(raw, i)) + ":";
        const auto* data = static_cast<const char*>(sqlite3_column_blob(raw, i));
        if (data != nullptr) out.append(data, static_cast<std::size_t>(sqlite3_column_bytes(raw, i)));
        out += '|';
      }
      out += '\n';
    }
  });
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().display());
  return text ? *text : std::string();
}

void BackupAgent::seed_identity() {
  sql("INSERT INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, display_name, device_id, "
      "device_chain_id, chain_pubkey, created_at) VALUES (1, x'0102', x'0a0b0c', 'mbox-self', 'tv-self', 'Self', "
      "NULL, 'chain-1', x'0102', 1700000000)");
}

// The byte is printed as two hex digits, so 0x11 becomes the one-byte blob x'11'. The alias holds
// double quotes and a line break, which have to survive escaping. The id is pasted into the SQL
// text and must not contain a single quote.
void BackupAgent::seed_contact(const std::string& id, int pubkey_byte, bool with_pairing_key) {
  char pubkey[8];
  std::snprintf(pubkey, sizeof pubkey, "%02x", pubkey_byte);
  sql("INSERT INTO contacts (contact_id, pubkey, mailbox_id, alias, trust_level, pairing_state, created_at, "
      "pairing_source) VALUES ('" + id + "', x'" + pubkey + "', 'mbox-" + id +
      "', 'Al \"q\"\n', 'verified', 'unpaired', 1700000100, 'invite')");
  if (with_pairing_key) {
    sql("INSERT INTO pairing_keys (contact_id, psk_encrypted, key_type, created_at) VALUES ('" + id +
        "', x'ff00ee', 'psk', 1700000200)");
  }
}

// The body is sealed with this agent's key store, so message_body can read it back only with the
// same master key and purpose. The preview is just three raw bytes and is not meant to be opened.
void BackupAgent::seed_message(const std::string& id, const std::string& contact_id, const std::string& body) {
  auto sealed = seal_with_purpose(*keystore_, body, kPurposeBody);
  ASSERT_TRUE(sealed.has_value());
  auto done = db_->execute(
      "INSERT INTO messages (message_id, contact_id, direction, content_type, plaintext_preview, "
      "plaintext_body_encrypted, status, created_at) VALUES (?1, ?2, 'incoming', 'text', ?3, ?4, 'received', 1700000300)",
      {id, contact_id, Blob{1, 2, 3}, Blob(*sealed)});
  ASSERT_TRUE(done.has_value()) << done.error().display();
}

// Problems come back as text in angle brackets, so a failed comparison shows whether the row was
// absent or its body did not open.
std::string BackupAgent::message_body(const std::string& id) {
  auto blob = db_->with_connection([&](Connection& c) {
    const SqlValue v[] = {id};
    return c.query_value<Blob>("SELECT plaintext_body_encrypted FROM messages WHERE message_id = ?1", v);
  });
  if (!blob || !blob->has_value()) return "<no row>";
  auto body = open_with_purpose(*keystore_, **blob, kPurposeBody);
  return body ? *body : "<does not open: " + body.error().display() + ">";
}

// Contacts go in before the rows that name them. c-1 has a pairing key and two messages, c-2 has
// no pairing key and one message, so both kinds of contact are covered.
void BackupAgent::seed() {
  seed_identity();
  seed_contact("c-1", 0x11, true);
  seed_contact("c-2", 0x22, false);
  seed_message("m-1", "c-1", "hello one");
  seed_message("m-2", "c-1", "hello two");
  seed_message("m-3", "c-2", "hello three");
  // No columns are named, so the values must match the table's columns in number and order. The
  // two memories differ in their last column, NULL here and 99 in the next row, so both a missing
  // and a present value are covered.
  sql("INSERT INTO friend_memories VALUES ('mem-1', 'c-1', 'fact', 'likes tea', 0.75, '[\"m-1\"]', 10, 11, NULL)");
  sql("INSERT INTO friend_memories VALUES ('mem-2', 'c-2', 'habit', 'runs', 1, '[]', 12, 13, 99)");
  sql("INSERT INTO friend_profiles VALUES ('c-1', '[\"tea\"]', '[]', 'brief', NULL, 0.5, 'warm', 14)");
  sql("INSERT INTO friend_events (event_id, contact_id, event_type, event_date, recurrence, reminder_days, notes, "
      "created_at) VALUES ('ev-1', 'c-1', 'birthday', '2024-05-01', 'yearly', 2, NULL, 15)");
  sql("INSERT INTO tasks (task_id, title, description, task_type, priority, status, due_date, contact_id, tags, "
      "created_at, updated_at) VALUES ('t-1', 'Call', NULL, 'task', 'high', 'todo', 20, 'c-1', '[]', 16, 17)");
}

}  // namespace tavrel::agent::backup_test
