// Notification policies over a real encrypted database: which row governs a contact, what a save
// writes and a load reads back, how rows edited outside the store decode, and which rows fail.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/notifications/policy.hpp"
#include "agent/storage/sql_rows.hpp"
#include "tests/support/pairing_agent.hpp"

namespace tavrel::test::policy_store_test {
namespace {

using namespace agent;
using namespace agent::notifications;
using namespace std::chrono_literals;

// Exercises the policy store against a database in a temporary directory, with a manual clock
// behind the updated_at stamps. Policies derived from the built-in default are saved and read back
// through the store, while raw SQL creates or alters rows to show how decoding treats them.
// Resolution tries the contact's row, then the global row, then the built-in default, and a load
// asks for one exact type and id. The last tests need no database and fix the text and JSON forms
// of the values.
NotificationPolicy policy_for(PolicyTarget target_type, std::string target_id, PolicyKind kind) {
  NotificationPolicy p = NotificationPolicy::default_policy();
  p.target_type = target_type;
  p.target_id = std::move(target_id);
  p.policy = kind;
  return p;
}

// The members build on one another in this order: the keystore needs the directory, the database
// needs the keystore and the clock, and the store shares that database. Raw SQL on `db` therefore
// acts on the rows the store reads.
struct PolicyStoreFixture : ::testing::Test {
  base::ManualClock clock;
  TempDir dir;
  std::shared_ptr<KeyStore> keystore = open_keystore(dir.path());
  std::shared_ptr<Database> db = open_database(dir.path(), *keystore, clock);
  DatabasePolicyStore store{db, clock};

  // A failed assertion here leaves just this helper; the calling test is marked failed but
  // continues.
  void save(const NotificationPolicy& p) { ASSERT_TRUE(run(store.save_policy(p))); }
  // For lookups that have to succeed. Tests that expect an error call the store itself and examine
  // the result.
  NotificationPolicy resolve(const std::string& contact) { return run(store.resolve_policy(contact)).value(); }
  std::optional<NotificationPolicy> load(PolicyTarget t, const std::string& id) {
    return run(store.load_policy(t, id)).value();
  }
  // A row written outside the store: `columns` and `values` name what differs from the defaults.
  void insert_raw(const std::string& columns, const std::string& values) {
    // Both strings go into the SQL unchanged, so a text value brings its own single quotes, as in
    // "'active'". Columns not named take the schema's defaults.
    ASSERT_TRUE(db->execute("INSERT INTO notification_policies (target_type, target_id, updated_at, " + columns +
                            ") VALUES ('contact', 'raw', 1, " + values + ")"));
  }
  // Applies read_policy_row to the 'raw' row directly, which shows the decoding apart from the
  // store's lookup.
  Result<NotificationPolicy> decode_raw() {
    return db->with_connection([](Connection& c) -> Result<NotificationPolicy> {
      auto row = sql::first_row<NotificationPolicy>(
          c,
          "SELECT target_type, target_id, policy, show_preview, sound, keywords, quiet_hours_start, "
          "quiet_hours_end, quiet_hours_weekdays, emergency_keywords, exception_contacts FROM "
          "notification_policies WHERE target_id = 'raw'",
          {}, read_policy_row);
      if (!row) return fail(std::move(row).error());
      // Two layers are unwrapped: the query's result and the optional row. The row is taken for
      // granted, so insert_raw has to run first.
      return std::move(**row);
    });
  }
  // Shows a column as stored rather than as decoded. The cast lets numbers be compared as text,
  // and an SQL NULL becomes the word NULL. The column name is spliced in because SQL parameters
  // cannot stand for identifiers; the id is bound.
  std::string column_text(const std::string& column, const std::string& target_id) {
    auto v = db->with_connection([&](Connection& c) {
      const SqlValue id[] = {target_id};
      return c.query_value<std::string>(
          "SELECT COALESCE(CAST(" + column + " AS TEXT), 'NULL') FROM notification_policies WHERE target_id = ?1", id);
    });
    // A failed query gives the same "<no row>" as a missing row.
    return v && *v ? **v : "<no row>";
  }
};

using PolicyStore = PolicyStoreFixture;

TEST_F(PolicyStore, ResolvesTheContactRowThenTheGlobalRowThenTheDefault) {
  const NotificationPolicy built_in = NotificationPolicy::default_policy();
  // The table is still empty, so this is the last step of the fallback.
  EXPECT_EQ(resolve("alice"), built_in);
  EXPECT_EQ(built_in.emergency_keywords, (std::vector<std::string>{"紧急", "SOS", "urgent", "emergency"}));
  EXPECT_EQ(built_in.target_id, "*");

  const auto global = policy_for(PolicyTarget::Global, "*", PolicyKind::Silent);
  const auto alice = policy_for(PolicyTarget::Contact, "alice", PolicyKind::MentionOnly);
  const auto group = policy_for(PolicyTarget::Group, "g", PolicyKind::Custom);
  save(global);
  // With no row of her own yet, alice gets the global policy; the save below then takes precedence
  // for her.
  EXPECT_EQ(resolve("alice"), global);
  save(alice);
  save(group);

  struct Case {
    const char* contact;
    const NotificationPolicy& expected;
  };
  // The id "g" has a group row, but resolution looks for contact rows and so falls through to the
  // global one. "Alice" does too, because ids are compared with regard to case.
  const Case cases[] = {{"alice", alice}, {"bob", global}, {"g", global}, {"*", global}, {"Alice", global}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contact);
    EXPECT_EQ(resolve(c.contact), c.expected);
  }
  // Loads match the target exactly: type and id.
  EXPECT_EQ(load(PolicyTarget::Group, "g"), group);
  // The id exists under another type, and a load does not fall back the way resolution does.
  EXPECT_EQ(load(PolicyTarget::Contact, "g"), std::nullopt);
  EXPECT_EQ(load(PolicyTarget::Global, "alice"), std::nullopt);
}

TEST_F(PolicyStore, SavedPoliciesLoadBackWhole) {
  auto quiet = policy_for(PolicyTarget::Contact, "c-quiet", PolicyKind::Silent);
  // A start later than the end is kept as given, with no swap. Absent weekdays are a value of
  // their own, stored as NULL.
  quiet.quiet_hours = QuietHours{22, 7, std::nullopt};
  auto days = policy_for(PolicyTarget::Contact, "c-days", PolicyKind::Custom);
  // 0 and 255 are the ends of the eight-bit range. The store keeps them whole and does not check
  // that they are real hours or weekdays.
  days.quiet_hours = QuietHours{0, 255, std::vector<std::uint8_t>{0, 6, 255}};
  days.show_preview = false;
  days.sound = false;
  auto lists = policy_for(PolicyTarget::Group, "g-lists", PolicyKind::MentionOnly);
  // These need care in JSON: non-ASCII text, a quote and a backslash to escape, and an empty
  // string that must not be dropped.
  lists.keywords = {"紧急 call", "quote\"and\\slash", ""};
  // An emptied list has to stay empty and not turn back into the four default words on loading.
  lists.emergency_keywords = {};
  lists.exception_contacts = {"x", "y"};
  auto empty_days = policy_for(PolicyTarget::Global, "*", PolicyKind::Active);
  // An empty weekday list differs from an absent one, and the comparison after loading fails if
  // the two are confused.
  empty_days.quiet_hours = QuietHours{1, 2, std::vector<std::uint8_t>{}};

  for (const NotificationPolicy& p : {quiet, days, lists, empty_days}) {
    SCOPED_TRACE(p.target_id);
    save(p);
    EXPECT_EQ(load(p.target_type, p.target_id), p);
  }
  // The columns as the schema describes them: the default emergency list byte for byte as the
  // column default writes it, quiet hours and weekdays as NULL when absent.
  save(policy_for(PolicyTarget::Contact, "plain", PolicyKind::Active));
  EXPECT_EQ(column_text("emergency_keywords", "plain"), R"(["紧急","SOS","urgent","emergency"])");
  EXPECT_EQ(column_text("keywords", "plain"), "[]");
  EXPECT_EQ(column_text("quiet_hours_start", "plain"), "NULL");
  EXPECT_EQ(column_text("quiet_hours_weekdays", "c-quiet"), "NULL");
  EXPECT_EQ(column_text("quiet_hours_weekdays", "c-days"), "[0,6,255]");
  EXPECT_EQ(column_text("show_preview", "c-days"), "0");
  EXPECT_EQ(column_text("policy", "g-lists"), "mention_only");
  EXPECT_EQ(column_text("target_type", "g-lists"), "group");
}

TEST_F(PolicyStore, RowsWrittenOutsideTheStoreDecodeByTheReadingRules) {
  using Check = void (*)(const NotificationPolicy&);
  struct Case {
    const char* columns;
    const char* values;
    Check check;
  };
  // Static, because the checks are plain function pointers: their lambdas cannot capture, so they
  // can use no ordinary local variable.
  static const std::vector<std::string> kNone;
  static const std::vector<std::string> kDefaultWords = {"紧急", "SOS", "urgent", "emergency"};
  // A word list is taken whole or not at all: ["a",1] gives an empty list, not "a", and so does
  // text after the closing bracket. Duplicates and outer spaces are accepted. Broken emergency
  // words also give an empty list, not the default words. Quiet hours need both start and end, so
  // 22 with NULL gives none. A bad weekday list, such as [1,256] or [1.0], loses just the weekdays
  // and keeps the hours.
  const Case cases[] = {
      // Column defaults: an active policy with preview, sound and the four emergency words.
      {"policy", "'active'",
       [](const NotificationPolicy& p) {
         EXPECT_EQ(p.policy, PolicyKind::Active);
         EXPECT_TRUE(p.show_preview && p.sound);
         EXPECT_EQ(p.emergency_keywords, kDefaultWords);
         EXPECT_EQ(p.keywords, kNone);
         EXPECT_EQ(p.quiet_hours, std::nullopt);
       }},
      {"keywords", "'not json'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "'[\"a\",1]'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "'{\"a\":\"b\"}'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "'[\"a\"] x'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "NULL", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "' [\"a\", \"a\"] '",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, (std::vector<std::string>{"a", "a"})); }},
      {"emergency_keywords", "'[\"x\",'", [](const NotificationPolicy& p) { EXPECT_EQ(p.emergency_keywords, kNone); }},
      // Elements are taken from the scan itself: escapes decoded, anything nested or non-text refused.
      {"keywords", "'[\"a\\\"b\\u00e9\", \"\"]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, (std::vector<std::string>{"a\"b\u00e9", ""})); }},
      {"keywords", "'[[\"a\"]]'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "'[\"a\",null]'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "'\"a\"'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"keywords", "'[\"a\"][\"b\"]'", [](const NotificationPolicy& p) { EXPECT_EQ(p.keywords, kNone); }},
      {"exception_contacts", "'[\"c1\",\"c2\"]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.exception_contacts, (std::vector<std::string>{"c1", "c2"})); }},
      {"quiet_hours_start, quiet_hours_end", "22, NULL",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, std::nullopt); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "300, -1, '[1,2]'",
       [](const NotificationPolicy& p) {
         // Hours keep their low eight bits: 300 - 256 = 44, and -1 becomes 255. Weekdays are
         // stricter, as the cases with 256 and -1 below show.
         EXPECT_EQ(p.quiet_hours, (QuietHours{44, 255, std::vector<std::uint8_t>{1, 2}}));
       }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[1,256]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::nullopt})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[1,-1]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::nullopt})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[1.0]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::nullopt})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[\"1\"]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::nullopt})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[1e0]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::nullopt})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[[1]]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::nullopt})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[01]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::nullopt})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, '[]'",
       [](const NotificationPolicy& p) { EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::vector<std::uint8_t>{}})); }},
      {"quiet_hours_start, quiet_hours_end, quiet_hours_weekdays", "1, 2, ' [ 0 , 255 ] '",
       [](const NotificationPolicy& p) {
         // Spaces inside and around the array are allowed, and both ends of the range are
         // accepted.
         EXPECT_EQ(p.quiet_hours, (QuietHours{1, 2, std::vector<std::uint8_t>{0, 255}}));
       }},
      {"policy, show_preview, sound", "'Silent', 2, 0",
       [](const NotificationPolicy& p) {
         // Kind names are matched with regard to case, so 'Silent' falls back to Active. For the
         // flags a non-zero integer such as 2 counts as true.
         EXPECT_EQ(p.policy, PolicyKind::Active);
         EXPECT_TRUE(p.show_preview);
         EXPECT_FALSE(p.sound);
       }},
      {"policy", "'mention_only'", [](const NotificationPolicy& p) { EXPECT_EQ(p.policy, PolicyKind::MentionOnly); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.columns) + " = " + c.values);
    // Emptied on each pass so that decode_raw cannot pick up the row of an earlier case.
    ASSERT_TRUE(db->execute("DELETE FROM notification_policies"));
    insert_raw(c.columns, c.values);
    auto decoded = decode_raw();
    // Even malformed lists decode without an error; they show up as empty or absent values.
    ASSERT_TRUE(decoded) << decoded.error().display();
    c.check(*decoded);
  }
  // A stored target type the store never writes reads as global.
  ASSERT_TRUE(db->execute("UPDATE notification_policies SET target_type = 'GLOBAL'"));
  // The row of the last case is still in the table and is edited in place.
  EXPECT_EQ(decode_raw()->target_type, PolicyTarget::Global);
  ASSERT_TRUE(db->execute("UPDATE notification_policies SET target_type = 'group'"));
  // A known lower-case text is still recognised, so the global reading above comes from the
  // fallback and not from ignoring the column.
  EXPECT_EQ(decode_raw()->target_type, PolicyTarget::Group);
}

TEST_F(PolicyStore, UnreadableFlagsFailTheLoadAndTheResolution) {
  // A usable global row is in place, so a resolution that skipped the broken contact row would
  // succeed and be noticed.
  save(policy_for(PolicyTarget::Global, "*", PolicyKind::Silent));
  struct Case {
    const char* assignment;
  };
  // NULL, text and a fractional number are all refused for a flag, unlike the integer 2, which
  // reads as true. Flags thus fail the load where a malformed word list falls back to empty.
  const Case cases[] = {{"show_preview = NULL"}, {"sound = NULL"}, {"sound = 'yes'"}, {"show_preview = 1.5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    // Saving rewrites the whole row, which repairs the damage of the previous case and leaves one
    // bad column at a time.
    save(policy_for(PolicyTarget::Contact, "c", PolicyKind::Custom));
    ASSERT_TRUE(db->execute(std::string("UPDATE notification_policies SET ") + c.assignment + " WHERE target_id = 'c'"));
    auto loaded = run(store.load_policy(PolicyTarget::Contact, "c"));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), AgentErrorKind::kDatabase);
    // The contact's broken row is not skipped in favour of the global one.
    auto resolved = run(store.resolve_policy("c"));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().kind(), AgentErrorKind::kDatabase);
    // Other contacts still resolve.
    EXPECT_EQ(resolve("d").policy, PolicyKind::Silent);
  }
}

TEST_F(PolicyStore, DatabaseFailuresComeBackAsDatabaseErrors) {
  // With the table gone, both the reads and the write have to fail inside SQLite.
  ASSERT_TRUE(db->execute("DROP TABLE notification_policies"));
  // The error carries SQLite's own message text, and the same value is expected from all three
  // operations.
  const AgentError expected = AgentError::database("no such table: notification_policies");
  auto loaded = run(store.load_policy(PolicyTarget::Global, "*"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), expected);
  // A failed contact lookup ends the resolution: it is not taken for a missing row, which would
  // lead on to the built-in default.
  auto resolved = run(store.resolve_policy("c"));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error(), expected);
  auto saved = run(store.save_policy(NotificationPolicy::default_policy()));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), expected);
}

TEST_F(PolicyStore, SavingTheSameTargetAgainReplacesTheWholeRow) {
  auto first = policy_for(PolicyTarget::Contact, "c", PolicyKind::Silent);
  first.keywords = {"k"};
  // Keywords and quiet hours are set here and absent from the second policy, so a save that merged
  // columns would leave them behind.
  first.quiet_hours = QuietHours{22, 7, std::vector<std::uint8_t>{1}};
  save(first);
  const auto first_time = clock.unix_seconds_now();
  EXPECT_EQ(column_text("updated_at", "c"), std::to_string(first_time));

  clock.advance(90s);
  const auto second = policy_for(PolicyTarget::Contact, "c", PolicyKind::Active);
  save(second);
  EXPECT_EQ(load(PolicyTarget::Contact, "c"), second);
  // The stamp is renewed on replacement: 90 seconds on the clock give the first stamp plus 90.
  EXPECT_EQ(column_text("updated_at", "c"), std::to_string(first_time + 90));
  auto rows = db->with_connection(
      [](Connection& c) { return c.query_value<std::int64_t>("SELECT COUNT(*) FROM notification_policies"); });
  // One row in the whole table shows that the second save replaced the first instead of adding to
  // it.
  EXPECT_EQ(rows.value(), 1);

  // A clock standing before 1970 stamps 0.
  clock.set_system(base::SystemTime{} - 10s);
  save(second);
  // The system time is -10 seconds here, and the stamp is floored at 0 instead of going negative.
  EXPECT_EQ(column_text("updated_at", "c"), "0");
}

TEST(PolicyValues, KindsAndTargetsReadAndWriteTheirTexts) {
  struct Case {
    const char* text;
    PolicyKind::Value expected;
  };
  // Texts have to match exactly: another case, a trailing space, an empty text or an unknown word
  // all read as Active. Active is therefore both a kind of its own and the fallback.
  const Case cases[] = {{"silent", PolicyKind::Silent},   {"mention_only", PolicyKind::MentionOnly},
                        {"custom", PolicyKind::Custom},   {"active", PolicyKind::Active},
                        {"Silent", PolicyKind::Active},   {"SILENT", PolicyKind::Active},
                        {"silent ", PolicyKind::Active},  {"", PolicyKind::Active},
                        {"none", PolicyKind::Active},     {"mentions", PolicyKind::Active}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PolicyKind::parse(c.text), c.expected);
  }
  for (auto kind : {PolicyKind::Active, PolicyKind::Silent, PolicyKind::MentionOnly, PolicyKind::Custom}) {
    // Writing and reading have to agree for each kind, or a saved policy would come back as
    // Active.
    EXPECT_EQ(PolicyKind::parse(PolicyKind(kind).text()), kind);
  }
  for (auto target : {PolicyTarget::Global, PolicyTarget::Contact, PolicyTarget::Group}) {
    // The same holds for targets, where unknown text reads as global.
    EXPECT_EQ(policy_target_from_text(policy_target_text(target)), target);
  }
}

TEST(PolicyValues, JsonViewHasTheNineMembersInOrder) {
  // Comparing the dumped text fixes the order of the members as well as their values. Absent quiet
  // hours appear as null and are not left out.
  EXPECT_EQ(policy_json(NotificationPolicy::default_policy()).dump(),
            R"({"target_id":"*","target_type":"global","policy":"active","show_preview":true,"sound":true,)"
            R"("keywords":[],"quiet_hours":null,"emergency_keywords":["紧急","SOS","urgent","emergency"],)"
            R"("exception_contacts":[]})");
  auto p = policy_for(PolicyTarget::Contact, "c", PolicyKind::MentionOnly);
  p.show_preview = false;
  p.keywords = {"k"};
  p.emergency_keywords = {};
  p.exception_contacts = {"e"};
  p.quiet_hours = QuietHours{22, 7, std::nullopt};
  // With quiet hours present, missing weekdays are a null inside the object, and emptied lists are
  // written as [].
  EXPECT_EQ(policy_json(p).dump(),
            R"({"target_id":"c","target_type":"contact","policy":"mention_only","show_preview":false,"sound":true,)"
            R"("keywords":["k"],"quiet_hours":{"start_hour":22,"end_hour":7,"weekdays":null},)"
            R"("emergency_keywords":[],"exception_contacts":["e"]})");
  // Weekdays once set become an array of numbers, while the hours beside them stay unchanged.
  p.quiet_hours->weekdays = std::vector<std::uint8_t>{1, 5};
  EXPECT_EQ(policy_json(p)["quiet_hours"].dump(), R"({"start_hour":22,"end_hour":7,"weekdays":[1,5]})");
}

}  // namespace
}  // namespace tavrel::test::policy_store_test
