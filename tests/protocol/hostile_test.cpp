// Hostile input: random bytes and mutations of valid encodings must give a value or an error, and
// every value decoded must survive re-encoding unchanged.

#include <gtest/gtest.h>

#include "protocol/task_envelope.hpp"
#include "tests/protocol/hostile_inputs.hpp"

namespace tavrel::protocol {
namespace {

// Fixed so that a failing input comes up again on the next run. Another value changes every
// generated input, and with it the counts the tests compare with their minimums.
constexpr std::uint64_t kSeed = 0x7a17e1;

// Compares values, not bytes, because an input may spell the same frame differently, for example
// as a map. A failed ASSERT leaves this helper alone, so callers have to check HasFatalFailure()
// themselves.
void check_frame(const std::vector<std::uint8_t>& input, std::size_t& decoded) {
  auto frame = decode_frame(input);
  if (!frame) {
    ASSERT_FALSE(frame.error().message.empty());
    return;
  }
  ++decoded;
  auto bytes = encode_frame(*frame);
  ASSERT_TRUE(bytes);
  auto again = decode_frame(*bytes);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(*again, *frame);
}

// Shares the counter with check_frame, so an input that decoded both ways would count twice.
void check_envelope(const std::vector<std::uint8_t>& input, std::size_t& decoded) {
  auto envelope = decode_envelope(input);
  if (!envelope) return;
  ++decoded;
  auto bytes = encode_envelope(*envelope);
  ASSERT_TRUE(bytes);
  auto again = decode_envelope(*bytes);
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_EQ(*again, *envelope);
}

TEST(Hostile, RandomAndMutatedBinaryInput) {
  std::mt19937_64 rng(kSeed);
  const auto seeds = test::valid_binary_seeds();
  std::size_t decoded = 0;
  std::size_t cases = 0;
  for (int i = 0; i < 40'000; ++i, ++cases) {
    const auto input = test::random_bytes(rng, 200);
    check_frame(input, decoded);
    check_envelope(input, decoded);
    if (HasFatalFailure()) return;
  }
  // Cycles through the seeds so that each gets nearly the same share. The generator carries on
  // from the loop above, so changing that loop's count changes these mutations too.
  for (int i = 0; i < 80'000; ++i, ++cases) {
    const auto input = test::mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    check_frame(input, decoded);
    check_envelope(input, decoded);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(cases, 100'000u);
  EXPECT_GT(decoded, 1'000u);  // the mutations reach deep into the records, not only the first byte
}

TEST(Hostile, MutatedTaskEnvelopeTexts) {
  std::mt19937_64 rng(kSeed + 1);
  const std::vector<std::string> seeds = {
      R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","semantic_intent":{"QUERY":null},"sla_terms":{"a":[1,2.5,"x"]}})",
      R"(["v1","task.delegate","t","DELEGATE",null,{"ok":true}])",
      R"({"tr_agent_task":"v1","event":"task.message","task_id":"t","topic":"hi","participants":[{"id":1}]})",
  };
  std::size_t accepted = 0;
  for (int i = 0; i < 30'000; ++i) {
    const auto text = test::mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    auto result = parse_task_envelope(text);
    if (!result) {
      ASSERT_FALSE(result.error().text().empty());
      continue;
    }
    ++accepted;
    // Built from the parsed result, not from the text. A field added to the result and its
    // comparison must be copied here as well, or the equality check fails once a text sets it.
    nlohmann::json rebuilt = {{"tr_agent_task", result->tr_agent_task}, {"event", result->event},
                              {"task_id", result->task_id}};
    if (result->semantic_intent) rebuilt["semantic_intent"] = semantic_intent_name(*result->semantic_intent);
    if (result->sla_terms) rebuilt["sla_terms"] = *result->sla_terms;
    if (result->sla_result) rebuilt["sla_result"] = *result->sla_result;
    // Takes the JSON value directly, so the rebuilt envelope is not turned into text and parsed
    // again.
    auto again = task_envelope_from_value(rebuilt);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_EQ(*again, *result);
  }
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace tavrel::protocol
