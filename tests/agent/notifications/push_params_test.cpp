// PushParams as JSON: the writer's key order and left-out fields, the reader's acceptance and
// refusals (forms of the record and of its names, numbers out of range, repeated members), and the
// preview shortening by characters.
#include <gtest/gtest.h>

#include <string>

#include "agent/notifications/push_params.hpp"

namespace tavrel::agent::notifications {
namespace {

// Sets all eleven fields, with values chosen to strain the writer and the reader: quotes and a
// newline that need escaping, a negative timestamp, and the largest 32-bit and 64-bit unsigned
// numbers. A field added to PushParams should be set here too, or the full-record text and the
// round trip won't cover it.
PushParams full_params() {
  PushParams p;
  p.type = NotificationKind::UnreadSummary;
  p.contact_name = "Ann";
  p.preview = "hi \"there\"\n";
  p.contact_tier = "warm";
  p.priority = NotificationPriority::Low;
  p.timestamp = -7;
  p.message_id = "m-1";
  p.sender_id = "system:session_resync";
  p.merged_count = 4294967295u;
  p.degraded_reason = "relay down";
  p.poll_interval_ms = 18446744073709551615ull;
  return p;
}

TEST(PushParamsJson, WriterKeepsDeclarationOrderAndLeavesAbsentFieldsOut) {
  PushParams required_only;
  required_only.type = NotificationKind::System;
  required_only.priority = NotificationPriority::High;
  required_only.timestamp = 1780000000;
  EXPECT_EQ(push_params_to_json(required_only).dump(), R"({"type":"system","priority":"high","timestamp":1780000000})");

  // Absent and zero are different states of merged_count. An unset optional leaves the member out,
  // while a set 0 is written as "merged_count":0, so a writer that tested the number instead of
  // the optional would fail here.
  PushParams zero_count = required_only;
  zero_count.merged_count = 0;
  EXPECT_EQ(push_params_to_json(zero_count).dump(),
            R"({"type":"system","priority":"high","timestamp":1780000000,"merged_count":0})");

  // The expected text is a raw string, so \" and \n in it are the backslash escapes of the JSON
  // itself. Both unsigned maxima must appear digit for digit; a detour through a double would
  // round 18446744073709551615.
  EXPECT_EQ(push_params_to_json(full_params()).dump(),
            R"({"type":"unread_summary","contact_name":"Ann","preview":"hi \"there\"\n","contact_tier":"warm",)"
            R"("priority":"low","timestamp":-7,"message_id":"m-1","sender_id":"system:session_resync",)"
            R"("merged_count":4294967295,"degraded_reason":"relay down","poll_interval_ms":18446744073709551615})");

  // The name table is indexed by the enumerator's numeric value, so table and enumeration must
  // keep the same order. Inserting a kind in one of them alone shifts the names after it.
  for (std::size_t i = 0; i < std::size(kNotificationKindNames); ++i) {
    EXPECT_EQ(notification_kind_str(static_cast<NotificationKind>(i)), kNotificationKindNames[i]);
  }
}

TEST(PushParamsJson, WrittenParamsReadBackEqual) {
  // Compares whole records, so a field that the writer drops or the reader ignores shows up as a
  // difference from the full set of values.
  const PushParams p = full_params();
  const auto back = read_push_params(push_params_to_json(p).dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(PushParamsJson, ReaderAcceptsTheDescribedForms) {
  // Each row gives the three required fields and the preview it expects. The remaining optional
  // fields are checked once for all rows, so a row that sets one of them would need its own
  // column.
  struct Case {
    const char* name;
    std::string text;
    NotificationKind type;
    NotificationPriority priority;
    std::int64_t timestamp;
    std::optional<std::string> preview;
  };
  // The array form has no names, so position decides, in the same order the writer uses: type at
  // 0, preview at 2, priority at 4, timestamp at 5. A null in an optional place reads as absent.
  const std::string array_form = R"(["friend_request",null,"p",null,"normal",3,null,null,null,null,null])";
  const Case cases[] = {
      {"extra member holding an array is skipped",
       R"({"type":"new_message","priority":"high","timestamp":1,"x":[1,{"a":2}]})", NotificationKind::NewMessage,
       NotificationPriority::High, 1, std::nullopt},
      {"preview null reads as absent", R"({"type":"new_message","priority":"normal","timestamp":1,"preview":null})",
       NotificationKind::NewMessage, NotificationPriority::Normal, 1, std::nullopt},
      {"priority as a unit object", R"({"type":"system","priority":{"low":null},"timestamp":2})",
       NotificationKind::System, NotificationPriority::Low, 2, std::nullopt},
      {"type as a unit object", R"({"type":{"mobile_refresh":null},"priority":"normal","timestamp":2})",
       NotificationKind::MobileRefresh, NotificationPriority::Normal, 2, std::nullopt},
      {"members in another order", R"({"timestamp":-5,"preview":"x","priority":"low","type":"group_message"})",
       NotificationKind::GroupMessage, NotificationPriority::Low, -5, "x"},
      {"array of the eleven fields", array_form, NotificationKind::FriendRequest,
       NotificationPriority::Normal, 3, "p"},
      {"timestamp at the i64 limits", R"({"type":"system","priority":"normal","timestamp":-9223372036854775808})",
       NotificationKind::System, NotificationPriority::Normal, INT64_MIN, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = read_push_params(c.text);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(p->priority, c.priority);
    EXPECT_EQ(p->timestamp, c.timestamp);
    EXPECT_EQ(p->preview, c.preview);
    // No row gives a value to these fields, so a value here would mean that the reader put an
    // element or a member in the wrong place.
    EXPECT_FALSE(p->contact_name || p->contact_tier || p->message_id || p->sender_id || p->merged_count ||
                 p->degraded_reason || p->poll_interval_ms);
  }
}

TEST(PushParamsJson, ReaderRefusals) {
  // The whole error text is compared, position included. Columns count from 1 and mark where
  // reading stopped: in the first row the text is 40 characters long and the missing field is
  // noticed at its closing brace, hence column 40.
  struct Case {
    std::string text;
    std::string error;
  };
  // The position depends on the kind of refusal. A bad value is reported at its last character, a
  // repeated name at its closing quote, even inside the unknown member "x". Ten array elements are
  // refused at the closing bracket, column 54, but twelve already where the twelfth begins, column
  // 60, without reading on to the end at 64.
  const Case cases[] = {
      {R"({"type":"new_message","priority":"high"})", "missing field `timestamp` at line 1 column 40"},
      {R"({"type":"new_message","priority":"HIGH","timestamp":1})",
       "unknown variant `HIGH`, expected one of `normal`, `high`, `low` at line 1 column 39"},
      {R"({"type":"new-message","priority":"high","timestamp":1})",
       "unknown variant `new-message`, expected one of `new_message`, `friend_request`, `group_message`, `system`, "
       "`unread_summary`, `mobile_degraded`, `mobile_refresh`, `mobile_heartbeat` at line 1 column 21"},
      {R"({"type":"system","type":"system","priority":"high","timestamp":1})",
       "duplicate field `type` at line 1 column 23"},
      {R"({"type":"system","priority":"high","timestamp":1,"x":{"a":1,"a":2}})",
       "duplicate field `a` at line 1 column 63"},
      {R"({"type":"system","priority":{"low":1},"timestamp":1})",
       "invalid type: integer `1`, expected unit variant at line 1 column 36"},
      {R"({"type":"system","priority":{"low":null,"high":null},"timestamp":1})",
       "invalid type: map, expected enum NotificationPriority at line 1 column 52"},
      {R"({"type":"system","priority":"high","timestamp":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 50"},
      {R"({"type":"system","priority":"high","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 66"},
      {R"({"type":"system","priority":"high","timestamp":1,"merged_count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 66"},
      {R"({"type":"system","priority":"high","timestamp":1,"merged_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 74"},
      {R"({"type":"system","priority":"high","timestamp":1,"contact_name":5})",
       "invalid type: integer `5`, expected a string at line 1 column 65"},
      {R"(["system",null,null,null,"high",1,null,null,null,null])",
       "invalid length 10, expected struct PushParams with 11 elements at line 1 column 54"},
      {R"(["system",null,null,null,"high",1,null,null,null,null,null,null])",
       "invalid length 12, expected struct PushParams with 11 elements at line 1 column 60"},
      {R"("system")", "invalid type: string \"system\", expected struct PushParams at line 1 column 8"},
      {R"({"type":"lagged","skipped":3})",
       "unknown variant `lagged`, expected one of `new_message`, `friend_request`, `group_message`, `system`, "
       "`unread_summary`, `mobile_degraded`, `mobile_refresh`, `mobile_heartbeat` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = read_push_params(c.text);
    // Must be fatal: error() below may be read only when the result holds no value.
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), c.error);
  }
}

TEST(PushParamsJson, TruncatePreviewCountsCharacters) {
  // Repeats a whole UTF-8 unit, so n counts characters whatever their width: 65 of the three-byte
  // character make 195 bytes, 65 of the four-byte one 260.
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.append(unit);
    return out;
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  // The limit is 64 characters with the ellipsis included. At 64 the text is unchanged; at 65 it
  // becomes 63 characters plus the ellipsis, 64 again. That is why shortening twice gives the same
  // result as shortening once. Counting bytes would cut the 192-byte row, and cutting at a byte
  // offset could split a character.
  const Case cases[] = {
      {"", ""},
      {repeat("a", 64), repeat("a", 64)},
      {repeat("a", 65), repeat("a", 63) + "\u2026"},
      {repeat("a", 200), repeat("a", 63) + "\u2026"},
      {repeat("\u4e2d", 64), repeat("\u4e2d", 64)},  // 192 bytes, still 64 characters
      {repeat("\u4e2d", 65), repeat("\u4e2d", 63) + "\u2026"},
      {repeat("\U0001F600", 65), repeat("\U0001F600", 63) + "\u2026"},
      {repeat("a", 63) + "\u2026", repeat("a", 63) + "\u2026"},  // a shortened preview stays as it is
  };
  for (const auto& c : cases) {
    // Traces the byte length, which differs from row to row and so identifies the failing one
    // without printing long texts.
    SCOPED_TRACE(c.text.size());
    EXPECT_EQ(truncate_preview(c.text), c.expected);
  }
}

}  // namespace
}  // namespace tavrel::agent::notifications
