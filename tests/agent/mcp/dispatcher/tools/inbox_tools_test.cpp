// The inbox and its polling form over a real agent.db: body views and their cuts, attachment
// views, recent decryption failures, and polls that lose no message.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "tests/agent/mcp/dispatcher/tools/message_tools_fixture.hpp"

namespace tavrel::test {
namespace {

using nlohmann::ordered_json;

// The body members of one inbox message, in their order.
ordered_json body_members(const ordered_json& message) {
  // Goes through the members in the order of the message, so dumping the result checks their order
  // as well as their values.
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : message.items()) {
    if (key.starts_with("body_") || key == "read_full_hint") out[key] = value;
  }
  return out;
}

// Counts units, not bytes: a two-byte character repeated n times gives n characters and 2n bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The members expected for a shortened body, in answer order. `length` is the byte length of the
// whole body, not of the preview, and the hint names it again as the preview_length that would
// show everything.
ordered_json cut(std::string preview, std::size_t length, const std::string& id) {
  return {{"body_preview", std::move(preview)},
          {"body_length", length},
          {"body_truncated", true},
          {"read_full_hint", fmt::format("Call `tavrel_message_read` with message_id={} to fetch the full body, or "
                                         "re-request inbox with preview_length ≥ {}.",
                                         id, length)}};
}

class InboxTools : public MessageToolFixture {
 protected:
  // The initializer runs while the fixture is constructed, after its base, so the contact exists
  // before each test body starts.
  std::string alice = add_contact("Alice");
};

TEST_F(InboxTools, BodyViewsWholeCutAndEmpty) {
  const std::string cjk = "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c";  // four characters, 12 bytes
  // Only the status is set, and the production function supplies the notice, so the test does not
  // repeat its wording. The case that uses it stores the body "hidden", which must not appear in
  // the answer.
  agent::MessageRow unsupported;
  unsupported.status = "unsupported";
  const std::string unsupported_notice = *agent::mcp::message_display_preview(unsupported);
  // Whether a body is whole is decided in bytes, but the preview is cut in characters. Without
  // preview_length, 2048 bytes stay whole and 2049 are cut to 100 characters. Four CJK characters
  // are 12 bytes, over a limit of 10, so they count as cut although all four are shown. A request
  // for 100,000 is capped at 65,536 characters, here 131,072 of 140,000 bytes. An empty body is
  // whole by default but counts as cut once a preview_length is given.
  const struct Case {
    std::string name;
    StoredMessage row;
    ordered_json args;
    ordered_json expected;
  } cases[] = {
      {"2048 bytes whole", {.body = std::string(2048, 'a')}, {}, {{"body_full", std::string(2048, 'a')}}},
      {"2049 bytes cut", {.body = std::string(2049, 'a')}, {}, cut(std::string(100, 'a'), 2049, "m")},
      {"ten ASCII in ten", {.body = "abcdefghij"}, {{"preview_length", 10}}, {{"body_full", "abcdefghij"}}},
      {"four CJK in ten", {.body = cjk}, {{"preview_length", 10}}, cut(cjk, 12, "m")},
      {"cut at zero", {.body = "abc"}, {{"preview_length", 0}}, cut("", 3, "m")},
      {"cap 65536", {.body = repeat("\xc3\xa9", 70'000)}, {{"preview_length", 100'000}},
       cut(repeat("\xc3\xa9", 65'536), 140'000, "m")},
      {"float length is absent", {.body = "abc"}, {{"preview_length", 2.0}}, {{"body_full", "abc"}}},
      {"empty body whole", {.body = ""}, {}, {{"body_full", ""}}},
      {"empty body cut", {.body = ""}, {{"preview_length", 5}}, cut("", 0, "m")},
      {"nothing to show", {.content_type = "SkillPackage"}, {},
       {{"body_preview", ""}, {"body_length", 0}, {"body_truncated", true}}},
      {"stored preview of another type", {.content_type = "SkillPackage", .preview = "skill x"}, {},
       {{"body_full", "skill x"}}},
      {"unsupported notice", {.content_type = "Text", .status = "unsupported", .body = "hidden"}, {},
       {{"body_full", unsupported_notice}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves one row per case, so the id "m" can be used again and the answer holds exactly one
    // message.
    sql("DELETE FROM messages");
    StoredMessage row = c.row;
    // The same id that the expected hints from cut() carry.
    row.id = "m";
    row.contact_id = alice;
    store(row);
    ordered_json args = c.args;
    // Cases without arguments hold JSON null, which becomes an object when this member is
    // assigned.
    args["limit"] = 1;
    auto answer = call("tavrel_message_inbox", args);
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_EQ((*answer)["messages"].size(), 1u);
    EXPECT_EQ(body_members((*answer)["messages"][0]).dump(), c.expected.dump());
  }
}

TEST_F(InboxTools, AnswerShapeNamesAndAttachments) {
  // The expected sizes count whole groups of four base64 characters, three bytes each. Here
  // 349,527 characters hold 87,381 groups, or 262,143 bytes, just under the cap of 262,144. The
  // "big" row is one character longer: 87,382 groups, 262,146 bytes, just over it.
  const std::string png = "iVBOR" + std::string(349'522, 'A');  // 349,527 characters
  const std::string file_body = R"({"f":"a.txt","s":3,"d":"YWJj"})";
  // The creation times fall from 10 to 6, which fixes the positions 0 to 4 used below, newest
  // first.
  store({.id = "img", .contact_id = alice, .content_type = "ImageInline", .created_at = 10, .body = png});
  store({.id = "big", .contact_id = alice, .content_type = "ImageInline", .created_at = 9,
         .body = "JVBERi" + std::string(349'522, 'A')});
  store({.id = "file", .contact_id = alice, .content_type = "FileInline", .created_at = 8, .body = file_body});
  // Its data is one character short of a group of four. The row is still listed, but without an
  // attachment.
  store({.id = "badfile", .contact_id = alice, .content_type = "FileInline", .created_at = 7,
         .body = R"({"f":"a.txt","s":3,"d":"YWJ"})"});
  sql("PRAGMA foreign_keys = OFF");  // a row whose contact has gone from the list
  store({.id = "stranger", .contact_id = "nobody", .created_at = 6, .body = "hi"});
  sql("PRAGMA foreign_keys = ON");
  // The newest row of all, yet absent from the answer because it is outgoing: five of the six rows
  // are listed.
  store({.id = "out", .contact_id = alice, .direction = "outgoing", .status = "sent", .created_at = 11, .body = "x"});

  auto answer = call("tavrel_message_inbox");
  ASSERT_TRUE(answer) << answer.error().display();
  const ordered_json& messages = (*answer)["messages"];
  ASSERT_EQ(messages.size(), 5u);
  const ordered_json& img = messages[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : img.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"message_id", "contact_id", "contact_name", "direction", "content_type",
                                            "status", "created_at", "body_preview", "body_length",
                                            "body_truncated", "attachment"}));  // no preview stored
  EXPECT_EQ(img["contact_name"], "Alice");
  // Under the cap the data comes inline and there is no read hint. The image type goes with the
  // leading characters of the body: the "big" row has the same stored content type but is shown as
  // a PDF.
  EXPECT_EQ(img["attachment"].dump(),
            ordered_json({{"kind", "image"}, {"content_type", "image/png"}, {"decoded_bytes", 262'143},
                          {"bytes_b64", png}, {"oversize", false}, {"read_hint", nullptr}})
                .dump());
  const ordered_json& big = messages[1];
  EXPECT_EQ(big["attachment"]["content_type"], "application/pdf");
  EXPECT_EQ(big["attachment"]["decoded_bytes"], 262'146);
  // Over the cap the data is left out, and the hint says which call fetches it.
  EXPECT_EQ(big["attachment"]["bytes_b64"], nullptr);
  EXPECT_EQ(big["attachment"]["oversize"], true);
  EXPECT_EQ(big["attachment"]["read_hint"],
            "Attachment 262146 bytes exceeds 262144 inline cap; call tavrel_message_read(message_id=big, "
            "include_raw:true) to fetch.");
  EXPECT_EQ(messages[2]["attachment"]["kind"], "file");
  EXPECT_EQ(messages[2]["attachment"]["filename"], "a.txt");
  EXPECT_FALSE(messages[3].contains("attachment"));
  EXPECT_EQ(messages[4]["contact_name"], "Unknown");
  // With no failures the three members are still present, as an empty array, zero and null.
  EXPECT_EQ((*answer)["decrypt_failures"], ordered_json::array());
  EXPECT_EQ((*answer)["failed_decrypt_count"], 0);
  EXPECT_EQ((*answer)["hint"], nullptr);

  // A contact list that cannot be read leaves every name "Unknown"; a message store that cannot be
  // read is the tool's error.
  sql("ALTER TABLE contacts RENAME TO contacts_away");
  // Contacts go first, while messages can still be read; with the message table gone there would
  // be no name left to look at.
  EXPECT_EQ((*call("tavrel_message_inbox"))["messages"][0]["contact_name"], "Unknown");
  sql("ALTER TABLE messages RENAME TO messages_away");
  auto failed = call("tavrel_message_inbox");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), agent::AgentErrorKind::kDatabase);
}

TEST_F(InboxTools, DecryptFailuresOfTheLastHour) {
  const std::string bob = add_contact("Bob");
  agent::DecryptTracker& tracker = *core_->decrypt_tracker;
  const std::int64_t t = now();
  // Exactly one hour old, so still counted. The failure of "gone" below is one second older and
  // drops out, which leaves 2 + 3 = 5 failures from two contacts.
  tracker.record_failure(alice, t - 3'600);
  tracker.record_failure(alice, t - 3'600);
  for (int i = 0; i < 3; ++i) tracker.record_failure(bob, t - 10);
  tracker.record_failure("gone", t - 3'601);

  auto answer = call("tavrel_message_inbox");
  ASSERT_TRUE(answer) << answer.error().display();
  const ordered_json& failures = (*answer)["decrypt_failures"];
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ((*answer)["failed_decrypt_count"], 5);
  // The names are joined in the order the answer lists them, so the expected notice does not
  // depend on which contact comes first.
  std::string names;
  for (const auto& f : failures) {
    EXPECT_EQ(f["count"], f["contact_name"] == "Alice" ? 2 : 3);
    EXPECT_EQ(f["last_failure_ts"], f["contact_name"] == "Alice" ? t - 3'600 : t - 10);
    names += (names.empty() ? "" : ", ") + f["contact_name"].get<std::string>();
  }
  // The joined names go in twice through {0}, once for each language of the notice.
  EXPECT_EQ((*answer)["hint"],
            fmt::format("📨 Tavrel 检测到 5 条来自 {0} 的消息暂时无法解密（对方可能刚重装，会话自动恢复中，约 60 "
                        "秒后重试）。\nTavrel detected 5 un-decryptable message(s) from {0} (peer likely reinstalled; "
                        "auto-recovery in progress, retry in ~60s).",
                        names));
  // A failing contact that is not in the list is named by its id in the notice.
  tracker.record_failure("c-unlisted", t);
  // One more failure, from an id without a contact row: the notice must still say whom it
  // concerns.
  auto again = call("tavrel_message_inbox");
  ASSERT_TRUE(again);
  EXPECT_NE((*again)["hint"].get<std::string>().find("c-unlisted"), std::string::npos);
}

class InboxSince : public MessageToolFixture {
 protected:
  std::string alice = add_contact("Alice");
  // Runs on through all calls of put() in a test and is not reset when rows are deleted, so ids do
  // not repeat.
  int stored_ = 0;

  // `n` incoming rows at `at`, ids in insertion order.
  void put(std::int64_t at, int n) {
    for (int i = 0; i < n; ++i) {
      // Five digits with leading zeros keep the text order of the ids equal to their insertion
      // order.
      store({.id = fmt::format("m{:05}", stored_++), .contact_id = alice, .created_at = at, .body = "x"});
    }
  }
  ordered_json poll(const ordered_json& args) {
    auto answer = call("tavrel_message_inbox_since", args);
    // EXPECT and not ASSERT, because the function returns a value. After a failed call the caller
    // gets JSON null. The text after << is built only on failure, so error() is not read from a
    // successful answer.
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? *answer : ordered_json{};
  }
  static std::vector<std::string> ids(const ordered_json& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer["entries"]) out.push_back(e["message_id"]);
    return out;
  }
};

TEST_F(InboxSince, OverflowIsListedByTheNextPollOldestFirst) {
  const std::int64_t t = now();
  // One message per second, from t-1000 to t-751, so a page can end after any of them.
  for (int i = 0; i < 250; ++i) put(t - 1'000 + i, 1);
  auto first = poll({{"last_check_at", t - 2'000}, {"limit", 1'000}});
  // The requested 1,000 is capped at 200. The page takes the oldest 200 of the 250, m00000 to
  // m00199, and only then shows them newest first. Taking the newest would leave the first 50
  // behind the saved time, where no later poll looks.
  ASSERT_EQ(first["count"], 200);
  EXPECT_EQ(first["entries"][0]["message_id"], "m00199");  // newest first within the page
  EXPECT_EQ(first["entries"][199]["message_id"], "m00000");
  EXPECT_EQ(first["max_created_at"], t - 1'000 + 199);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["hint"], "200 new messages since last_check_at. Save `max_created_at` for the next poll.");
  std::vector<std::string> keys;
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"entries", "count", "last_check_at", "max_created_at", "hint",
                                            "has_more"}));
  std::vector<std::string> entry_keys;
  for (const auto& [key, value] : first["entries"][0].items()) entry_keys.push_back(key);
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"message_id", "contact_id", "contact_name", "direction",
                                                  "content_type", "status", "created_at"}));

  // Polls from t-801, the time of m00199. The bound is exclusive, so that message is not listed
  // again and the remaining 50 follow.
  auto second = poll({{"last_check_at", first["max_created_at"]}, {"limit", 200}});
  EXPECT_EQ(second["count"], 50);
  EXPECT_EQ(second["entries"][49]["message_id"], "m00200");
  EXPECT_EQ(second["has_more"], false);
  auto third = poll({{"last_check_at", second["max_created_at"]}});
  EXPECT_EQ(third["count"], 0);
  // An empty poll gives back the time it was asked with, so a host can save `max_created_at` every
  // time without losing its place.
  EXPECT_EQ(third["max_created_at"], second["max_created_at"]);
  EXPECT_EQ(third["hint"], "No new messages since last_check_at. Continue polling.");
}

TEST_F(InboxSince, SecondsAreNeverSplitNorListedWhileCurrent) {
  const std::int64_t t = now();
  put(t - 5, 1);  // m00000
  put(t - 4, 3);  // m00001..m00003
  put(t, 1);      // m00004, the current second
  // The saved position is a whole second and the next poll looks strictly after it, so a second
  // listed in part would lose its rest. With limit 2 from t-6, the one message at t-5 fits but the
  // three at t-4 would make four, so they wait. From t-5 those three come first and are listed
  // despite the limit, or the poll could not move on. The current second is held back because more
  // may still arrive in it, and it does not set has_more.
  const struct {
    std::int64_t after;
    int limit;
    std::vector<std::string> expected;
    bool has_more;
  } cases[] = {
      {t - 6, 2, {"m00000"}, true},                         // t-4 held back whole
      {t - 5, 2, {"m00003", "m00002", "m00001"}, false},    // one second beyond the limit, whole
      {t - 6, 10, {"m00003", "m00002", "m00001", "m00000"}, false},  // m00004 waits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("after {} limit {}", c.after - t, c.limit));
    auto answer = poll({{"last_check_at", c.after}, {"limit", c.limit}});
    EXPECT_EQ(ids(answer), c.expected);
    EXPECT_EQ(answer["has_more"], c.has_more);
  }
  // Once the clock has moved on, second t is complete and its message is listed.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(ids(poll({{"last_check_at", t - 4}})), std::vector<std::string>{"m00004"});

  sql("DELETE FROM messages");
  // A single second with more rows than the cap of 200: all 205 are listed together, as splitting
  // them would lose five.
  put(t - 3, 205);
  auto whole = poll({{"last_check_at", t - 10}, {"limit", 200}});
  EXPECT_EQ(whole["count"], 205);
  EXPECT_EQ(whole["has_more"], false);
}

// A poll of limit 0 would list nothing and say "more" for ever: it is refused, and a poll of 1
// from the same time moves on.
TEST_F(InboxSince, ALimitOfZeroIsRefused) {
  const std::int64_t t = now();
  put(t - 3, 1);
  // Refused with and without a start time, so both kinds of poll check the limit.
  for (const ordered_json& args : {ordered_json{{"limit", 0}, {"last_check_at", t - 10}}, ordered_json{{"limit", 0}}}) {
    SCOPED_TRACE(args.dump());
    auto answer = call("tavrel_message_inbox_since", args);
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error().display(), "messaging: limit must be at least 1");
  }
  // From the same start time a limit of 1 returns the message and moves `max_created_at` on to
  // t-3.
  auto one = poll({{"limit", 1}, {"last_check_at", t - 10}});
  EXPECT_EQ(ids(one), std::vector<std::string>{"m00000"});
  EXPECT_EQ(one["max_created_at"], t - 3);
  EXPECT_EQ(one["has_more"], false);
}

TEST_F(InboxSince, FirstPollIsTheNewestBelowTheCurrentSecond) {
  const std::int64_t t = now();
  // m00000 to m00004 at t-10 to t-6. The row put at t after them is in the current second and must
  // not appear.
  for (int i = 0; i < 5; ++i) put(t - 10 + i, 1);
  put(t, 1);
  // A start time that is absent, a float or a string counts as 0. An integer of -4 is echoed
  // unchanged but gives the same first poll.
  const struct {
    ordered_json args;
    std::int64_t used;
  } cases[] = {
      {{{"limit", 3}}, 0},
      {{{"limit", 3}, {"last_check_at", 1.5}}, 0},
      {{{"limit", 3}, {"last_check_at", "5"}}, 0},
      {{{"limit", 3}, {"last_check_at", -4}}, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = poll(c.args);
    // A first poll takes the newest three, unlike later polls, which start from the oldest. The
    // two older messages are passed over on purpose, so has_more is false.
    EXPECT_EQ(ids(answer), (std::vector<std::string>{"m00004", "m00003", "m00002"}));
    EXPECT_EQ(answer["last_check_at"], c.used);
    EXPECT_EQ(answer["max_created_at"], t - 6);
    EXPECT_EQ(answer["has_more"], false);
  }
  sql("ALTER TABLE contacts RENAME TO contacts_away");
  EXPECT_EQ(poll({})["entries"][0]["contact_name"], "Unknown");
}

// The whole answer, byte for byte, over senders that alternate: names come from the contact list,
// a sender that is not in it reads "Unknown", and texts keep their UTF-8 and their escapes.
TEST_F(InboxSince, AnswerTextOverAlternatingSenders) {
  const std::string li = add_contact("李雷 🚀");
  const std::string bob = add_contact("Bob \"the\" \\ builder");
  const std::int64_t t = now();
  // Senders change and come back (Alice, Li, a missing contact, Bob, Alice, Li), so a name carried
  // over from the neighbouring row would show. Two ids need JSON escapes.
  const struct {
    std::string id, contact_id, content_type, status;
  } rows[] = {
      {"m1", alice, "Text", "received"},
      {"m2", alice, "Text", "received"},
      {"m3-é-\"q\"", li, "Text", "received"},
      {"m4", "c-gone", "Text", "read"},
      {"m5\\\x01", bob, "Markdown", "received"},
      {"m6", alice, "Text", "received"},
      {"m7", li, "Json", "received"},
  };
  sql("PRAGMA foreign_keys = OFF");  // c-gone has left the contact list
  // One second apart, from t-10 for m1 to t-4 for m7, all before the current second, so the poll
  // lists all seven.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    store({.id = rows[i].id, .contact_id = rows[i].contact_id, .content_type = rows[i].content_type,
           .status = rows[i].status, .created_at = t - 10 + static_cast<std::int64_t>(i), .body = "x"});
  }
  sql("PRAGMA foreign_keys = ON");
  // Pastes its arguments as they are, so callers pass text already escaped for JSON. Doubled
  // braces are literal braces to fmt.
  const auto entry = [&](std::string_view id, const std::string& contact, std::string_view name,
                         std::string_view type, std::string_view status, std::int64_t at) {
    return fmt::format(R"({{"message_id":"{}","contact_id":"{}","contact_name":"{}","direction":"incoming",)"
                       R"("content_type":"{}","status":"{}","created_at":{}}})",
                       id, contact, name, type, status, at);
  };
  const std::string expected =
      R"({"entries":[)" + entry("m7", li, "李雷 🚀", "Json", "received", t - 4) + "," +
      entry("m6", alice, "Alice", "Text", "received", t - 5) + "," +
      entry(R"(m5\\\u0001)", bob, R"(Bob \"the\" \\ builder)", "Markdown", "received", t - 6) + "," +
      entry("m4", "c-gone", "Unknown", "Text", "read", t - 7) + "," +
      entry(R"(m3-é-\"q\")", li, "李雷 🚀", "Text", "received", t - 8) + "," +
      entry("m2", alice, "Alice", "Text", "received", t - 9) + "," +
      entry("m1", alice, "Alice", "Text", "received", t - 10) +
      fmt::format(R"(],"count":7,"last_check_at":{},"max_created_at":{},"hint":"7 new messages since )"
                  R"(last_check_at. Save `max_created_at` for the next poll.","has_more":false}})",
                  t - 20, t - 4);
  EXPECT_EQ(poll({{"last_check_at", t - 20}}).dump(), expected);

  // The listing names the same senders.
  auto inbox = call("tavrel_message_inbox", {{"limit", 10}});
  ASSERT_TRUE(inbox) << inbox.error().display();
  // Keyed by message id, so only the names are compared here, not the order of the listing.
  std::map<std::string, std::string> names;
  for (const auto& m : (*inbox)["messages"]) names[m["message_id"]] = m["contact_name"];
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"m1", "Alice"},
                                                       {"m2", "Alice"},
                                                       {"m3-é-\"q\"", "李雷 🚀"},
                                                       {"m4", "Unknown"},
                                                       {"m5\\\x01", "Bob \"the\" \\ builder"},
                                                       {"m6", "Alice"},
                                                       {"m7", "李雷 🚀"}}));
}

}  // namespace
}  // namespace tavrel::test
