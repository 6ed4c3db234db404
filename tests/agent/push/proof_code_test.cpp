#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agent/push/proof_code.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;

TEST(ProofCode, FormIsPrefixAndSixUpperHexDigits) {
  base::ManualClock clock;
  ProofCodeStore store(clock);
  const std::regex form("TR-PUSH-[0-9A-F]{6}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = store.generate();
    EXPECT_TRUE(std::regex_match(code, form)) << code;
    seen.insert(code);
  }
  EXPECT_GT(seen.size(), 150u);  // random, not a counter
}

TEST(ProofCode, OutcomesAroundTheLifetime) {
  base::ManualClock clock;
  ProofCodeStore store(clock);
  const std::string early = store.generate();
  const std::string late = store.generate();
  std::string lower = early;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  EXPECT_EQ(store.consume(lower), ProofCodeOutcome::kInvalid);
  clock.advance(299s);
  EXPECT_EQ(store.consume(early), ProofCodeOutcome::kValid);  // the lower-case try did not use it up
  EXPECT_EQ(store.consume(early), ProofCodeOutcome::kInvalid);
  clock.advance(1s);  // exactly 300 s: the expiry has come
  EXPECT_EQ(store.consume(late), ProofCodeOutcome::kExpired);
  EXPECT_EQ(store.consume(late), ProofCodeOutcome::kInvalid);
  EXPECT_EQ(store.consume("TR-PUSH-ZZZZZZ"), ProofCodeOutcome::kInvalid);
}

TEST(ProofCode, GenerationSweepsOnlyExpiredCodes) {
  base::ManualClock clock;
  ProofCodeStore store(clock);
  const std::string old_code = store.generate();
  clock.advance(200s);
  const std::string young = store.generate();
  clock.advance(100s);  // old_code has now expired, young has 100 s left
  const std::string fresh = store.generate();
  EXPECT_EQ(store.size(), old_code == young || young == fresh ? 1u : 2u);
  EXPECT_EQ(store.consume(old_code), old_code == fresh ? ProofCodeOutcome::kValid : ProofCodeOutcome::kInvalid);
  EXPECT_EQ(store.consume(young), ProofCodeOutcome::kValid);
}

TEST(ProofCode, ProcessStoreRedeemsItsOwnCodeOnce) {
  const std::string code = generate_proof_code();
  EXPECT_EQ(consume_proof_code(code), ProofCodeOutcome::kValid);
  EXPECT_EQ(consume_proof_code(code), ProofCodeOutcome::kInvalid);
  // The exposed store is the one these functions use, so a router given it redeems the tools' codes.
  EXPECT_EQ(process_proof_code_store().consume(generate_proof_code()), ProofCodeOutcome::kValid);
  const std::string from_store = process_proof_code_store().generate();
  EXPECT_EQ(consume_proof_code(from_store), ProofCodeOutcome::kValid);
}

}  // namespace
}  // namespace tavrel::agent
