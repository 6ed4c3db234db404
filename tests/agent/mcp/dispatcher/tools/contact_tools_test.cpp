// The contact tools over a real agent.db: the listed names and where they come from, the answers of
// get and search, what alias and tags store, what delete removes, and the argument and unknown-id
// errors.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/agent/mcp/dispatcher/tools/message_tools_fixture.hpp"
#include "tests/support/db_probe.hpp"

namespace tavrel::test::contact_tools_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Runs the contact tools on a real database and checks both sides of each call: the text of the
// answer and, for calls that write, the stored rows. Contacts are added with the test clock moved
// on, which gives the list a fixed order, and the helpers read rows back through the contact
// service or plain SQL. Most expected answers are complete dumps, so the order of members and null
// values count too.
class ContactToolsFixture : public MessageToolFixture {
 protected:
  // Contacts list newest first; each one is added a second after the previous.
  std::string add_later(const std::string& name) {
    clock_.advance(1s);
    return add_contact(name);
  }
  // The lookup can fail, or succeed without finding a contact, hence the double dereference.
  // Either case fails the test and gives an empty row, so the caller does not read a missing
  // value.
  agent::ContactRow row(const std::string& id) {
    auto found = block_on(runtime_, core_->contacts->get_contact(id));
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : agent::ContactRow{};
  }
  // Column and id are pasted into the SQL unescaped, so pass only plain column names and ids
  // without quotes.
  std::string stored(const std::string& column, const std::string& id) {
    return query_text(*core_, "SELECT " + column + " FROM contacts WHERE contact_id = '" + id + "'");
  }
};

using ContactTools = ContactToolsFixture;

TEST_F(ContactTools, ListNamesEachContactOnceAndSaysWhereTheNameComesFrom) {
  // Two contacts share a name so that the list has to number them; the others cover a blank alias,
  // no name at all and a real alias.
  const std::string ann_old = add_later("Ann");
  const std::string ann_new = add_later("Ann");
  const std::string blank_alias = add_later("Bob");
  const std::string nameless = add_later("");
  const std::string aliased = add_later("Eve");
  ASSERT_EQ(value_of("tavrel_contact_set_alias", {{"contact_id", blank_alias}, {"alias", "   "}}),
            R"({"status":"ok","alias":"   "})");
  ASSERT_EQ(value_of("tavrel_contact_set_alias", {{"contact_id", aliased}, {"alias", "Zed"}}),
            R"({"status":"ok","alias":"Zed"})");
  // The fallback code is built from the first eight characters of the short id in two groups:
  // ABCD1234 would give TR-ABCD-1234.
  const std::string short_id = row(nameless).tavrel_id_short.value();
  const std::string code = "TR-" + short_id.substr(0, 4) + "-" + short_id.substr(4, 4);

  const auto entry = [](const std::string& id, const std::string& name, const char* source) {
    return ordered_json{{"contact_id", id}, {"name", name}, {"name_source", source}, {"pairing_state", "paired"}};
  };
  // The order is the reverse of adding. Numbering follows the list, so the newer Ann is #1 and the
  // older one #2. The inner braces hold objects rather than name and value pairs, so they form an
  // array.
  const ordered_json expected = {
      {"contacts",
       {entry(aliased, "Zed", "local_alias"), entry(nameless, code, "short_code_fallback"),
        // An alias of blanks is still the shown name, but not a source worth naming.
        entry(blank_alias, "   ", "peer_display_name"), entry(ann_new, "Ann #1", "peer_display_name"),
        entry(ann_old, "Ann #2", "peer_display_name")}}};
  auto listed = call("tavrel_contact_list");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->dump(), expected.dump());
  // One contact alone is not numbered.
  EXPECT_EQ(call("tavrel_contact_get", {{"contact_id", ann_old}}).value()["name"], "Ann");
}

TEST_F(ContactTools, GetAndSearchAnswerTheirMembersInOrder) {
  const std::string ann = add_later("Ann");
  const agent::ContactRow r = row(ann);
  // An unset alias appears as null and is not left out.
  EXPECT_EQ(value_of("tavrel_contact_get", {{"contact_id", ann}}),
            ordered_json({{"contact_id", ann},
                          {"name", "Ann"},
                          {"alias", nullptr},
                          {"display_name", "Ann"},
                          {"tavrel_id", r.tavrel_id.value()},
                          {"pairing_state", r.pairing_state}})
                .dump());
  const std::string bob = add_later("Bob");
  // A search result has other members than the get answer: the short id in place of the full one,
  // and neither name nor pairing_state.
  const std::string ann_entry =
      ordered_json({{"contact_id", ann}, {"alias", nullptr}, {"display_name", "Ann"}, {"tavrel_id_short", *r.tavrel_id_short}})
          .dump();
  // Bob is there to be filtered out: the query "An" must give Ann alone.
  EXPECT_EQ(value_of("tavrel_contact_search", {{"query", "An"}}), R"({"results":[)" + ann_entry + "]}");
  // Without a query (or with one of another type) the service's empty pattern matches everybody.
  for (const ordered_json& args : {ordered_json::object(), ordered_json{{"query", 5}}}) {
    auto found = call("tavrel_contact_search", args);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ((*found)["results"].size(), 2u) << args.dump();
  }
  // The percent sign is matched literally. As an SQL wildcard it would have returned both
  // contacts.
  EXPECT_EQ(value_of("tavrel_contact_search", {{"query", "%"}}), R"({"results":[]})");
  (void)bob;
}

TEST_F(ContactTools, MissingArgumentsAndUnknownContacts) {
  struct Case {
    const char* tool;
    ordered_json args;
    const char* expected;
  };
  // The rows fix the order of the checks. For set_alias, contact_id comes first, then alias, and
  // the contact is looked up last: an unknown id without an alias reports the missing alias.
  // Deleting an unknown id is not an error and answers ok with the id as given.
  const Case cases[] = {
      {"tavrel_contact_get", ordered_json::object(), "error: contact: missing contact_id"},
      {"tavrel_contact_get", {{"contact_id", 42}}, "error: contact: missing contact_id"},
      {"tavrel_contact_get", {{"contact_id", "nobody"}}, "error: not found: contact not found"},
      {"tavrel_contact_set_alias", ordered_json::object(), "error: contact: missing contact_id"},
      {"tavrel_contact_set_alias", {{"alias", "a"}}, "error: contact: missing contact_id"},
      {"tavrel_contact_set_alias", {{"contact_id", "nobody"}}, "error: contact: missing alias"},
      {"tavrel_contact_set_alias", {{"contact_id", "nobody"}, {"alias", nullptr}}, "error: contact: missing alias"},
      {"tavrel_contact_set_alias", {{"contact_id", "nobody"}, {"alias", "a"}}, "error: not found: contact not found"},
      {"tavrel_contact_set_tags", ordered_json::object(), "error: contact: missing contact_id"},
      {"tavrel_contact_set_tags", {{"contact_id", "nobody"}, {"tags", {"a"}}}, "error: not found: contact not found"},
      {"tavrel_contact_delete", ordered_json::object(), "error: contact: missing contact_id"},
      {"tavrel_contact_delete", {{"contact_id", "nobody"}}, R"({"status":"ok","deleted":"nobody"})"},
      {"tavrel_contact_capabilities", ordered_json::object(), "error: messaging: missing contact_id"},
      // No record and no contact: the defaults, for the id as given.
      {"tavrel_contact_capabilities", {{"contact_id", "nobody"}},
       R"({"contact_id":"nobody","push_supported":false,"fs_ratchet_version":1,"multi_device_count":1,)"
       R"("receipt_supported":false,"updated_at":0,"source":{"push_supported":"declared",)"
       R"("fs_ratchet_version":"declared","multi_device_count":"declared","receipt_supported":"observed"},)"
       R"("note_p12":"declared = peer envelope _meta.capabilities (static); observed = inferred from runtime peer )"
       R"(behavior (e.g. receipt_supported flips true once peer sends a receipt)."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(value_of(c.tool, c.args), c.expected);
  }
  // No call may have created a contact for the unknown id, not even the delete and the
  // capabilities query that answer normally.
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM contacts"), 0);
}

TEST_F(ContactTools, AliasAndTagsAreStoredAsGiven) {
  const std::string ann = add_later("Ann");
  struct TagCase {
    ordered_json args;
    const char* stored;
  };
  // Arrays are kept whole, with nested values, member order and non-ASCII text intact. A string,
  // an object or no tags at all is stored as an empty array, and since the rows share one contact,
  // this also replaces the tags stored before.
  const TagCase cases[] = {
      {{{"contact_id", ann}, {"tags", ordered_json::parse(R"(["a",1,{"k":"v"}])")}}, R"(["a",1,{"k":"v"}])"},
      {{{"contact_id", ann}, {"tags", ordered_json::parse(R"([{"z":1,"a":[true,null]},"紧急"])")}},
       R"([{"z":1,"a":[true,null]},"紧急"])"},
      {{{"contact_id", ann}, {"tags", "a,b"}}, "[]"},
      {{{"contact_id", ann}, {"tags", {{"k", "v"}}}}, "[]"},
      {{{"contact_id", ann}}, "[]"},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The answer carries the tags as a string of JSON text, not as an array, so its quotes are
    // escaped in the dump.
    EXPECT_EQ(value_of("tavrel_contact_set_tags", c.args), ordered_json({{"status", "ok"}, {"tags", c.stored}}).dump());
    EXPECT_EQ(stored("tags", ann), c.stored);
  }
  // The empty alias is stored as it is; the shown name then falls back to the display name.
  EXPECT_EQ(value_of("tavrel_contact_set_alias", {{"contact_id", ann}, {"alias", ""}}), R"({"status":"ok","alias":""})");
  EXPECT_EQ(stored("alias", ann), "");
  // An alias of blanks, as in the list test, stays the shown name; only the empty one gives way.
  EXPECT_EQ(call("tavrel_contact_get", {{"contact_id", ann}}).value()["name"], "Ann");
}

TEST_F(ContactTools, DeleteRemovesTheContactWithItsMessagesAndKeys) {
  const std::string ann = add_later("Ann");
  const std::string bob = add_later("Bob");
  store({.id = "m-ann", .contact_id = ann, .body = "hi"});
  store({.id = "m-bob", .contact_id = bob, .body = "hi"});
  // The key row is put in by hand with a one-byte value, since only its presence and removal are
  // checked.
  sql("INSERT INTO pairing_keys (contact_id, psk_encrypted, created_at) VALUES ('" + ann + "', x'00', 1)");
  EXPECT_EQ(value_of("tavrel_contact_delete", {{"contact_id", ann}}),
            ordered_json({{"status", "ok"}, {"deleted", ann}}).dump());
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM contacts"), 1);
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM messages WHERE contact_id = '" + ann + "'"), 0);
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM pairing_keys WHERE contact_id = '" + ann + "'"), 0);
  // With none left for Ann, the one remaining message is Bob's, so the delete did not reach beyond
  // its contact.
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(value_of("tavrel_contact_get", {{"contact_id", ann}}), "error: not found: contact not found");
}

}  // namespace
}  // namespace tavrel::test::contact_tools_test
