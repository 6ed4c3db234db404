// What a successful result looks like when it leaves the entry: the unread summary under `_meta`,
// secret members gone, stray 64-hex texts redacted (also those the plain-language rewrite leaves
// bare), the rewrite itself, and the admin blocklist results left unrewritten.
#include <gtest/gtest.h>

#include <string>

#include "agent/mcp/json_object.hpp"
#include "tests/agent/mcp/dispatcher/entry_fixture.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

const std::string kHex64(64, 'a');
const std::string kHex32 = "0123456789abcdef0123456789ABCDEF";
constexpr const char* kSummary = R"({"count":0,"latest_sender_hint":null,"latest_created_at":null})";

class ResultDecoration : public test::EntryFixture {
 protected:
  // The decorated form of `value` returned by the tool `tool`, called as a confirmed replay so that
  // every tool reaches the executor.
  std::string decorated(const std::string& tool, const ordered_json& value) {
    answer_ = [value](const std::string&, const ordered_json&) -> Result<ordered_json> { return value; };
    return value_of(tool, {{std::string(kConfirmedViaPendingId), true}});
  }
  void add_contact(const std::string& id, const std::string& name) {
    sql("INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, created_at) VALUES ('" + id +
        "', CAST('" + id + "' AS BLOB), 'mbx-" + id + "', '" + name + "', 0)");
  }
  void add_unread(const std::string& message_id, const std::string& contact_id, int created_at) {
    sql("INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) VALUES ('" +
        message_id + "', '" + contact_id + "', 'incoming', 'Text', 'received', " + std::to_string(created_at) + ")");
  }
};

TEST_F(ResultDecoration, SummaryScrubRedactionAndRewriteInTheirOrder) {
  const std::string meta = std::string(R"("_meta":{"unread_summary":)") + kSummary + "}";
  const struct {
    const char* tool;
    ordered_json value;
    std::string expected;
  } cases[] = {
      {"tavrel_status", {{"status", "ok"}, {"key", kHex64}, {"message_id", kHex64}},
       R"({"status":"ok","key":"[redacted-id]","message_id":")" + kHex64 + "\"," + meta + "}"},
      // The secret goes after the summary is added: the last member takes its place.
      {"tavrel_status", {{"private_key", "k"}, {"status", "ok"}}, "{" + meta + R"(,"status":"ok"})"},
      {"tavrel_status", {{"_meta", {{"unread_summary", "mine"}, {"x", 1}}}},
       R"({"_meta":{"unread_summary":"mine","x":1}})"},
      {"tavrel_status", {{"_meta", {{"x", 1}}}},
       std::string(R"({"_meta":{"x":1,"unread_summary":)") + kSummary + "}}"},
      {"tavrel_status", {{"_meta", "text"}}, "{" + meta + "}"},
      {"tavrel_status", ordered_json::array({kHex64, {{"chain_key", kHex64}}}), R"(["[redacted-id]",{}])"},
      {"tavrel_status", "set TAVREL_DATA_DIR first", R"("set system setting first")"},
      {"tavrel_status", {{"note", "run tavrel-zizaru serve"}, {"setup_state", "tavrel-zizaru"}},
       R"({"note":"run Tavrel service serve","setup_state":"tavrel-zizaru",)" + meta + "}"},
      // A rewrite that leaves a bare 64-hex text behind is redacted too.
      {"tavrel_status", {{"note", kHex64 + "MEMORY.md"}}, R"({"note":"[redacted-id]",)" + meta + "}"},
      {"tavrel_status", {{"ok", true}, {"mailbox_id_hash", kHex32}}, R"({"ok":true,"mailbox_id_hash":"[id]",)" + meta + "}"},
      {"tavrel_admin_blocklist_add", {{"ok", true}, {"operation", "add"}, {"mailbox_id_hash", kHex32}},
       R"({"ok":true,"operation":"add","mailbox_id_hash":")" + kHex32 + "\"," + meta + "}"},
      {"tavrel_admin_blocklist_remove", {{"ok", true}, {"mailbox_id_hash", kHex32}, {"k", kHex64}},
       R"({"ok":true,"mailbox_id_hash":")" + kHex32 + R"(","k":"[redacted-id]",)" + meta + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.value.dump());
    EXPECT_EQ(decorated(c.tool, c.value), c.expected);
  }
}

TEST_F(ResultDecoration, UnreadSummaryNamesTheLatestSender) {
  add_contact("c-ann", "Ann");
  add_contact("c-bob", "Bob");
  add_unread("m1", "c-ann", 1000);
  add_unread("m2", "c-ann", 900);
  add_unread("m3", "c-bob", 2000);
  EXPECT_EQ(decorated("tavrel_status", {{"ok", true}}),
            R"({"ok":true,"_meta":{"unread_summary":{"count":3,"latest_sender_hint":"Bob","latest_created_at":2000}}})");
}

}  // namespace
}  // namespace tavrel::agent::mcp
