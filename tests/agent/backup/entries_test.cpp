// What the export reads from a database and seals: the six entries, their JSON, and the strict
// column rules (a wrong storage class or a NULL in a required member fails the export).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/backup/entry_records.hpp"
#include "agent/backup/entry_restore.hpp"
#include "tests/agent/backup/backup_fixture.hpp"

namespace tavrel::agent::backup_test {
namespace {

// Exports an agent database into sealed entries and checks them from the outside, by opening them
// with the same fixed key and comparing the JSON with the rows put in. The database tests build a
// fresh agent, seed or alter its tables with raw SQL, then export once per state of the database.
// The last two tests skip the database and hand row structs straight to the JSON writers, because
// they are about escaping, number forms and long blobs. Sealing and opening share constant keys,
// so no password derivation takes part.
const std::array<std::uint8_t, 32> kEntriesBackupKey{4, 4, 4, 4};
// Bytes not listed are zero: five fives, then 27 zeros. The value differs from the sealing key, so
// mixing up the two arguments of the export would show as soon as an entry is opened.
const std::array<std::uint8_t, 32> kEntriesMaster{5, 5, 5, 5, 5};

// Opens one entry under its own name, which the opening call takes as well as the key. A failed
// opening is recorded without ending the test and yields an empty string, so a JSON parse of that
// result fails next.
std::string entries_open_text(const BackupEntries& entries, const std::string& name) {
  auto plain = open_backup_entry(kEntriesBackupKey, entries.at(name), name);
  EXPECT_TRUE(plain.has_value()) << name;
  return plain ? std::string(plain->begin(), plain->end()) : std::string();
}

// Passes the master key in directly instead of asking the agent's key store, so the tests know
// exactly which 32 bytes master_key.enc must hold.
Result<BackupEntries> entries_export(BackupAgent& agent) {
  return export_backup_entries(agent.db(), kEntriesBackupKey, kEntriesMaster);
}

TEST(BackupEntries, SeededDatabaseGivesSixEntries) {
  BackupAgent agent;
  agent.seed();
  auto entries = entries_export(agent);
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  std::vector<std::string> names;
  for (const auto& [name, bytes] : *entries) names.push_back(name);
  // The comparison covers the order of iteration as well as the names: the entries come out sorted
  // by name.
  EXPECT_EQ(names, (std::vector<std::string>{"contacts.enc", "identity.enc", "master_key.enc", "memories.enc",
                                             "messages.enc", "tasks.enc"}));
  // Sealing adds 40 bytes to the 32-byte master key: 32 + 40 = 72.
  EXPECT_EQ(entries->at("master_key.enc").size(), 72u);
  auto master = open_backup_entry(kEntriesBackupKey, entries->at("master_key.enc"), "master_key.enc");
  ASSERT_TRUE(master.has_value());
  EXPECT_EQ(*master, std::vector<std::uint8_t>(kEntriesMaster.begin(), kEntriesMaster.end()));

  // ordered_json keeps members as they stand in the text, so the list below checks their order
  // too. Plain nlohmann::json would sort the names and hide a change of order.
  const auto identity = nlohmann::ordered_json::parse(entries_open_text(*entries, "identity.enc"));
  std::vector<std::string> members;
  for (const auto& [key, value] : identity.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"pubkey", "privkey_encrypted", "mailbox_id", "tavrel_id",
                                               "display_name", "device_id", "created_at", "chain_pubkey",
                                               "device_chain_id", "master_key_encrypted"}));
  EXPECT_EQ(identity["pubkey"], nlohmann::ordered_json::array({1, 2}));
  EXPECT_TRUE(identity["device_id"].is_null());
  // Both places hold the same sealed bytes, not merely two sealings of the same key.
  EXPECT_EQ(identity["master_key_encrypted"].get<std::vector<std::uint8_t>>(), entries->at("master_key.enc"));

  const auto contacts = nlohmann::ordered_json::parse(entries_open_text(*entries, "contacts.enc"));
  ASSERT_EQ(contacts.size(), 2u);
  // The quotes and the line break survive only if the writer escapes them and the parser undoes
  // it.
  EXPECT_EQ(contacts[0]["alias"], "Al \"q\"\n");
  EXPECT_EQ(contacts[0]["psk_encrypted"], nlohmann::ordered_json::array({255, 0, 238}));
  EXPECT_EQ(contacts[0]["key_type"], "psk");
  EXPECT_TRUE(contacts[1]["psk_encrypted"].is_null());  // no pairing key: one element all the same
  EXPECT_TRUE(contacts[1]["key_type"].is_null());
  // The contact without a pairing key still has its 14 members: absent values are written as null,
  // not dropped.
  EXPECT_EQ(contacts[1].size(), 14u);

  const auto memories = nlohmann::ordered_json::parse(entries_open_text(*entries, "memories.enc"));
  EXPECT_EQ(memories["memories"].size(), 2u);
  EXPECT_EQ(memories["memories"][1]["confidence"], 1);  // an INTEGER column value reads as a number
  EXPECT_EQ(memories["memories"][0]["source_messages"], "[\"m-1\"]");  // JSON text stays text
  EXPECT_EQ(memories["profiles"].size(), 1u);
  EXPECT_EQ(memories["events"].size(), 1u);
  EXPECT_EQ(nlohmann::ordered_json::parse(entries_open_text(*entries, "tasks.enc"))["tasks"].size(), 1u);
  // Compact: not a single space outside strings.
  EXPECT_EQ(entries_open_text(*entries, "tasks.enc").find(": "), std::string::npos);
}

TEST(BackupEntries, EmptyTablesAndNoIdentity) {
  BackupAgent agent;
  auto entries = entries_export(agent);
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  // Without an identity row the entry is missing altogether, whereas empty tables still give an
  // entry with empty lists. That leaves five of the six.
  EXPECT_EQ(entries->count("identity.enc"), 0u);
  EXPECT_EQ(entries->size(), 5u);
  EXPECT_EQ(entries_open_text(*entries, "contacts.enc"), "[]");
  EXPECT_EQ(entries_open_text(*entries, "messages.enc"), "[]");
  EXPECT_EQ(entries_open_text(*entries, "memories.enc"), R"({"memories":[],"profiles":[],"events":[]})");
  EXPECT_EQ(entries_open_text(*entries, "tasks.enc"), R"({"tasks":[]})");
}

// Group messages carry no contact and the format has no group member: they are left out instead of
// failing every export.
TEST(BackupEntries, GroupMessagesAreLeftOut) {
  // The inserted row names a group and no contact_id, so that column is NULL. Of four rows, the
  // three seeded ones must remain.
  BackupAgent agent;
  agent.seed();
  agent.sql("INSERT INTO messages (message_id, group_id, direction, content_type, created_at) VALUES ('g-1', "
            "'grp', 'incoming', 'text', 5)");
  auto entries = entries_export(agent);
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  const auto messages = nlohmann::ordered_json::parse(entries_open_text(*entries, "messages.enc"));
  ASSERT_EQ(messages.size(), 3u);
  for (const auto& m : messages) EXPECT_NE(m["message_id"], "g-1");
}

TEST(BackupEntries, MissingTables) {
  struct Case {
    const char* drop;
    std::string error;  // empty: the export succeeds
  };
  // The first three tables are optional, and dropping one gives an empty list. Messages, pairing
  // keys and contacts are required, and their absence fails the whole export with SQLite's own
  // message.
  for (const Case& tc : {Case{"friend_events", ""}, Case{"tasks", ""}, Case{"friend_memories", ""},
                         Case{"messages", "database: no such table: messages"},
                         Case{"pairing_keys", "database: no such table: pairing_keys"},
                         Case{"contacts", "database: no such table: contacts"}}) {
    BackupAgent agent;
    agent.seed();
    // With foreign keys enforced, SQLite deletes a table's rows before dropping it, which can fail
    // or reach into tables that refer to it. Switching enforcement off removes just the named
    // table.
    agent.sql("PRAGMA foreign_keys=OFF; DROP TABLE " + std::string(tc.drop) + ";");
    auto entries = entries_export(agent);
    if (tc.error.empty()) {
      ASSERT_TRUE(entries.has_value()) << tc.drop << ": " << entries.error().display();
      const auto memories = nlohmann::ordered_json::parse(entries_open_text(*entries, "memories.enc"));
      const auto tasks = nlohmann::ordered_json::parse(entries_open_text(*entries, "tasks.enc"));
      // Comparing two booleans checks both directions: the list is empty when its own table was
      // dropped, and not empty when another one was.
      EXPECT_EQ(memories["events"].empty(), std::string(tc.drop) == "friend_events");
      EXPECT_EQ(memories["memories"].empty(), std::string(tc.drop) == "friend_memories");
      EXPECT_EQ(memories["profiles"].size(), 1u);
      EXPECT_EQ(tasks["tasks"].empty(), std::string(tc.drop) == "tasks");
    } else {
      ASSERT_FALSE(entries.has_value()) << tc.drop;
      EXPECT_EQ(entries.error().display(), tc.error);
    }
  }
}

TEST(BackupEntries, StrictColumnClasses) {
  struct Case {
    const char* what;
    const char* statement;
    std::string error_part;  // empty: the export succeeds
  };
  // Indexes in the messages count from zero: message_id, contact_id, direction and content_type
  // are 0 to 3, so plaintext_preview is 4. The x'ff' case works because SQLite stores a cast blob
  // as TEXT without checking its encoding, leaving the check to the reader.
  const std::vector<Case> cases = {
      {"preview held as TEXT", "UPDATE messages SET plaintext_preview = 'abc' WHERE message_id = 'm-1'",
       "Invalid column type Text at index: 4, name: plaintext_preview"},
      {"NULL confidence", "UPDATE friend_memories SET confidence = NULL", "Invalid column type Null at index: 4"},
      {"NULL interests", "UPDATE friend_profiles SET interests = NULL", "name: interests"},
      {"NULL reminder_days", "UPDATE friend_events SET reminder_days = NULL", "name: reminder_days"},
      {"NULL tags", "UPDATE tasks SET tags = NULL", "name: tags"},
      {"text not UTF-8", "UPDATE contacts SET alias = CAST(x'ff' AS TEXT) WHERE contact_id = 'c-2'", "UTF-8"},
      {"mailbox held as BLOB", "UPDATE identity SET mailbox_id = x'41'", "Invalid column type Blob at index: 2"},
      {"confidence held as INTEGER", "UPDATE friend_memories SET confidence = 1", ""},
  };
  for (const Case& tc : cases) {
    BackupAgent agent;
    agent.seed();
    agent.sql(tc.statement);
    auto entries = entries_export(agent);
    if (tc.error_part.empty()) {
      EXPECT_TRUE(entries.has_value()) << tc.what;
      continue;
    }
    ASSERT_FALSE(entries.has_value()) << tc.what;
    EXPECT_EQ(entries.error().kind(), AgentErrorKind::kDatabase) << tc.what;
    // A substring is enough here, as some cases name the column and others only the storage class
    // and index.
    EXPECT_NE(entries.error().detail().find(tc.error_part), std::string::npos)
        << tc.what << ": " << entries.error().display();
  }
}

TEST(BackupEntries, JsonWriterForms) {
  MemoryBackupData data;
  data.memories.push_back(MemoryRow{"m", "c", "fact", std::string("a\x01\tb\\\"", 6), 0.1, "[]", -5, 0, std::nullopt});
  data.profiles.push_back(ProfileRow{"c", "[]", "[]", std::nullopt, "tz", std::numeric_limits<double>::infinity(),
                                     "cold", 1});
  const std::string text = memories_json(data);
  EXPECT_NE(text.find(R"("content":"a\u0001\tb\\\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("confidence":0.1,)"), std::string::npos) << text;  // shortest round trip
  EXPECT_NE(text.find(R"("created_at":-5,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("relationship_score":null,)"), std::string::npos) << text;  // not finite
  EXPECT_NE(text.find(R"("expires_at":null})"), std::string::npos) << text;

  // An empty blob and an absent one are different values: the empty preview is written as [],
  // whereas std::nullopt gives null.
  const std::vector<MessageData> messages = {
      MessageData{"id", "c", "in", "text", BackupBytes{}, BackupBytes{0, 9, 255}, 7}};
  EXPECT_EQ(messages_json(messages), R"([{"message_id":"id","contact_id":"c","direction":"in","content_type":"text",)"
                                     R"("plaintext_preview":[],"plaintext_body_encrypted":[0,9,255],"created_at":7}])");
}

// Long blobs are written in runs of values: lengths on both sides of a run's end keep every value
// and place every separator, one-, two- and three-digit values alike.
TEST(BackupEntries, LongBlobsKeepEveryByte) {
  for (const std::size_t length : {std::size_t{255}, std::size_t{256}, std::size_t{257}, std::size_t{512},
                                   std::size_t{513}, std::size_t{1000}}) {
    BackupBytes blob(length);
    // The factor 7 is odd, so 256 consecutive positions run through every byte value once, and the
    // length shifts the start. For length 257 the values begin 1, 8, 15 and reach 107 at index 15,
    // which mixes one, two and three digits early.
    for (std::size_t i = 0; i < length; ++i) blob[i] = static_cast<std::uint8_t>((i * 7 + length) % 256);
    const std::vector<MessageData> messages = {MessageData{"id", "c", "in", "text", blob, std::nullopt, 1}};
    const std::string text = messages_json(messages);
    // The library's compact dump of the same bytes is the reference. Including the following
    // member also checks the closing bracket and comma after the last run.
    EXPECT_NE(text.find("\"plaintext_preview\":" + nlohmann::json(blob).dump() + ",\"plaintext_body_encrypted\":null,"),
              std::string::npos)
        << length;
    // With exceptions off, a parse error gives a discarded value, so the failure is reported
    // together with the length.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << length;
    EXPECT_EQ(parsed.at(0).at("plaintext_preview").get<BackupBytes>(), blob) << length;
  }
}

}  // namespace
}  // namespace tavrel::agent::backup_test
