// The entry readers: one table of JSON inputs per record family with the record or the error that
// each must give.

#include <gtest/gtest.h>

#include "agent/backup/entry_restore.hpp"
#include "tests/agent/backup/backup_fixture.hpp"

namespace tavrel::agent::backup_test {
namespace {

// Feeds JSON text to the reader of each record family and compares the outcome with a table row:
// success, or a display text that begins with the given words and names a line. Records come in
// two forms, objects with named members and arrays by position, and the tables probe array
// lengths, missing and doubled members, nulls and wrong types. Rows go through one shared checker;
// separate checks look at the values read and at exact error columns. The readers are called
// directly on plaintext, so no archive, key or database takes part.
struct ReaderCase {
  const char* what;
  std::string json;
  std::string error;  // expected prefix of the display text; empty: it reads
};

// Takes any reader whose result offers has_value and error().display(), so one loop serves all the
// families. A readable row that fails lets the loop go on, whereas a row that should fail but
// reads ends the call, because there is no error to inspect.
template <class Read>
void readers_check(Read read, const std::vector<ReaderCase>& cases) {
  for (const ReaderCase& tc : cases) {
    auto result = read(text_span(tc.json));
    if (tc.error.empty()) {
      EXPECT_TRUE(result.has_value()) << tc.what << ": " << result.error().display();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << tc.what;
    const std::string shown = result.error().display();
    // rfind with position 0 can match at the start alone, so this is a prefix test: a row may
    // leave out a tail, such as the column, that it does not care about.
    EXPECT_EQ(shown.rfind(tc.error, 0), 0u) << tc.what << ": " << shown;
    // Rows may stop before the position, so its presence is demanded here for every refusal, even
    // that of empty input.
    EXPECT_NE(shown.find(" at line "), std::string::npos) << tc.what << ": " << shown;
  }
}

// Eleven members, with the optional ones given as null. The text ends in the closing brace, so a
// row can drop the last character, append a member and close the object again.
const std::string kContact =
    R"({"contact_id":"c","pubkey":[1],"mailbox_id":"m","alias":null,"display_name":null,"tavrel_id":null,)"
    R"("tavrel_id_short":null,"trust_level":"t","created_at":5,"psk_encrypted":null,"key_type":null})";

TEST(BackupReaders, ContactEntry) {
  // Values by position: created_at is the ninth, and the last two are nullable. Eleven is the
  // fewest a contact array may have and fourteen the most, so ten and fifteen are both refused
  // with the length found.
  const std::string eleven = R"(["c",[1],"m",null,null,null,null,"t",5,null,null])";
  // Whole numbers have to be written as such: 1e3 equals 1000 yet counts as floating point and is
  // refused. 9223372036854775808 is 2^63, one more than an i64 can hold. A second alias is a
  // duplicate even though the first was null, so what counts is that the member was seen, not that
  // it had a value. Contacts come as a list, so a lone object is refused.
  readers_check(read_contact_entry, {
      {"object", "[" + kContact + "]", ""},
      {"unknown member and white space", " \n[" + kContact.substr(0, kContact.size() - 1) + R"(,"x":{"y":[]}}])" + "\t",
       ""},
      {"array form at its minimum", "[" + eleven + "]", ""},
      {"array form complete", R"([["c",[1],"m",null,null,null,null,"t",5,null,null,null,null,null]])", ""},
      {"array form below its minimum", R"([["c",[1],"m",null,null,null,null,"t",5,null]])",
       "backup: deserialize contacts: invalid length 10, expected struct ContactData with 14 elements"},
      {"array form above its fields", R"([["c",[1],"m",null,null,null,null,"t",5,null,null,null,null,null,1]])",
       "backup: deserialize contacts: invalid length 15, expected struct ContactData with 14 elements"},
      {"missing trust_level", R"([{"contact_id":"c","pubkey":[1],"mailbox_id":"m","created_at":5}])",
       "backup: deserialize contacts: missing field `trust_level` at line 1"},
      {"duplicate null optional", "[" + kContact.substr(0, kContact.size() - 1) + R"(,"alias":null}])",
       "backup: deserialize contacts: duplicate field `alias`"},
      {"byte field as string", R"([{"contact_id":"c","pubkey":"AQ==","mailbox_id":"m","trust_level":"t","created_at":5}])",
       "backup: deserialize contacts: invalid type: string \"AQ==\", expected a sequence"},
      {"byte above 255", R"([{"contact_id":"c","pubkey":[256],"mailbox_id":"m","trust_level":"t","created_at":5}])",
       "backup: deserialize contacts: invalid value: integer `256`, expected u8"},
      {"fraction as integer", R"([{"contact_id":"c","pubkey":[],"mailbox_id":"m","trust_level":"t","created_at":1.5}])",
       "backup: deserialize contacts: invalid type: floating point `1.5`, expected i64"},
      {"exponent as integer", R"([{"contact_id":"c","pubkey":[],"mailbox_id":"m","trust_level":"t","created_at":1e3}])",
       "backup: deserialize contacts: invalid type: floating point `1000`, expected i64"},
      {"negative integer", R"([{"contact_id":"c","pubkey":[],"mailbox_id":"m","trust_level":"t","created_at":-3}])",
       ""},
      {"integer beyond i64",
       R"([{"contact_id":"c","pubkey":[],"mailbox_id":"m","trust_level":"t","created_at":9223372036854775808}])",
       "backup: deserialize contacts: invalid value: integer `9223372036854775808`, expected i64"},
      {"single object", kContact, "backup: deserialize contacts: invalid type: map, expected a sequence"},
      {"trailing text", "[]x", "backup: deserialize contacts: trailing characters"},
      {"empty plaintext", "", "backup: deserialize contacts: EOF while parsing a value"},
  });
}

TEST(BackupReaders, IdentityAndMessageEntries) {
  // The identity plaintext is one record, not a list of them, so in array form the outer array is
  // the record itself. Seven values are the fewest of its ten, and six are refused. A required
  // byte list cannot be null.
  readers_check(read_identity_entry, {
      {"array form at its minimum", R"([[1],[2],"m","t",null,null,7])", ""},
      {"array form below it", R"([[1],[2],"m","t",null,null])",
       "backup: deserialize identity: invalid length 6, expected struct IdentityData with 10 elements"},
      {"required null", R"({"pubkey":null,"privkey_encrypted":[],"mailbox_id":"m","tavrel_id":"t","created_at":1})",
       "backup: deserialize identity: invalid type: null, expected a sequence"},
      {"not a record", "5", "backup: deserialize identity: invalid type: integer `5`, expected struct IdentityData"},
  });
  // Message arrays have no optional tail: seven values are both the fewest and the full count. The
  // two nulls in the middle still have to be written out, since the places are told apart by
  // position.
  readers_check(read_message_entry, {
      {"array form exact", R"([["i","c","in","text",null,null,1]])", ""},
      {"array form one short", R"([["i","c","in","text",null,null]])",
       "backup: deserialize messages: invalid length 6, expected struct MessageData with 7 elements"},
      {"missing created_at", R"([{"message_id":"i","contact_id":"c","direction":"d","content_type":"t"}])",
       "backup: deserialize messages: missing field `created_at`"},
  });
  // Reads the seven-value form back by value: the sixth place goes to device_id, and chain_pubkey
  // stays unset rather than becoming an empty list.
  auto identity = read_identity_entry(text_span(R"([[1],[2],"m","t",null,"dev",7])"));
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->device_id, "dev");
  EXPECT_FALSE(identity->chain_pubkey.has_value());
}

// Byte lists are read as bytes straight away; one that holds anything else is judged element by
// element, and the messages still point at the element at fault.
TEST(BackupReaders, ByteListsAndTheirFaults) {
  // The column counts from one and names the last character of the faulty part. find gives a
  // zero-based start, so start plus length is that column: 300 starts at index 34 in the first
  // text, and 34 + 3 = 37. find takes the first occurrence, so the part must not appear earlier in
  // the text.
  const auto at_end_of = [](const std::string& text, const std::string& part) {
    return " at line 1 column " + std::to_string(text.find(part) + part.size());
  };
  // Two good bytes and a space come before the fault, so the error must land on the third element.
  // The whole message is compared here, unlike the prefix test of the tables.
  const std::string big = R"([{"contact_id":"c","pubkey":[1, 2,300],"mailbox_id":"m","trust_level":"t","created_at":5}])";
  auto read = read_contact_entry(text_span(big));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(),
            "backup: deserialize contacts: invalid value: integer `300`, expected u8" + at_end_of(big, "300"));
  const std::string text = R"([{"contact_id":"c","pubkey":[7,"x"],"mailbox_id":"m","trust_level":"t","created_at":5}])";
  read = read_contact_entry(text_span(text));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(),
            "backup: deserialize contacts: invalid type: string \"x\", expected u8" + at_end_of(text, "\"x\""));
  // A list where text is expected is reported at its closing bracket, so the column comes from the
  // whole of [1,2] and not from its first character.
  const std::string as_text = R"([{"contact_id":[1,2],"pubkey":[],"mailbox_id":"m","trust_level":"t","created_at":5}])";
  read = read_contact_entry(text_span(as_text));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().display(),
            "backup: deserialize contacts: invalid type: sequence, expected a string" + at_end_of(as_text, "[1,2]"));
  // The first element is already at fault, so 4 is named and 5 is not. It sits at index 11, after
  // the space, which makes column 12.
  const std::string list = R"({"tasks":[ 4,5]})";
  auto tasks = read_task_entry(text_span(list));
  ASSERT_FALSE(tasks.has_value());
  EXPECT_EQ(tasks.error().display(),
            "backup: deserialize tasks: invalid type: integer `4`, expected struct TaskRow at line 1 column 12");

  // 0 and 255 are the ends of the byte range, and a list holding just a space is still an empty
  // list. The fifth and sixth places are the preview and the body; the seventh is created_at,
  // which may be negative.
  auto messages = read_message_entry(text_span(R"([["i","c","in","text",[0, 255],[ ],-1]])"));
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  EXPECT_EQ(messages->at(0).plaintext_preview, (BackupBytes{0, 255}));
  EXPECT_EQ(messages->at(0).plaintext_body_encrypted, BackupBytes{});
  EXPECT_EQ(messages->at(0).created_at, -1);
}

// Eight members, without expires_at, which an object may omit. source_messages is a string that
// itself holds a list, and confidence is written as a whole number.
const std::string kMemory =
    R"({"memory_id":"m","contact_id":"c","memory_type":"fact","content":"x","confidence":1,"source_messages":"[]",)"
    R"("created_at":1,"updated_at":2})";

TEST(BackupReaders, MemoryAndTaskEntries) {
  // Named members and positions differ here: an object may leave expires_at out, but the array
  // form needs all nine values, so eight are refused. Lists kept as text, such as interests, have
  // to arrive as a string, and a real array there is a type error. A missing events list is
  // refused, and null does not stand for an empty list.
  readers_check(read_memory_entry, {
      {"object", R"({"memories":[)" + kMemory + R"(],"profiles":[],"events":[],"more":1})", ""},
      {"array of its three lists", R"([[],[],[]])", ""},
      {"array record must be complete", R"({"memories":[["m","c","f","x",1,"[]",1,2]],"profiles":[],"events":[]})",
       "backup: deserialize memories: invalid length 8, expected struct MemoryRow with 9 elements"},
      {"document array too short", R"([[],[]])",
       "backup: deserialize memories: invalid length 2, expected struct MemoryBackupData with 3 elements"},
      {"missing events", R"({"memories":[],"profiles":[]})", "backup: deserialize memories: missing field `events`"},
      {"null list", R"({"memories":null,"profiles":[],"events":[]})",
       "backup: deserialize memories: invalid type: null, expected a sequence"},
      {"list as array text", R"({"memories":[],"profiles":[{"contact_id":"c","interests":["a"],)"
                             R"("personality_tags":"[]","relationship_score":1,"memory_tier":"w","updated_at":1}],"events":[]})",
       "backup: deserialize memories: invalid type: sequence, expected a string"},
      {"expires_at with a fraction",
       R"({"memories":[)" + kMemory.substr(0, kMemory.size() - 1) + R"(,"expires_at":2.5}],"profiles":[],"events":[]})",
       "backup: deserialize memories: invalid type: floating point `2.5`, expected i64"},
      {"record as number", R"({"memories":[3],"profiles":[],"events":[]})",
       "backup: deserialize memories: invalid type: integer `3`, expected struct MemoryRow"},
  });
  // The document has one field, so its array form is an array around the task list: [[]] is a
  // document without tasks, while [] has no list at all and fails with length 0.
  readers_check(read_task_entry, {
      {"object", R"({"tasks":[]})", ""},
      {"array form", R"([[]])", ""},
      {"task record short", R"({"tasks":[["t","x"]]})",
       "backup: deserialize tasks: invalid length 2, expected struct TaskRow with 15 elements"},
      {"document as array too short", "[]",
       "backup: deserialize tasks: invalid length 0, expected struct TaskBackupData with 1 element"},
      {"duplicate tasks", R"({"tasks":[],"tasks":[]})", "backup: deserialize tasks: duplicate field `tasks`"},
  });
  // A whole number is accepted where a fraction is allowed, so confidence 1 reads as 1.0, whereas
  // the absent expires_at stays unset instead of turning into zero.
  auto memory = read_memory_entry(text_span(R"({"memories":[)" + kMemory + R"(],"profiles":[],"events":[]})"));
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->memories.at(0).confidence, 1.0);
  EXPECT_FALSE(memory->memories.at(0).expires_at.has_value());
}

}  // namespace
}  // namespace tavrel::agent::backup_test
