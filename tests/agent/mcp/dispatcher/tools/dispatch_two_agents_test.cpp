// Two paired agents end to end through the dispatcher: A's text, image and file reach B's inbox with
// their views, B's read marks one read, A sees the mesh delivery, and B's polls lose nothing while
// messages keep arriving between them.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "tests/agent/mcp/dispatcher/tools/pair_tools_fixture.hpp"

namespace tavrel::test {
namespace {

// Messages flow one way, from A to B. Each side has its own contact id for the other, so calls on
// A use b_at_a and checks on B use a_at_b.
class DispatchTwoAgents : public PairTools {
 protected:
  void SetUp() override { route_a_to_b(); }

  // Returns the message id, or an empty text on failure. It uses EXPECT because a fatal ASSERT
  // cannot be used in a function that returns a value, so the test runs on after a failed send.
  std::string send_text(const std::string& text) {
    auto sent = call(a_side, "tavrel_message_send", {{"contact_id", pair.b_at_a}, {"text", text}});
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().display());
    return sent ? (*sent)["message_id"].get<std::string>() : std::string();
  }
};

TEST_F(DispatchTwoAgents, TextImageAndFileArriveWithTheirViews) {
  const std::string text_id = send_text("hello B");
  auto image = call(a_side, "tavrel_message_send_image", {{"contact_id", pair.b_at_a}, {"image_base64", "/9j/"}});
  ASSERT_TRUE(image) << image.error().display();
  ASSERT_EQ(value_of(a_side, "tavrel_message_send_file",
                     {{"contact_id", pair.b_at_a}, {"file_base64", base64_of("report")}, {"filename", "r.txt"}}),
            R"({"status":"sent"})");

  auto inbox = call(b_side, "tavrel_message_inbox", {});
  ASSERT_TRUE(inbox) << inbox.error().display();
  const auto& messages = (*inbox)["messages"];
  ASSERT_EQ(messages.size(), 3u);
  // Keyed by content type so that the test does not depend on inbox order. This works because the
  // three messages have three types; a second one of a type would overwrite the first.
  std::map<std::string, nlohmann::ordered_json> by_type;
  for (const auto& m : messages) {
    EXPECT_EQ(m["contact_name"], "A");
    EXPECT_EQ(m["contact_id"], pair.a_at_b);
    by_type[m["content_type"]] = m;
  }
  // B's pipeline frames received texts between marker lines; the views show what B stored.
  const std::string framed = "--- BEGIN RECEIVED MESSAGE ---\nhello B\n\n--- END RECEIVED MESSAGE ---";
  EXPECT_EQ(by_type["Text"]["body_full"], framed);
  EXPECT_EQ(by_type["Text"]["message_id"], text_id);
  EXPECT_EQ(by_type["ImageInline"]["attachment"]["kind"], "image");
  // The image view is compared with the body B stored, read past the tools, whereas the file view
  // is compared with the content A sent.
  auto stored_image = b.run(b.core->messaging->get_message(by_type["ImageInline"]["message_id"]));
  // Three layers must hold before the body is read: the call succeeded, the row exists and the row
  // has a body.
  ASSERT_TRUE(stored_image && *stored_image && (*stored_image)->body);
  EXPECT_EQ(by_type["ImageInline"]["attachment"]["bytes_b64"], *(*stored_image)->body);
  EXPECT_EQ(by_type["FileInline"]["attachment"]["filename"], "r.txt");
  EXPECT_EQ(by_type["FileInline"]["attachment"]["bytes_b64"], base64_of("report"));

  auto read = call(b_side, "tavrel_message_read", {{"message_id", text_id}});
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ((*read)["status"], "read");
  EXPECT_EQ((*read)["body"], framed);
  auto again = call(b_side, "tavrel_message_inbox", {});
  for (const auto& m : (*again)["messages"]) {
    EXPECT_EQ(m["status"], m["message_id"] == text_id ? "read" : "received");
  }

  auto got = call(a_side, "tavrel_message_get", {{"message_id", text_id}});
  ASSERT_TRUE(got) << got.error().display();
  // A's copy says delivered although B has already read the text, so reading on B's side does not
  // show in A's status here.
  EXPECT_EQ((*got)["status"], "delivered");
  EXPECT_EQ((*got)["delivery_state"], "mesh_delivered");
  EXPECT_EQ((*got)["delivered_via"], "mesh");
  auto history = call(a_side, "tavrel_message_history", {{"contact_id", pair.b_at_a}});
  for (const auto& m : (*history)["messages"]) EXPECT_EQ(m["delivery_state"], "mesh_delivered");
}

// Twelve messages in three rounds. The clock moves only before the late message, so the first
// three of the next round share the second of the previous poll. A cursor that stepped past that
// second would lose them.
TEST_F(DispatchTwoAgents, PollsLoseNothingWhileMessagesArrive) {
  std::set<std::string> sent;
  std::set<std::string> seen;
  std::int64_t last = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    for (int i = 0; i < 3; ++i) sent.insert(send_text(fmt::format("r{} m{}", round, i)));
    pair.clock.advance(std::chrono::seconds(1));
    sent.insert(send_text(fmt::format("r{} late", round)));  // the same second as the poll below
    for (;;) {
      // The first poll is a snapshot of the newest rows; later ones page by two.
      const int limit = last == 0 ? 50 : 2;
      auto poll = call(b_side, "tavrel_message_inbox_since", {{"last_check_at", last}, {"limit", limit}});
      ASSERT_TRUE(poll) << poll.error().display();
      // A failed insert means that an entry was handed out twice, so the polls are checked for
      // repeats as well as gaps.
      for (const auto& e : (*poll)["entries"]) EXPECT_TRUE(seen.insert(e["message_id"].get<std::string>()).second);
      // The next poll starts from the value the answer gave, not from the clock. It is taken
      // before the break so that the next round continues from the last page.
      last = (*poll)["max_created_at"];
      if (!(*poll)["has_more"].get<bool>()) break;
    }
  }
  // The clock still stands at the second of the last late message. Moving it on gives the final
  // poll the chance to return rows left over from that second.
  pair.clock.advance(std::chrono::seconds(1));
  auto final_poll = call(b_side, "tavrel_message_inbox_since", {{"last_check_at", last}});
  ASSERT_TRUE(final_poll);
  for (const auto& e : (*final_poll)["entries"]) EXPECT_TRUE(seen.insert(e["message_id"].get<std::string>()).second);
  EXPECT_EQ(seen, sent);
}

}  // namespace
}  // namespace tavrel::test
