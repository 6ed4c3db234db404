/*
 * Exercises the contact service against the database that a PairingAgent sets up: the contact
 * limit, ids derived from keys, search and order, blocking, deletion, and reads of rows in shapes
 * the service does not write. Tests act through the service and go around it with raw SQL, either
 * to put rows into a wanted state or to count what is left. Each test builds its own fixture, so
 * no contact carries over from one test to the next.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "agent/identity/tavrel_id.hpp"
#include "base/hex.hpp"
#include "tests/support/pairing_agent.hpp"

#include <cctype>
#include <set>

namespace tavrel::contacts_test {
namespace {

using namespace tavrel::agent;

using test::run;

protocol::PublicKey random_key() {
  protocol::PublicKey k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// Meant for queries that yield one non-null integer, such as COUNT(*). The two dereferences unwrap
// first the result of the call and then the optional value, and neither is checked.
std::int64_t count(Database& db, const std::string& sql) {
  auto n = db.with_connection([&](Connection& c) { return c.query_value<std::int64_t>(sql); });
  return **n;
}

// Member order matters: pairing_agent is built from clock, and contacts and db are references into
// pairing_agent, so each must be declared after what it depends on.
struct ContactFixture : ::testing::Test {
  base::ManualClock clock;
  test::PairingAgent pairing_agent{clock, false};
  agent::ContactService& contacts = *pairing_agent.contacts;
  Database& db = *pairing_agent.db;

  // The default key is evaluated anew for each call, so contacts added without a key get different
  // ones. A failed add marks the test as failed and returns an empty id, but the test goes on.
  std::string add(std::optional<std::string> name = std::nullopt, protocol::PublicKey key = random_key()) {
    auto id = run(contacts.add_contact(key, std::move(name), "manual"));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : "";
  }
};

using ContactService = ContactFixture;

// Rows written by other code or older versions can hold other types than the service writes; the
// reader takes what the typed reads take (bytes from text, NULL into an optional) and
// refuses the rest with the column's own error, whole listing included.
TEST_F(ContactService, RowsOfUnexpectedTypes) {
  struct Case {
    const char* name;
    // A SET fragment spliced into an UPDATE, so it holds SQL and not a plain value.
    const char* set;  // applied to one contact
    // Empty means that both the listing and the single read must succeed; otherwise both must fail
    // with exactly this text.
    std::optional<std::string> error;
  };
  // The expected texts include the column index, and list_contacts and get_contact are held to the
  // same text. Both reads therefore have to place these columns at the same positions, and
  // reordering them changes the errors expected here.
  const Case cases[] = {
      {"pubkey as text reads as its bytes", "pubkey = 'abc'", std::nullopt},
      {"chain key as text reads as its bytes", "chain_pubkey = 'xy'", std::nullopt},
      {"absent optional texts", "alias = NULL, intro_text = NULL, device_chain_id = NULL", std::nullopt},
      {"alias as bytes", "alias = x'01'", "database: Invalid column type Blob at index: 3, name: alias"},
      {"mailbox as bytes", "mailbox_id = x'00'", "database: Invalid column type Blob at index: 2, name: mailbox_id"},
      {"created_at as text", "created_at = 'soon'",
       "database: Invalid column type Text at index: 10, name: created_at"},
      {"chain key as a number", "chain_pubkey = 7",
       "database: Invalid column type Integer at index: 18, name: chain_pubkey"},
  };
  const std::string id = add(std::string("Ann"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint confines each case to its own change. Without it the blob alias of one case
    // would still be there in the next and raise the wrong error.
    ASSERT_TRUE(db.execute("SAVEPOINT typed"));
    ASSERT_TRUE(db.execute(std::string("UPDATE contacts SET ") + c.set + " WHERE contact_id = ?1", {id}));
    auto listed = run(contacts.list_contacts());
    auto one = run(contacts.get_contact(id));
    if (c.error) {
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().display(), *c.error);
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().display(), *c.error);
    } else {
      ASSERT_TRUE(listed) << listed.error().display();
      ASSERT_EQ(listed->size(), 1u);
      ASSERT_TRUE(one && *one);
      // Compares the whole row, so the two reads must agree on every field that takes part in row
      // equality, the oddly typed ones included.
      EXPECT_EQ(**one, listed->front());
      EXPECT_EQ(one->value().contact_id, id);
      EXPECT_EQ(one->value().display_name, std::optional<std::string>("Ann"));
    }
    // ROLLBACK TO undoes the change but leaves the savepoint open. The RELEASE after it closes the
    // savepoint; otherwise each case would nest inside the one before.
    ASSERT_TRUE(db.execute("ROLLBACK TO typed"));
    ASSERT_TRUE(db.execute("RELEASE typed"));
  }
  auto pubkey_text = db.with_connection([&](Connection& c) {
    const SqlValue v[] = {id};
    return c.query_value<std::int64_t>("SELECT length(pubkey) FROM contacts WHERE contact_id = ?1", v);
  });
  // One case had set the key to 'abc', which has length 3, so 32 shows the original bytes are
  // back.
  EXPECT_EQ(**pubkey_text, 32);  // every change was rolled back
}

TEST_F(ContactService, LimitAndDuplicates) {
  // 49,999 rows in one transaction, then the 50,000th through the service.
  auto bulk = db.with_transaction([](Connection& c) -> Result<void> {
    for (int i = 0; i < 49'999; ++i) {
      protocol::PublicKey k{};
      randombytes_buf(k.data(), k.size());
      // The same random bytes fill the key and, as hex, the mailbox column, so both differ from
      // row to row. Going around the service saves 49,999 separate calls.
      const SqlValue v[] = {"bulk-" + std::to_string(i), Blob(k.begin(), k.end()), base::hex_encode(k)};
      if (auto done = c.execute(
              "INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES (?1, ?2, ?3, 1)", v);
          !done) {
        return fail(done.error());
      }
    }
    return {};
  });
  ASSERT_TRUE(bulk) << bulk.error().display();
  // 49,999 + 1 = 50,000, so this add must still succeed: the limit itself is an allowed count. The
  // next add would make 50,001 and is refused.
  add();
  auto refused = run(contacts.add_contact(random_key(), std::nullopt, "manual"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "contact: contact limit reached (50000). Remove unused contacts before adding new ones.");
  // The count is still the limit, so the refused contact left no row behind.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM contacts"), 50'000);
}

TEST_F(ContactService, KeysMailboxesAndTavrelIds) {
  const protocol::PublicKey key = random_key();
  add("first", key);
  auto again = run(contacts.add_contact(key, std::nullopt, "manual"));
  ASSERT_FALSE(again);
  // The duplicate key surfaces as a database error, not as a contact error of the kind the limit
  // gives, and the first row stays the only one.
  EXPECT_EQ(again.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM contacts"), 1);

  // Two devices of one person: one chain key, two keys.
  const protocol::PublicKey chain = random_key();
  const protocol::PublicKey device_a = random_key();
  const protocol::PublicKey device_b = random_key();
  auto a = run(contacts.add_contact_with_source(device_a, std::nullopt, "invite_link", chain, "dev-a")).value();
  auto b = run(contacts.add_contact_with_source(device_b, std::nullopt, "invite_link", chain, "dev-b")).value();
  auto row_a = run(contacts.get_contact(a)).value().value();
  auto row_b = run(contacts.get_contact(b)).value().value();
  // The tavrel id comes from the chain key, which the two devices share, while each mailbox id
  // comes from the device's own key. That is why the ids match and the mailboxes differ.
  EXPECT_EQ(row_a.tavrel_id, derive_tavrel_id(chain));
  EXPECT_EQ(row_a.tavrel_id, row_b.tavrel_id);
  EXPECT_NE(row_a.mailbox_id, row_b.mailbox_id);
  EXPECT_EQ(row_a.mailbox_id, base::hex_encode(mailbox_id_from_pubkey(device_a)));

  // Mailbox hex is matched as stored: lower case only.
  EXPECT_EQ(run(contacts.contact_id_by_mailbox(row_a.mailbox_id)).value(), a);
  std::string upper = row_a.mailbox_id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The lookup itself succeeds and holds an empty optional: an unmatched mailbox is an answer, not
  // an error.
  EXPECT_FALSE(run(contacts.contact_id_by_mailbox(upper)).value());
  EXPECT_TRUE(run(contacts.get_by_mailbox(mailbox_id_from_pubkey(device_b))).value());
}

TEST_F(ContactService, SearchAndListOrder) {
  const std::string alice = add("Alice Example");
  const std::string percent = add("100% sure");
  const std::string under = add("snake_case");
  const std::string slash = add("back\\slash");
  const std::string plain = add("Bob");
  auto alice_row = run(contacts.get_contact(alice)).value().value();
  const std::string short_id = *alice_row.tavrel_id_short;
  // Rebuilds the form shown to users from the stored short id by cutting it after four characters.
  // For example, ABCD2345 would become TR-ABCD-2345. Search has to find the contact by this form
  // too.
  const std::string display = "TR-" + short_id.substr(0, 4) + "-" + short_id.substr(4);
  std::string lowered = "alice";

  // Collects ids into a set, so these cases check which contacts match and say nothing of the
  // order in which search returns them.
  const auto ids = [&](const std::string& q) {
    std::set<std::string> out;
    const auto found = run(contacts.search_contacts(q)).value();
    for (const auto& r : found) out.insert(r.contact_id);
    return out;
  };
  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {display, {alice}},
      {*alice_row.tavrel_id, {alice}},
      {lowered, {alice}},
      {"ali", {alice}},
      {"%", {percent}},
      {"_", {under}},
      {"\\", {slash}},
      {"", {alice, percent, under, slash, plain}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), c.expected);
  }

  // Newest message first, rows without one last (newest created first among them).
  ASSERT_TRUE(db.execute("UPDATE contacts SET last_message_at = 50 WHERE contact_id = ?1", {percent}));
  ASSERT_TRUE(db.execute("UPDATE contacts SET last_message_at = 90 WHERE contact_id = ?1", {plain}));
  // The clock is never moved in this test, so this bump gives `under` a later creation time than
  // the two other contacts without a message. Only its place is checked; the order of the last two
  // is left open.
  ASSERT_TRUE(db.execute("UPDATE contacts SET created_at = created_at + 10 WHERE contact_id = ?1", {under}));
  const auto listed = run(contacts.list_contacts()).value();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].contact_id, plain);
  EXPECT_EQ(listed[1].contact_id, percent);
  EXPECT_EQ(listed[2].contact_id, under);
}

TEST_F(ContactService, BlockingTwiceKeepsOneRow) {
  const protocol::MailboxId mailbox = mailbox_id_from_pubkey(random_key());
  EXPECT_FALSE(run(contacts.is_blocked(mailbox)).value());
  ASSERT_TRUE(run(contacts.block_mailbox(mailbox)));
  // The second block must succeed as well and leave the table with one row. The mailbox belongs to
  // no contact, so blocking does not depend on a contact row.
  ASSERT_TRUE(run(contacts.block_mailbox(mailbox)));
  EXPECT_TRUE(run(contacts.is_blocked(mailbox)).value());
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM blocked_mailboxes"), 1);
}

TEST_F(ContactService, DeleteContactRemovesEveryDependentRow) {
  const std::string id = add("gone");
  const std::string other = add("stays");
  // Row ids are a prefix joined to the contact id, so seeding two contacts cannot collide, and the
  // outbox row below can name its message as 'm-' plus the id.
  const auto seed = [&](const std::string& contact) {
    const std::vector<std::string> statements = {
        "INSERT INTO pairing_keys (contact_id, psk_encrypted, key_type, created_at) VALUES (?1, x'00', 'psk', 1)",
        "INSERT INTO forward_secrecy_sessions (contact_id, epoch, session_key_encrypted, created_at, expires_at) "
        "VALUES (?1, 1, x'00', 1, 2)",
        "INSERT INTO messages (message_id, contact_id, direction, content_type, created_at) VALUES ('m-' || ?1, ?1, "
        "'inbound', 'text', 1)",
        "INSERT INTO scheduled_messages (schedule_id, target_contact_id, plaintext_body_encrypted, send_at, "
        "created_at) VALUES ('s-' || ?1, ?1, x'00', 1, 1)",
        "INSERT INTO skill_subscriptions (subscription_id, contact_id, kol_pubkey, skill_name, created_at, "
        "updated_at) VALUES ('k-' || ?1, ?1, x'00', 'skill', 1, 1)",
        "INSERT INTO peer_capabilities (observation_id, contact_id, card_version, envelope_protocol_version, "
        "card_json, card_hash, signed_at, observed_at) VALUES ('p-' || ?1, ?1, '1', 3, '{}', 'h', 1, 1)",
        "INSERT INTO tasks (task_id, title, contact_id, created_at, updated_at) VALUES ('t-' || ?1, 'task', ?1, 1, 1)",
    };
    // An ASSERT inside a lambda leaves only the lambda. After a failure here the test body runs on
    // with partly seeded rows.
    for (const auto& sql : statements) ASSERT_TRUE(db.execute(sql, {contact})) << sql;
  };
  seed(id);
  seed(other);
  // Each query ends inside an open quote; the caller appends the contact id and the closing quote.
  // The last entry counts the contact row itself.
  const std::vector<std::string> dependents = {
      "SELECT COUNT(*) FROM pairing_keys WHERE contact_id = '",
      "SELECT COUNT(*) FROM forward_secrecy_sessions WHERE contact_id = '",
      "SELECT COUNT(*) FROM messages WHERE contact_id = '",
      "SELECT COUNT(*) FROM scheduled_messages WHERE target_contact_id = '",
      "SELECT COUNT(*) FROM skill_subscriptions WHERE contact_id = '",
      "SELECT COUNT(*) FROM peer_capabilities WHERE contact_id = '",
      "SELECT COUNT(*) FROM tasks WHERE contact_id = '",
      "SELECT COUNT(*) FROM contacts WHERE contact_id = '",
  };

  // An outbox row on one of its messages refuses the whole delete.
  ASSERT_TRUE(db.execute("INSERT INTO outbox (message_id, envelope_blob, next_retry_at, created_at) VALUES ('m-' || "
                         "?1, x'00', 1, 1)",
                         {id}));
  EXPECT_FALSE(run(contacts.delete_contact(id)));
  // Every count is still 1, so a refused delete removes nothing, not even rows in tables that the
  // outbox row has no link to.
  for (const auto& q : dependents) EXPECT_EQ(count(db, q + id + "'"), 1) << q;

  ASSERT_TRUE(db.execute("DELETE FROM outbox"));
  // Optional tables that a database may lack are skipped.
  ASSERT_TRUE(db.execute("DROP TABLE IF EXISTS delivery_collision_messages"));
  ASSERT_TRUE(run(contacts.delete_contact(id)));
  // The second contact was seeded in the same way and must keep all its rows, which shows that the
  // delete is limited to one id. For tasks, zero means that contact_id no longer names the
  // contact, not that the row is gone.
  for (const auto& q : dependents) {
    EXPECT_EQ(count(db, q + id + "'"), 0) << q;
    EXPECT_EQ(count(db, q + other + "'"), 1) << q;
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tasks WHERE task_id = 't-" + id + "'"), 1);  // kept, unlinked
  // Deleting an unknown id succeeds silently.
  EXPECT_TRUE(run(contacts.delete_contact("no-such-contact")));
}

}  // namespace
}  // namespace tavrel::contacts_test
