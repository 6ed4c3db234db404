// The push bodies' reader and the window-ping limiter, as pure pieces.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/strict_json.hpp"
#include "base/time.hpp"
#include "zizaru/ipc/push_routes_limiter.hpp"
#include "zizaru/ipc/push_routes_requests.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
namespace json = base::json;

template <class Read>
auto read_body(const std::string& text, Read read) {
  // Repeated members are reported instead of failing the parse, so a duplicate reaches the reader,
  // which names the field and its position. The rows with duplicates depend on this.
  auto document = json::read_strict(text, {.max_depth = 127, .repeated = json::RepeatedMembers::kReport});
  EXPECT_TRUE(document) << text;
  return read(*document);
}

TEST(PushRoutesHttp, AutoRegisterBodies) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // Members may come in any order, an unknown one is skipped, and an array gives the fields by
  // position with the scope left off. Columns count from 1 and point at where the error becomes
  // certain: the closing brace at 44 for a missing field, the last character of a wrong value at
  // 55, the closing quote of a repeated key at 67. A duplicate inside the scope is refused too,
  // though a scope may hold other JSON.
  const Case cases[] = {
      {R"({"chat_id":"9","platform":"telegram","host":"hermes","proof_code":"TR-PUSH-0A0B0C","x":[1]})", ""},
      {R"(["TR-PUSH-0A0B0C","hermes","telegram","9"])", ""},
      {R"({"proof_code":"c","host":"h","platform":"p","chat_id":"9","scope":null})", ""},
      {R"({"proof_code":"c","host":"h","platform":"p"})", "missing field `chat_id` at line 1 column 44"},
      {R"({"proof_code":"c","host":"h","platform":"p","chat_id":9})",
       "invalid type: integer `9`, expected a string at line 1 column 55"},
      {R"({"proof_code":"c","host":"h","platform":"p","chat_id":"9","chat_id":"8"})",
       "duplicate field `chat_id` at line 1 column 67"},
      {R"({"proof_code":"c","host":"h","platform":"p","chat_id":"9","scope":{"a":1,"a":2}})",
       "duplicate field `a` at line 1 column 76"},
      {R"(["c","h","p"])", "invalid length 3, expected struct PushAutoRegisterRequest with 5 elements at line 1 column 13"},
      {R"("text")", "invalid type: string \"text\", expected struct PushAutoRegisterRequest at line 1 column 6"},
  };
  for (const auto& c : cases) {
    const auto read = read_body(c.body, read_auto_register_request);
    if (c.error.empty()) {
      // Stops at the first wrong refusal, because the value is read on the next line.
      ASSERT_TRUE(read) << c.body << ": " << read.error();
      // Accepted rows all use chat id 9, so this also shows that the array form puts the fourth
      // element in the right field.
      EXPECT_EQ(read->chat_id, "9");
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error(), c.error) << c.body;
    }
  }
  const auto with_scope = read_body(R"({"proof_code":"c","host":"h","platform":"p","chat_id":"9","scope":"x\"y"})",
                                    read_auto_register_request);
  ASSERT_TRUE(with_scope);
  // The escape is resolved: the scope is held as the decoded text, not as the JSON it came from.
  EXPECT_EQ(with_scope->scope, "x\"y");
}

TEST(PushRoutesHttp, WindowPingBodiesAndTheObservationBound) {
  const std::string max = std::to_string(kMaxObservedAtMs);
  // Adding one cannot overflow, because the bound lies 86,400,000 below the largest 64-bit value.
  const std::string over = std::to_string(kMaxObservedAtMs + 1);
  struct Case {
    std::string body;
    std::int64_t observed = 0;
    std::string error;  // empty: accepted
  };
  // Large numbers fail in two ways. From one above the bound up to 9223372036854775807 the value
  // fits 64 bits and gets the range error, which has no position; from 9223372036854775808 it does
  // not fit and gets a type error with its column. Negative times are accepted.
  const Case cases[] = {
      {R"({"chat_id":"1","observed_at_ms":1700000000000})", 1'700'000'000'000, ""},
      {R"({"observed_at_ms":-5,"chat_id":"1"})", -5, ""},
      {R"(["1",7])", 7, ""},
      {R"({"chat_id":"1","observed_at_ms":)" + max + "}", kMaxObservedAtMs, ""},
      {R"({"chat_id":"1","observed_at_ms":)" + over + "}", 0, "observed_at_ms out of range"},
      {R"({"chat_id":"1","observed_at_ms":9223372036854775807})", 0, "observed_at_ms out of range"},
      {R"({"chat_id":"1","observed_at_ms":9223372036854775808})", 0,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 51"},
      {R"({"chat_id":"1","observed_at_ms":1.5})", 0, "invalid type: floating point `1.5`, expected i64 at line 1 column 35"},
      {R"({"chat_id":"1"})", 0, "missing field `observed_at_ms` at line 1 column 15"},
      {R"({"chat_id":"1","observed_at_ms":1,"observed_at_ms":2})", 0,
       "duplicate field `observed_at_ms` at line 1 column 50"},
  };
  for (const auto& c : cases) {
    const auto read = read_body(c.body, read_window_ping_request);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.body << ": " << read.error();
      // The default of 0 in the refused rows is a filler and is not compared.
      EXPECT_EQ(read->observed_at_ms, c.observed);
      EXPECT_EQ(read->chat_id, "1");
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error(), c.error) << c.body;
    }
  }
}

TEST(PushRoutesHttp, WindowPingLimiter) {
  base::ManualClock clock;
  // The limiter reads this clock at each call, so the test sets the exact age of each entry.
  WindowPingLimiter limiter(clock);
  EXPECT_EQ(limiter.admit("a"), WindowPingVerdict::kAccepted);
  clock.advance(500ms);
  // A refusal must not restart the second: the next ping comes 500 ms after this one and passes
  // because the accepted one is a full second old.
  EXPECT_EQ(limiter.admit("a"), WindowPingVerdict::kPerChatLimit);
  clock.advance(500ms);
  EXPECT_EQ(limiter.admit("a"), WindowPingVerdict::kAccepted);  // a whole second after the first
  // 59 more chats fill the minute; the 61st chat and a repeat of one of the 60 are refused alike.
  for (int i = 1; i < 60; ++i) EXPECT_EQ(limiter.admit("c" + std::to_string(i)), WindowPingVerdict::kAccepted) << i;
  // Gives "a" two seconds since its last accepted ping, so its own limit no longer applies and the
  // refusal below can come from the shared limit alone.
  clock.advance(2s);
  EXPECT_EQ(limiter.admit("c61"), WindowPingVerdict::kGlobalLimit);
  EXPECT_EQ(limiter.admit("a"), WindowPingVerdict::kGlobalLimit);
  EXPECT_EQ(limiter.size(), 60u);  // refusals record nothing
  // Older than a minute: the chats no longer count, but are remembered until 300 s.
  clock.advance(59s);
  // The 60 earlier entries are now 61 seconds old and leave the count, so a new chat fits again.
  EXPECT_EQ(limiter.admit("c61"), WindowPingVerdict::kAccepted);
  // The 60 remembered chats plus c61.
  EXPECT_EQ(limiter.size(), 61u);
  clock.advance(239s);  // "a" and c1..c59 are 300 s old now, c61 is 239 s old
  EXPECT_EQ(limiter.admit("b"), WindowPingVerdict::kAccepted);
  // Admitting "b" drops the entries that have reached 300 seconds, leaving c61 and "b".
  EXPECT_EQ(limiter.size(), 2u);
}

}  // namespace
}  // namespace tavrel::zizaru
