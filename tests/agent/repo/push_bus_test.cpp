// The push bus of a real agent core: the preview cut on the way in, the JSON the push stream
// writes, the receiver count and the 1024-event ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/push/push_bus.hpp"
#include "tests/agent/repo/opened_core.hpp"

namespace tavrel::agent {
namespace {

using PushBus = OpenedCore;

// Repeats the piece, not a character: "abcdefghij" 10 times is 100 characters, and "é" 100 times
// is 200 bytes in UTF-8.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

PushBusEvent inbox(std::string preview, std::optional<std::string> milestone = std::nullopt) {
  return PushBusEvent{NewInboxMessage{"m1", "c1", "Ana", "Text", std::move(preview), std::move(milestone)}, 1000};
}

// The next event as the stream would write it, so that a mismatch shows readably.
std::string received(base::BroadcastReceiver<PushBusEvent>& rx) {
  // There are three outcomes: an empty optional when no event waits, an error inside it when
  // events were lost, or an event. The two words can't be mistaken for an event's JSON.
  auto item = rx.try_receive();
  if (!item) return "nothing";
  if (!item->has_value()) return "error";
  return push_bus_event_json(item->value()).dump();
}

std::string shown(const PushBusEvent& event) { return push_bus_event_json(event).dump(); }

TEST_F(PushBus, NewMessagePreviewIsCutAndOtherEventsPassUnchanged) {
  auto& bus = *core_->push_bus;
  // This runs before subscribe. Had the event been kept, the first read below would return
  // "dropped" instead of the first case.
  EXPECT_EQ(emit_push_event(bus, inbox("dropped")), 0u);  // nobody follows: dropped, no error
  EXPECT_EQ(push_bus_receiver_count(bus), 0u);

  auto rx = bus.subscribe();
  EXPECT_EQ(push_bus_receiver_count(bus), 1u);
  struct Case {
    const char* label;
    std::string preview;
    std::string expected;
  };
  // A cut preview is 63 characters plus the ellipsis, 64 in all: six times ten letters and "abc"
  // make 63. Counting bytes would cut the "é" row after about half as many characters.
  const std::vector<Case> cases{
      {"100 characters", repeat("abcdefghij", 10), repeat("abcdefghij", 6) + "abc…"},
      {"100 two-byte characters, counted as characters", repeat("é", 100), repeat("é", 63) + "…"},
      {"64 characters stay", repeat("x", 64), repeat("x", 64)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(emit_push_event(bus, inbox(c.preview, "m")), 1u) << c.label;
    EXPECT_EQ(received(rx), shown(inbox(c.expected, "m"))) << c.label;
  }

  // All three strings are longer than 64 characters, so a cut applied to the wrong kind of event
  // would show.
  const PushBusEvent skill{SkillAutoshareDetected{repeat("n", 100), repeat("/p", 100), repeat("k", 100), 3}, 7};
  EXPECT_EQ(emit_push_event(bus, skill), 1u);
  EXPECT_EQ(received(rx), shown(skill));

  { auto gone = std::move(rx); }
  // Moving the receiver into the inner block destroys it at the closing brace, and the moved-from
  // one no longer counts.
  EXPECT_EQ(push_bus_receiver_count(bus), 0u);
}

TEST_F(PushBus, JsonOfEachKind) {
  struct Case {
    const char* label;
    PushBusEvent event;
    std::string json;
  };
  // The rows fix the member order, the explicit null for a missing milestone and the escaping of
  // quotes. The largest 32-bit count and a negative timestamp check that neither number changes
  // its sign or width.
  const std::vector<Case> cases{
      {"message without milestone", inbox("hi"),
       R"({"kind":{"NewInboxMessage":{"message_id":"m1","contact_id":"c1","contact_alias":"Ana","content_type":"Text",)"
       R"("preview_text":"hi","milestone":null}},"timestamp_ms":1000})"},
      {"message with milestone", inbox("\"q\"", "done"),
       R"({"kind":{"NewInboxMessage":{"message_id":"m1","contact_id":"c1","contact_alias":"Ana","content_type":"Text",)"
       R"("preview_text":"\"q\"","milestone":"done"}},"timestamp_ms":1000})"},
      {"skill change", PushBusEvent{SkillAutoshareDetected{"s", "/x/s", "modified", 4294967295u}, -5},
       R"({"kind":{"SkillAutoshareDetected":{"skill_name":"s","skill_path":"/x/s","change_kind":"modified",)"
       R"("target_count":4294967295}},"timestamp_ms":-5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(push_bus_event_json(c.event).dump(), c.json) << c.label;
}

TEST_F(PushBus, FollowerMoreThan1024BehindIsToldWhatItLost) {
  auto& bus = *core_->push_bus;
  auto rx = bus.subscribe();
  // The number goes into both the id and the timestamp, so a received event shows its place in the
  // sequence.
  auto numbered = [](int i) {
    return PushBusEvent{NewInboxMessage{"m" + std::to_string(i), "c", "a", "Text", "p", {}}, i};
  };
  for (int i = 1; i <= 1024; ++i) emit_push_event(bus, numbered(i));
  EXPECT_EQ(received(rx), shown(numbered(1)));  // exactly full: nothing lost

  // One event was read, so the follower is due number 2. After 1030 events the ring of 1024 holds
  // 7 to 1030, so 2 to 6 are gone: 5 lost.
  for (int i = 1025; i <= 1030; ++i) emit_push_event(bus, numbered(i));
  auto lagged = rx.try_receive();
  ASSERT_TRUE(lagged && !lagged->has_value());
  EXPECT_EQ(lagged->error(), (base::BroadcastError{base::BroadcastError::kLagged, 5}));
  // The loss is reported once, and reading then goes on at the oldest event still held.
  EXPECT_EQ(received(rx), shown(numbered(7)));
}

}  // namespace
}  // namespace tavrel::agent
