/*
 * Keeps contacts and blocked mailboxes in SQLite and turns contact rows into ContactRow values. A
 * service call builds a job that owns its bound values, hands it to the database through
 * sql::on_db, or sql::in_transaction for a deletion, and awaits the result. The single-row lookups
 * share one(), the simple writes share update(), and full rows are read by ContactReader. The free
 * functions at the end run the same reads directly on a connection the caller holds. Beyond the
 * database, the only state shared between calls is the size of the last listing.
 */
#include "agent/services/contacts.hpp"

#include <array>
#include <atomic>

#include "agent/storage/sql_rows.hpp"
#include "agent/identity/tavrel_id.hpp"
#include "base/hex.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {

namespace asio = boost::asio;

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash needs escaping as well, being the escape character itself: left alone, one
    // typed in a query would change the meaning of the character after it. "50%" becomes "50\%".
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// Must hold every name in ContactReader::kNames, because the reader fails a row when one of its
// columns is absent. The order is free, since reading goes by name.
constexpr std::string_view kColumns =
    "contact_id, pubkey, mailbox_id, alias, display_name, tavrel_id, tavrel_id_short, intro_text, pairing_state, "
    "trust_level, created_at, chain_pubkey, device_chain_id";

// Reads by name, so "SELECT *" and the explicit list above read alike. The positions are looked
// up once per statement rather than once per row: a name lookup walks every column name through
// SQLite, and doing it thirteen times a row made listing every contact several times slower than
// stepping the statement. A column of the expected type is copied straight into its field; any
// other goes through Statement::get, which gives the value (a blob read from text, a NULL into an
// optional) or its exact error, so the fast path changes no result.
class ContactReader {
 public:
  // Returns a whole row or the first error; a partly filled row never leaves this overload.
  Result<ContactRow> operator()(const Statement& s) {
    ContactRow r;
    if (auto filled = (*this)(s, r); !filled) return fail(std::move(filled).error());
    return r;
  }

  // The positions found for the first row are reused for later ones, so one reader serves one
  // statement only; a second statement with another column order would be read from the wrong
  // places. The queries here therefore each pass a new ContactReader{}.
  Result<void> operator()(const Statement& s, ContactRow& r) {
    if (!resolved_) {
      for (std::size_t i = 0; i < kNames.size(); ++i) positions_[i] = sql::column(s, kNames[i]);
      resolved_ = true;
    }
    sqlite3_stmt* raw = s.raw();
    AgentError error;
    bool ok = true;
    // Counts the calls of take, so that the n-th call reads the column named by kNames[n]. It
    // advances before the error check and stays in step even when a field is skipped.
    std::size_t next = 0;
    const auto take = [&](auto& field) {
      const std::size_t at = next++;
      // After a failure the remaining fields are skipped, which keeps the first error as the one
      // reported.
      if (!ok) return;
      using T = std::remove_reference_t<decltype(field)>;
      const int column = positions_[at];
      // A missing column is reported only here, by name, when its field is due, not at the time
      // the positions are looked up.
      if (column < 0) {
        error = AgentError::database("no such column: " + std::string(kNames[at]));
        ok = false;
        return;
      }
      // False means that the stored type differs from the field's type, not that the read failed;
      // the slower path below then decides between a value and an error.
      if (read_direct(sqlite3_column_value(raw, column), field)) return;
      auto v = s.get<T>(column);
      if (!v) {
        error = v.error();
        ok = false;
        return;
      }
      field = std::move(*v);
    };
    // In the order of kNames.
    take(r.contact_id);
    take(r.pubkey);
    take(r.mailbox_id);
    take(r.alias);
    take(r.display_name);
    take(r.tavrel_id);
    take(r.tavrel_id_short);
    take(r.intro_text);
    take(r.pairing_state);
    take(r.trust_level);
    take(r.created_at);
    take(r.chain_pubkey);
    take(r.device_chain_id);
    if (!ok) return fail(std::move(error));
    return {};
  }

 private:
  // Each column is fetched once as a value, and its type, text and length are read off that value:
  // every sqlite3_column_* call checks the statement and the column index again, three times a
  // column for a text. The value is unprotected, which holds here: the connection is used only by
  // the thread that holds the database lock. sqlite3_value_text comes before sqlite3_value_bytes,
  // so the length is that of the text.
  static std::string_view text_of(sqlite3_value* v) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_value_bytes(v))};
  }
  static bool read_direct(sqlite3_value* v, std::string& field) {
    if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
    field = text_of(v);
    return true;
  }
  static bool read_direct(sqlite3_value* v, std::optional<std::string>& field) {
    const int type = sqlite3_value_type(v);
    // The field is left untouched, not reset, so the caller must pass a freshly constructed row; a
    // reused one would keep the previous contact's value.
    if (type == SQLITE_NULL) return true;  // stays empty
    if (type != SQLITE_TEXT) return false;
    field.emplace(text_of(v));
    return true;
  }
  static bool read_direct(sqlite3_value* v, std::vector<std::uint8_t>& field) {
    if (sqlite3_value_type(v) != SQLITE_BLOB) return false;
    // For a zero-length blob SQLite returns a null pointer and a size of 0; the range is then
    // empty and so is the field.
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    field.assign(data, data + sqlite3_value_bytes(v));
    return true;
  }
  static bool read_direct(sqlite3_value* v, std::optional<std::vector<std::uint8_t>>& field) {
    const int type = sqlite3_value_type(v);
    if (type == SQLITE_NULL) return true;
    if (type != SQLITE_BLOB) return false;
    // Emplacing first keeps a zero-length blob apart from NULL: the optional holds an empty vector
    // instead of nothing.
    return read_direct(v, field.emplace());
  }
  static bool read_direct(sqlite3_value* v, std::int64_t& field) {
    if (sqlite3_value_type(v) != SQLITE_INTEGER) return false;
    field = sqlite3_value_int64(v);
    return true;
  }

  // The order is tied to the take calls above. Adding a column means changing this list, both
  // array sizes, the take calls and kColumns together; swapping two names of the same type would
  // compile and exchange their fields.
  static constexpr std::array<std::string_view, 13> kNames = {
      "contact_id", "pubkey",      "mailbox_id",    "alias",      "display_name", "tavrel_id",      "tavrel_id_short",
      "intro_text", "pairing_state", "trust_level", "created_at", "chain_pubkey", "device_chain_id"};
  std::array<int, 13> positions_{};
  bool resolved_ = false;
};

Result<bool> table_exists(Connection& c, std::string_view name) {
  const SqlValue v[] = {std::string(name)};
  auto found = c.query_value_cached<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1", v);
  if (!found) return fail(found.error());
  // No row is a normal answer and gives false; only a failed query is an error.
  return found->has_value();
}

// Holds a share of the database but only a reference to the clock, so the clock must outlive the
// service. The coroutines use members after they suspend, so the service itself must stay alive
// until its pending calls have finished.
class SqliteContactService final : public ContactService {
 public:
  SqliteContactService(std::shared_ptr<Database> db, const base::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  Async<std::string> add_contact(protocol::PublicKey pubkey, std::optional<std::string> display_name,
                                 std::string pairing_source) override {
    return add_contact_with_source(pubkey, std::move(display_name), std::move(pairing_source), std::nullopt,
                                   std::nullopt);
  }

  Async<std::string> add_contact_with_source(protocol::PublicKey pubkey, std::optional<std::string> display_name,
                                             std::string pairing_source, std::optional<protocol::PublicKey> chain_pubkey,
                                             std::optional<std::string> device_chain_id) override {
    auto job1 = [](Connection& c) { return c.query_value_cached<std::int64_t>("SELECT COUNT(*) FROM contacts"); };
    auto count = co_await sql::on_db(db_, job1);
    if (!count) co_return fail(count.error());
    // With 49,999 stored contacts the insert goes ahead; with 50,000 it is refused.
    if (count->value_or(0) >= static_cast<std::int64_t>(kContactLimit)) {
      co_return fail(AgentError(AgentErrorKind::kContact,
                                "contact limit reached (50000). Remove unused contacts before adding new ones."));
    }
    const std::string contact_id = base::uuid_v7().to_string();
    // Without a chain key the public key takes its place, so a row inserted here has a non-null
    // chain_pubkey. Only the Tavrel ID follows the chain key; the mailbox ID below is derived from
    // the contact's own public key.
    const protocol::PublicKey chain = chain_pubkey.value_or(pubkey);
    const std::string tavrel_id = derive_tavrel_id(chain);
    // The order is that of ?1 to ?10 in the statement. pairing_state and trust_level are literals
    // there and take no parameter, so the time is ?7 and the pairing source ?8.
    std::vector<SqlValue> values = {contact_id,
                                    sql::blob(pubkey),
                                    base::hex_encode(mailbox_id_from_pubkey(pubkey)),
                                    sql::opt_text(display_name),
                                    tavrel_id,
                                    tavrel_id_short(tavrel_id),
                                    static_cast<std::int64_t>(clock_.unix_seconds_now()),
                                    std::move(pairing_source),
                                    sql::blob(chain),
                                    sql::opt_text(device_chain_id)};
    auto job2 = [values = std::move(values)](Connection& c) {
      return c.execute_cached(
          "INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, tavrel_id, tavrel_id_short, "
          "pairing_state, trust_level, created_at, pairing_source, chain_pubkey, device_chain_id) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, 'paired', 'unverified', ?7, ?8, ?9, ?10)",
          values);
    };
    auto inserted = co_await sql::on_db(db_, job2);
    if (!inserted) co_return fail(inserted.error());
    co_return contact_id;
  }

  Async<std::optional<ContactRow>> get_contact(std::string contact_id) override {
    return one("SELECT * FROM contacts WHERE contact_id = ?1", std::move(contact_id));
  }
  Async<std::optional<ContactRow>> get_by_mailbox(protocol::MailboxId mailbox) override {
    return one("SELECT * FROM contacts WHERE mailbox_id = ?1", base::hex_encode(mailbox));
  }
  Async<std::optional<ContactRow>> get_by_tavrel_id(std::string tavrel_id) override {
    return one("SELECT * FROM contacts WHERE tavrel_id = ?1", std::move(tavrel_id));
  }
  Async<std::optional<ContactRow>> get_by_pubkey(protocol::PublicKey pubkey) override {
    return one("SELECT * FROM contacts WHERE pubkey = ?1", sql::blob(pubkey));
  }

  Async<std::vector<ContactRow>> list_contacts() override {
    // Sized from the previous listing: growing a vector of tens of thousands of rows step by step
    // moved every row again at each step, a cost on the order of reading them. A sixteenth more
    // leaves room for contacts paired since, which would otherwise move every row once more into a
    // buffer twice the size.
    auto job3 = [this](Connection& c) {
      // Only a hint for the reserved capacity, so relaxed ordering is enough and a stale value
      // costs at most some extra moves or memory. After a listing of 32,000 rows the next one asks
      // for 34,000; the first asks for 0.
      const std::size_t last = last_listed_.load(std::memory_order_relaxed);
      auto listed = sql::rows<ContactRow>(c, "SELECT * FROM contacts ORDER BY last_message_at DESC, created_at DESC",
                                          {}, ContactReader{}, last + last / 16);
      // A failed listing leaves the previous hint in place.
      if (listed) last_listed_.store(listed->size(), std::memory_order_relaxed);
      return listed;
    };
    co_return co_await sql::on_db(db_, job3);
  }

  // As with the other setters, an unknown contact ID is no error: the UPDATE matches no row and
  // the call succeeds. The value is passed first and the ID second, to match ?1 and ?2.
  Async<void> set_trust_level(std::string id, std::string level) override {
    return update("UPDATE contacts SET trust_level = ?1 WHERE contact_id = ?2", std::move(level), std::move(id));
  }
  Async<void> set_pairing_state(std::string id, std::string state) override {
    return update("UPDATE contacts SET pairing_state = ?1 WHERE contact_id = ?2", std::move(state), std::move(id));
  }
  Async<void> set_alias(std::string id, std::string alias) override {
    return update("UPDATE contacts SET alias = ?1 WHERE contact_id = ?2", std::move(alias), std::move(id));
  }
  Async<void> set_tags(std::string id, std::string tags) override {
    return update("UPDATE contacts SET tags = ?1 WHERE contact_id = ?2", std::move(tags), std::move(id));
  }
  Async<void> block_mailbox(protocol::MailboxId mailbox) override {
    // OR REPLACE lets a new row take the place of one it conflicts with on a unique key, where a
    // plain INSERT would fail.
    return update(
        "INSERT OR REPLACE INTO blocked_mailboxes (mailbox_id, blocked_at, reason, source) VALUES (?1, ?2, "
        "'user_blocked', 'manual')",
        base::hex_encode(mailbox), static_cast<std::int64_t>(clock_.unix_seconds_now()));
  }

  Async<bool> is_blocked(protocol::MailboxId mailbox) override {
    auto job4 = [hex = base::hex_encode(mailbox)](Connection& c) {
      const SqlValue v[] = {hex};
      return c.query_value_cached<std::int64_t>("SELECT COUNT(*) FROM blocked_mailboxes WHERE mailbox_id = ?1", v);
    };
    auto count = co_await sql::on_db(db_, job4);
    // A failed query is passed on as an error, so callers can tell it from an answer of "not
    // blocked".
    if (!count) co_return fail(count.error());
    co_return count->value_or(0) > 0;
  }

  Async<std::optional<std::string>> contact_id_by_mailbox(std::string mailbox_hex) override {
    auto job5 = [hex = std::move(mailbox_hex)](Connection& c) {
      const SqlValue v[] = {hex};
      return c.query_value_cached<std::string>("SELECT contact_id FROM contacts WHERE mailbox_id = ?1", v);
    };
    co_return co_await sql::on_db(db_, job5);
  }

  Async<std::vector<ContactRow>> search_contacts(std::string query) override {
    // Undoes the display form, since the short ID is matched without prefix or dashes:
    // "TR-abcd-efgh" becomes "abcdefgh".
    std::string normalised = query.starts_with("TR-") ? query.substr(3) : query;
    std::erase(normalised, '-');
    // The surrounding wildcards make this a substring match. They are added after escaping, so
    // they alone act as wildcards. A NULL alias or name does not match, whatever the query.
    std::vector<SqlValue> values = {"%" + escape_like(query) + "%"};
    std::string statement = "SELECT " + std::string(kColumns) +
                            " FROM contacts WHERE alias LIKE ?1 ESCAPE '\\' OR display_name LIKE ?1 ESCAPE '\\' OR "
                            "tavrel_id LIKE ?1 ESCAPE '\\' OR tavrel_id_short LIKE ?1 ESCAPE '\\'";
    // The second pattern is used only if stripping changed the query and left at least four bytes:
    // "ab-c" shrinks to "abc" and is searched only as typed. The statement text and the value list
    // grow together, so ?2 is bound exactly when it appears.
    if (normalised.size() >= 4 && normalised != query) {
      statement += " OR tavrel_id_short LIKE ?2 ESCAPE '\\'";
      values.emplace_back("%" + escape_like(normalised) + "%");
    }
    auto job6 = [statement = std::move(statement), values = std::move(values)](Connection& c) {
      return sql::rows<ContactRow>(c, statement, values, ContactReader{});
    };
    co_return co_await sql::on_db(db_, job6);
  }

  Async<void> delete_contact(std::string contact_id) override {
    auto job7 = [id = std::move(contact_id)](Connection& c) -> Result<void> {
      const SqlValue v[] = {id};
      struct Step {
        std::string_view table;  // empty: always present
        std::string_view sql;
      };
      // Order matters: rows that point at the contact are removed or detached before the contact
      // row, which goes last. Rows in tasks and agent_tasks survive with their contact column set
      // to NULL. Each statement takes the contact ID as ?1, whatever its own column is called.
      static constexpr Step kSteps[] = {
          {"contact_devices", "DELETE FROM contact_devices WHERE contact_id = ?1"},
          {"tasks", "UPDATE tasks SET contact_id = NULL WHERE contact_id = ?1"},
          {"agent_tasks", "UPDATE agent_tasks SET initiator_contact_id = NULL WHERE initiator_contact_id = ?1"},
          {"", "DELETE FROM pairing_keys WHERE contact_id = ?1"},
          {"", "DELETE FROM forward_secrecy_sessions WHERE contact_id = ?1"},
          {"", "DELETE FROM messages WHERE contact_id = ?1"},
          {"delivery_collision_messages", "DELETE FROM delivery_collision_messages WHERE contact_id = ?1"},
          {"scheduled_messages", "DELETE FROM scheduled_messages WHERE target_contact_id = ?1"},
          {"", "DELETE FROM contacts WHERE contact_id = ?1"},
      };
      for (const Step& step : kSteps) {
        // A named table may be absent from the database, and a statement on it would then fail and
        // stop the whole deletion, so its step is skipped.
        if (!step.table.empty()) {
          auto exists = table_exists(c, step.table);
          if (!exists) return fail(exists.error());
          if (!*exists) continue;
        }
        // Returning the error ends the job at this step, and the transaction around it keeps the
        // earlier steps from taking effect alone.
        if (auto done = c.execute_cached(step.sql, v); !done) return fail(done.error());
      }
      return {};
    };
    co_return co_await sql::in_transaction(db_, job7);
  }

 private:
  // The statement is held as a view across a suspension, so it must outlive the call; the callers
  // pass string literals. The key may be text or a blob and has to match how the column is stored.
  // No matching row gives an empty optional, not an error.
  Async<std::optional<ContactRow>> one(std::string_view statement, SqlValue key) {
    auto job8 = [statement, key = std::move(key)](Connection& c) {
      const SqlValue v[] = {key};
      return sql::first_row<ContactRow>(c, statement, v, ContactReader{});
    };
    co_return co_await sql::on_db(db_, job8);
  }

  // The values are taken by copy or move because a reference could dangle once the coroutine
  // suspends. They are bound in argument order, the first as ?1. The result of the statement is
  // checked for failure only, and its value is dropped.
  template <class... V>
  Async<void> update(std::string_view statement, V... values) {
    std::vector<SqlValue> v = {SqlValue(std::move(values))...};
    auto job9 = [statement, v = std::move(v)](Connection& c) { return c.execute_cached(statement, v); };
    auto changed = co_await sql::on_db(db_, job9);
    if (!changed) co_return fail(changed.error());
    co_return Result<void>{};
  }

  const std::shared_ptr<Database> db_;
  const base::Clock& clock_;
  // Row count of the last successful listing. Atomic because calls on different threads share the
  // service.
  std::atomic<std::size_t> last_listed_{0};
};

}  // namespace

Result<std::optional<ContactRow>> contact_by_id(Connection& c, const std::string& contact_id) {
  const SqlValue v[] = {contact_id};
  return sql::first_row<ContactRow>(c, "SELECT * FROM contacts WHERE contact_id = ?1", v, ContactReader{});
}

Result<std::optional<ContactRow>> contact_by_mailbox(Connection& c, const protocol::MailboxId& mailbox) {
  // Mailbox IDs are compared as the text base::hex_encode produces, the same form that
  // add_contact_with_source stores.
  const SqlValue v[] = {base::hex_encode(mailbox)};
  return sql::first_row<ContactRow>(c, "SELECT * FROM contacts WHERE mailbox_id = ?1", v, ContactReader{});
}

Result<bool> mailbox_blocked(Connection& c, const protocol::MailboxId& mailbox) {
  const SqlValue v[] = {base::hex_encode(mailbox)};
  auto count = c.query_value_cached<std::int64_t>("SELECT COUNT(*) FROM blocked_mailboxes WHERE mailbox_id = ?1", v);
  // The error is kept apart from false, so a failed read is not taken for a mailbox that is not
  // blocked.
  if (!count) return fail(count.error());
  return count->value_or(0) > 0;
}

std::shared_ptr<ContactService> make_contact_service(std::shared_ptr<Database> db, const base::Clock& clock) {
  return std::make_shared<SqliteContactService>(std::move(db), clock);
}

}  // namespace tavrel::agent
