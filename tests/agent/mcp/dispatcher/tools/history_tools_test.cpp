// History, search, read marks and receipts over a real agent.db and a fresh session state.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/agent/mcp/dispatcher/tools/message_tools_fixture.hpp"

namespace tavrel::agent::mcp {

// Stands in for the receipt and capability writers, which this build lacks.
struct SessionStateTestPeer {
  // Receipts are keyed by contact and message together, so one message id under two contacts makes
  // two entries. Adding the same pair again replaces the receipt.
  static void add_receipt(SessionState& s, std::string contact, std::string message, ReceiptState r) {
    s.receipts_.insert_or_assign({std::move(contact), std::move(message)}, r);
  }
  // There is one entry for each contact; a second call replaces the whole set of capabilities.
  static void add_capabilities(SessionState& s, std::string contact, ObservedCapabilities c) {
    s.capabilities_.insert_or_assign(std::move(contact), c);
  }
};

}  // namespace tavrel::agent::mcp

namespace tavrel::test {
namespace {

using nlohmann::ordered_json;
using Peer = agent::mcp::SessionStateTestPeer;

class HistoryTools : public MessageToolFixture {
 protected:
  // Set up while the fixture is constructed, after its base class, so add_contact has to work
  // before SetUp runs. Each test gets a new fixture and with it its own contact.
  std::string alice = add_contact("Alice");
};

TEST_F(HistoryTools, HistoryLabelsEachRowByItsDeliveryPath) {
  // A contact without messages gives an empty list, not an error.
  EXPECT_EQ(value_of("tavrel_message_history", {{"contact_id", alice}}), R"({"messages":[]})");
  store({.id = "lan", .contact_id = alice, .direction = "outgoing", .status = "delivered", .created_at = 4,
         .body = "b", .preview = "p", .delivered_via = "lan"});
  store({.id = "mesh", .contact_id = alice, .direction = "outgoing", .status = "delivered", .created_at = 3,
         .delivered_via = "mesh"});
  // Without delivered_via, a delivered outgoing row is labelled relay_routed.
  store({.id = "relay", .contact_id = alice, .direction = "outgoing", .status = "delivered", .created_at = 2});
  store({.id = "in", .contact_id = alice, .created_at = 1, .body = "hi"});
  // The limit is 4294967299, whose low 32 bits are 3. Rows come newest first, so the incoming one,
  // created at 1, is cut.
  auto answer = call("tavrel_message_history", {{"contact_id", alice}, {"limit", (1ULL << 32) + 3}});
  ASSERT_TRUE(answer) << answer.error().display();
  const ordered_json& messages = (*answer)["messages"];
  ASSERT_EQ(messages.size(), 3u);  // the limit's low 32 bits
  // The row was stored with the body "b", but history answers a null body and shows only the
  // preview.
  EXPECT_EQ(messages[0].dump(),
            R"({"direction":"outgoing","content_type":"Text","preview":"p","body":null,"message_id":"lan",)"
            R"("status":"delivered","delivery_state":"lan_delivered","created_at":4})");
  EXPECT_EQ(messages[1]["delivery_state"], "mesh_delivered");
  EXPECT_EQ(messages[2]["delivery_state"], "relay_routed");
  EXPECT_EQ(value_of("tavrel_message_history", {{"limit", 5}}), "error: messaging: missing contact_id");
}

TEST_F(HistoryTools, SearchAnswersAndBounds) {
  // Times run from -1 for s0 to 2 for s3, so the bounds below can be tried on a negative time and
  // on zero. Newest first, the full order is s3, s2, s1, s0.
  for (int i = 0; i < 4; ++i) {
    store({.id = fmt::format("s{}", i), .contact_id = alice, .created_at = i - 1,
           .body = fmt::format("Hello World number {}", i)});
  }
  const std::string no_global =
      R"({"error":"global full-text search is not available in Phase 2c","hint":"provide contact_id to search )"
      R"(within a conversation"})";
  const std::string no_query = R"({"error":"query parameter is required"})";
  // Joins the ids in the order of the answer, so the table checks the order of the hits as well as
  // which ones are found.
  const auto ids = [](const ordered_json& answer) {
    std::string out;
    for (const auto& r : answer["results"]) out += (out.empty() ? "" : ",") + r["message_id"].get<std::string>();
    return out;
  };
  // The contact is checked before the query, so empty arguments give the no_global answer. Letter
  // case is ignored. With scan_limit 3, s0 is not looked at and the notice says so, even when the
  // only match, s3, lies within the three. Both time bounds are inclusive: -1 to 0 gives s1 and
  // s0, and after_ts 1 gives s3 and s2. The fraction 1.5 is ignored, since applying it would have
  // dropped s2, s1 and s0.
  const struct {
    ordered_json args;
    std::string expected;  // the whole answer, or "ids:" and the hits with the notice
  } cases[] = {
      {{{"contact_id", 42}, {"query", "x"}}, no_global},
      {{}, no_global},
      {{{"contact_id", alice}, {"query", ""}}, no_query},
      {{{"contact_id", alice}}, no_query},
      {{{"contact_id", alice}, {"query", "WORLD"}}, "ids:s3,s2,s1,s0 null"},
      {{{"contact_id", alice}, {"query", "world"}, {"scan_limit", 3}},
       "ids:s3,s2,s1 \"Only searched last 3 messages\""},
      {{{"contact_id", alice}, {"query", "number 3"}, {"scan_limit", 3}}, "ids:s3 \"Only searched last 3 messages\""},
      {{{"contact_id", alice}, {"query", "world"}, {"after_ts", 1.5}}, "ids:s3,s2,s1,s0 null"},
      {{{"contact_id", alice}, {"query", "world"}, {"after_ts", -1}, {"before_ts", 0}}, "ids:s1,s0 null"},
      {{{"contact_id", alice}, {"query", "world"}, {"after_ts", 1}}, "ids:s3,s2 null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = call("tavrel_message_search", c.args);
    ASSERT_TRUE(answer) << answer.error().display();
    // The prefix picks the comparison: hits and notice for a search that ran, the whole text for a
    // refusal.
    if (c.expected.starts_with("ids:")) {
      EXPECT_EQ("ids:" + ids(*answer) + " " + (*answer)["truncated_scope_notice"].dump(), c.expected);
    } else {
      EXPECT_EQ(answer->dump(), c.expected);
    }
  }
  auto hit = *call("tavrel_message_search", {{"contact_id", alice}, {"query", "number 2"}});
  // s2 was created at 2 - 1 = 1. The snippet keeps the capitals of the stored body.
  EXPECT_EQ(hit["results"][0].dump(),
            fmt::format(R"({{"message_id":"s2","contact_id":"{}","direction":"incoming",)"
                        R"("match_snippet":"Hello World number 2","created_at":1}})",
                        alice));
}

// Only an incoming message still unread is marked: an outgoing one keeps its delivery state and an
// unsupported one the status its notice comes from.
TEST_F(HistoryTools, MarkReadTable) {
  // Marking a read message again is ok and changes nothing. An unsupported message is answered
  // with ok as well, although its status stays as it was.
  const struct {
    std::string id, direction, from, answer, after;
  } cases[] = {
      {"a", "incoming", "received", "ok", "read"},
      {"b", "incoming", "read", "ok", "read"},
      {"c", "incoming", "unsupported", "ok", "unsupported"},
      {"d", "outgoing", "delivered", "not_incoming", "delivered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    store({.id = c.id, .contact_id = alice, .direction = c.direction, .status = c.from});
    EXPECT_EQ(value_of("tavrel_message_mark_read", {{"message_id", c.id}}), R"({"status":")" + c.answer + R"("})");
    // Read back from the store because the answer cannot show it: rows a and c both say ok, but
    // only a changes.
    EXPECT_EQ(status_of(c.id), c.after);
  }
  // An id that matches no row is a normal answer with a status. Arguments that are not an object
  // hold no message_id, and that is an error.
  EXPECT_EQ(value_of("tavrel_message_mark_read", {{"message_id", std::string(32, '0')}}), R"({"status":"not_found"})");
  EXPECT_EQ(value_of("tavrel_message_mark_read", ordered_json::array()), "error: messaging: missing message_id");
}

TEST_F(HistoryTools, ReceiptsOnlyForContactsThatSendThem) {
  const std::string unsupported_answer =
      R"({"contact_id":"c1","receipts":[],"count":0,"feature_state":"not_supported_by_contact","message":"Receipts )"
      R"(not supported by this contact (peer's agent has not advertised receipt capability and no receipts have been )"
      R"(observed).","note_p12":"This is a capability boundary — empty list ≠ delivered-but-unread."})";
  // A receipt without the capability is not shown: the capability decides.
  Peer::add_receipt(session_, "c1", "m1", {10, std::nullopt});
  EXPECT_EQ(value_of("tavrel_receipt_list", {{"contact_id", "c1"}}), unsupported_answer);
  EXPECT_EQ(value_of("tavrel_receipt_list", {{"contact_id", "c1"}, {"message_id", "m1"}}), unsupported_answer);

  // From here c1 has the capability, and m1, recorded before it, becomes visible without being
  // added again.
  agent::mcp::ObservedCapabilities caps;
  caps.receipt_supported = true;
  Peer::add_capabilities(session_, "c1", caps);
  Peer::add_receipt(session_, "c1", "m2", {11, 12});
  // Belongs to another contact and must stay out of every list for c1.
  Peer::add_receipt(session_, "c2", "m3", {13, 14});
  const std::string note =
      R"("note_p12":"delivered_at = peer agent runtime received envelope; read_at = peer LLM invoked )"
      R"(tavrel_message_read. Either may be null — partial state is meaningful.")";
  // m1 was added as {10, nullopt}: the flags follow from the times, so a null read_at gives
  // is_read false while is_delivered is true.
  EXPECT_EQ(value_of("tavrel_receipt_list", {{"contact_id", "c1"}, {"message_id", "m1"}}),
            R"({"contact_id":"c1","receipts":[{"message_id":"m1","delivered_at":10,"read_at":null,)"
            R"("is_delivered":true,"is_read":false}],"count":1,)" + note + "}");
  // For a supporting contact an unknown message gives an empty list with the usual note and no
  // feature_state, which sets it apart from the unsupported answer.
  EXPECT_EQ(value_of("tavrel_receipt_list", {{"contact_id", "c1"}, {"message_id", "m9"}}),
            R"({"contact_id":"c1","receipts":[],"count":0,)" + note + "}");
  auto all = *call("tavrel_receipt_list", {{"contact_id", "c1"}});
  EXPECT_EQ(all["count"], 2);
  // Gathered in a set, so the test does not depend on the order of the receipts; the count above
  // would show a duplicate.
  std::set<std::string> ids;
  for (const auto& r : all["receipts"]) ids.insert(r["message_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"m1", "m2"}));
  EXPECT_EQ(value_of("tavrel_receipt_list", {{"message_id", "m1"}}), "error: messaging: missing contact_id");
}

}  // namespace
}  // namespace tavrel::test
