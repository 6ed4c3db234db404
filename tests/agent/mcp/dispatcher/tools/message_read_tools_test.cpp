// Reading and getting one message over a real agent.db: the read mark written once and only for an
// unread incoming message, the file, image and session views, the collision copies, and the
// sender's delivery labels.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/agent/mcp/dispatcher/tools/message_tools_fixture.hpp"

namespace tavrel::test {
namespace {

using nlohmann::ordered_json;

class ReadTools : public MessageToolFixture {
 protected:
  // The initializer runs while the fixture is being constructed, after its bases, so the contact
  // exists before a test body starts. GoogleTest builds a new fixture for each test, so no contact
  // or message carries over.
  std::string alice = add_contact("Alice");
};

TEST_F(ReadTools, ReadMarksOnlyAnUnreadIncomingMessageOnce) {
  // The preview "hello" is shorter than the body "hello there", which is what makes was_truncated
  // true below. The status is left at the default "received", so this message counts as unread.
  store({.id = "in", .contact_id = alice, .body = "hello there", .preview = "hello"});
  store({.id = "out", .contact_id = alice, .direction = "outgoing", .status = "delivered", .body = "sent text"});
  // A collision copy is recorded through the messaging service and not as a row made by store().
  // It is then read by its synthetic id, with the "collision:" prefix.
  agent::CollisionInput collision;
  collision.synthetic_id = "collision:k1";
  collision.contact_id = alice;
  collision.content_type = "Text";
  collision.body = "copy";
  collision.new_idempotency_key = "k1";
  collision.first_seen_at = 5;
  ASSERT_TRUE(block_on(runtime_, core_->messaging->record_collision(collision)));

  auto first = call("tavrel_message_read", {{"message_id", "in"}});
  ASSERT_TRUE(first) << first.error().display();
  std::vector<std::string> keys;
  for (const auto& [key, value] : first->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"message_id", "contact_id", "direction", "content_type", "preview", "body",
                                            "was_truncated", "status", "created_at"}));
  // The answer carries the status after the mark, not the "received" that was stored, and the
  // check of the stored row below shows that the two agree.
  EXPECT_EQ((*first)["status"], "read");
  EXPECT_EQ((*first)["was_truncated"], true);
  EXPECT_EQ(status_of("in"), "read");

  // From here every write to messages fails: what follows must write nothing.
  refuse_message_writes();
  // None of these may be marked: the first was read above, the second is outgoing and the third is
  // a copy. An attempt to update a message would hit the trigger and turn the answer into an
  // error.
  const struct {
    std::string id;
    std::string status;
  } cases[] = {{"in", "read"}, {"out", "delivered"}, {"collision:k1", "collision"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto answer = call("tavrel_message_read", {{"message_id", c.id}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["status"], c.status);
  }
  auto copy = *call("tavrel_message_read", {{"message_id", "collision:k1"}});
  EXPECT_EQ(copy["original_message_id"], std::string(32, '0'));
  EXPECT_EQ(copy["body"], "copy");
  EXPECT_EQ(copy["was_truncated"], false);  // no preview
  // An unknown id is a successful call whose JSON holds an error field. A missing or mistyped
  // message_id, as in the last check of this test, is a failed call instead.
  EXPECT_EQ(value_of("tavrel_message_read", {{"message_id", "nope"}}), R"({"error":"message not found"})");
  EXPECT_EQ(value_of("tavrel_message_read", {{"message_id", "collision:nope"}}), R"({"error":"message not found"})");

  // An unread message whose mark fails is the store's error, not the answer.
  sql("DROP TRIGGER refuse_update");
  store({.id = "unread", .contact_id = alice, .body = "b"});
  refuse_message_writes();
  auto refused = call("tavrel_message_read", {{"message_id", "unread"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("messages are read-only"), std::string::npos);
  EXPECT_EQ(value_of("tavrel_message_read", {{"message_id", 7}}), "error: messaging: missing message_id");
}

TEST_F(ReadTools, FileImageAndSessionViews) {
  // The two lengths lie on either side of the limit for bytes_b64. At 349,527 characters the
  // base64 is still included; at 349,528 it is left out, and 349,528 / 4 * 3 gives the 262,146
  // bytes reported below.
  const std::string at_cap(349'527, 'A'), over_cap(349'528, 'A');
  const std::string file_body = R"({"f":"a.txt","s":3,"d":"YWJj"})";
  // These four characters decode to the bytes FF D8 FF, the start of a JPEG, so both the mime type
  // and the count of 3 come from the body itself.
  store({.id = "jpeg", .contact_id = alice, .content_type = "ImageInline", .body = "/9j/"});
  // Replacing the first characters with the start of an encoded PNG keeps the total length: 5 new
  // characters plus the rest from position 5. The next line does the same with 6 characters of a
  // PDF.
  store({.id = "cap", .contact_id = alice, .content_type = "ImageInline", .body = "iVBOR" + at_cap.substr(5)});
  store({.id = "over", .contact_id = alice, .content_type = "ImageInline", .body = "JVBERi" + over_cap.substr(6)});
  store({.id = "file", .contact_id = alice, .content_type = "FileInline", .body = file_body});
  // The content type stays "Text" here, so the session view is chosen by the tr_session field
  // inside the body.
  store({.id = "session", .contact_id = alice, .body = R"({"tr_session":true,"topic":"plan"})"});

  auto jpeg = *call("tavrel_message_read", {{"message_id", "jpeg"}});
  EXPECT_EQ(jpeg["mime"], "image/jpeg");
  EXPECT_EQ(jpeg["decoded_bytes"], 3);
  EXPECT_EQ(jpeg["rendering_hint"], "inline_image");
  EXPECT_EQ(jpeg["body"], "(ImageInline — see bytes_b64 field, rendering_hint:inline_image)");

  // Both rounds expect the same fields around the message. include_raw changes just the body, from
  // a short note to the stored text.
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "include_raw" : "views");
    auto cap = *call("tavrel_message_read", {{"message_id", "cap"}, {"include_raw", raw}});
    EXPECT_EQ(cap["mime"], "image/png");
    EXPECT_EQ(cap["bytes_b64"].get<std::string>().size(), 349'527u);
    if (raw) {
      EXPECT_EQ(cap["body"], cap["bytes_b64"]);
    } else {
      EXPECT_EQ(cap["body"], "(ImageInline — see bytes_b64 field, rendering_hint:inline_image)");
    }
    auto over = *call("tavrel_message_read", {{"message_id", "over"}, {"include_raw", raw}});
    EXPECT_EQ(over["rendering_hint"], "inline_image_oversize");
    EXPECT_EQ(over["mime"], "application/octet-stream");  // the read view knows no PDF
    EXPECT_FALSE(over.contains("bytes_b64"));
    EXPECT_EQ(over["decoded_bytes"], 262'146);
    if (raw) {
      // The raw body is not held to the limit: the full base64 comes back here although bytes_b64
      // is absent.
      EXPECT_EQ(over["body"].get<std::string>().size(), 349'528u);
    } else {
      EXPECT_EQ(over["body"], "(ImageInline payload 262146 bytes > 256KB cap — pass include_raw:true to see the base64)");
    }
    auto file = *call("tavrel_message_read", {{"message_id", "file"}, {"include_raw", raw}});
    EXPECT_EQ(file["attachment"]["kind"], "file");
    EXPECT_EQ(file["filename"], "a.txt");
    EXPECT_EQ(file["decoded_bytes"], 3);
    EXPECT_EQ(file["bytes_b64"], "YWJj");
    EXPECT_EQ(file["body"], raw ? file_body : "(File attachment; see attachment.bytes_b64 and filename fields)");
    auto session = *call("tavrel_message_read", {{"message_id", "session"}, {"include_raw", raw}});
    EXPECT_TRUE(session["tr_session"].is_object());
    EXPECT_EQ(session["body"], raw ? R"({"tr_session":true,"topic":"plan"})"
                                   : "(tr_session envelope — see tr_session field. Pass include_raw:true to see the "
                                     "underlying JSON.)");
  }
}

TEST_F(ReadTools, GetLabelsTheSendersDeliveryState) {
  // The label depends on status and path together. A delivered message is named after "lan" or
  // "mesh", while "p2p" gets the same label as no path at all. "read" has no label of its own for
  // an outgoing message and ends as "unknown".
  const struct {
    std::string status;
    std::optional<std::string> via;
    std::string label;
  } cases[] = {
      {"sending", std::nullopt, "queued_local"}, {"sent", std::nullopt, "sent_to_relay"},
      {"delivered", std::nullopt, "relay_routed"}, {"delivered", "lan", "lan_delivered"},
      {"delivered", "mesh", "mesh_delivered"},   {"delivered", "p2p", "relay_routed"},
      {"failed", std::nullopt, "failed"},        {"unsupported", std::nullopt, "unsupported"},
      {"read", std::nullopt, "unknown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.via.value_or("-"));
    // The counter gives ids g0, g1 and so on, so the cases can share one database without
    // clashing. g0 is used again at the end of the test.
    const std::string id = fmt::format("g{}", n++);
    store({.id = id, .contact_id = alice, .direction = "outgoing", .status = c.status, .body = "b",
           .delivered_via = c.via});
    auto answer = call("tavrel_message_get", {{"message_id", id}});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["delivery_state"], c.label);
    // Without a path the key is still present, with null as its value.
    EXPECT_EQ((*answer)["delivered_via"], c.via ? ordered_json(*c.via) : ordered_json(nullptr));
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"message_id", "contact_id", "direction", "content_type", "preview",
                                              "body", "status", "delivery_state", "created_at", "delivered_at",
                                              "delivered_via"}));
  }
  // Unlike the read tool, a miss here repeats the requested id and adds a hint.
  const std::string not_found =
      R"({"error":"not_found","message_id":"collision:k","hint":"No message with this id in local db. Outbound )"
      R"(senders should pass the message_id from tavrel_message_send response. Inbound: use tavrel_message_inbox )"
      R"(/ inbox_since to enumerate."})";
  EXPECT_EQ(value_of("tavrel_message_get", {{"message_id", "collision:k"}}), not_found);
  // With the table renamed the query itself fails. g0 was stored above, so this checks that a
  // store failure is reported as an error and not as the not_found answer.
  sql("ALTER TABLE messages RENAME TO messages_away");
  EXPECT_FALSE(call("tavrel_message_get", {{"message_id", "g0"}}));
}

}  // namespace
}  // namespace tavrel::test
