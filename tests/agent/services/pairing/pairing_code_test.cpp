/*
 * Tests the service behind pairing by code: the shape of codes, the signed frame that registers
 * one, the growing wait between lookups that miss, expiry, and use from many threads.
 * create_code_now keeps an ephemeral key pair under the new code until take_ephemeral removes it,
 * so a pair can be had only once. Registrations and lookup waits are separate records per code,
 * cleared by their own prune calls. Most timing is driven by a ManualClock.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/pairing_code.hpp"
#include "agent/use_cases/pairing_code_initiate.hpp"
#include "tests/support/pairing_agent.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;

// Builds a key from 32 random bytes, so these tests can sign frames without an agent or a stored
// identity.
SigningKey fresh_key() {
  base::SecretArray<32> seed;
  randombytes_buf(seed.data(), 32);
  return SigningKey(seed.span());
}

TEST(PairingCode, CodesAndRegisterFrame) {
  base::ManualClock clock;
  PairingCodeService codes(clock);
  const SigningKey key = fresh_key();
  // The alphabet has 32 symbols: the ten digits and the capital letters without I, L, O and U.
  const std::regex shape("^[0-9A-HJKMNP-TV-Z]{9}$");
  // Codes are random, so many are drawn to give a symbol outside the alphabet a chance to show up.
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_TRUE(std::regex_match(codes.create_code_now(key, std::nullopt, std::nullopt).code, shape));
  }
  auto created = codes.create_code_now(key, std::nullopt, std::nullopt);
  // The frame is encoded and decoded first, so the checks below see what a receiver would see.
  auto bytes = protocol::encode_frame(created.frame).value();
  auto frame = protocol::decode_frame(bytes).value();
  ASSERT_EQ(frame.kind(), protocol::FrameKind::PairingRegister);
  const auto* p = frame.get_if<protocol::PairingFrame>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pairing_code, created.code);
  EXPECT_EQ(*p->mailbox_id, mailbox_id_from_pubkey(*p->pubkey));
  EXPECT_EQ(*p->chain_pubkey, *p->pubkey);
  EXPECT_EQ(p->device_chain_id, std::nullopt);
  ASSERT_EQ(p->device_list->size(), 1u);
  EXPECT_EQ(p->device_list->front().device_id, "");
  EXPECT_TRUE(p->device_list->front().is_primary);
  // The signature ties the ephemeral key to the identity key, mailbox and timestamp; all four must
  // arrive unchanged for it to verify.
  EXPECT_TRUE(verify_ephemeral_binding(*p->pubkey, *p->eph_pubkey, *p->mailbox_id, *p->timestamp,
                                       std::span<const std::uint8_t, 64>(p->eph_signature->data(), 64)));
  EXPECT_TRUE(codes.has_ephemeral(created.code));
  // has_ephemeral only looks, while take_ephemeral removes the pair. A second take therefore finds
  // nothing.
  auto taken = codes.take_ephemeral(created.code);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->public_key, *p->eph_pubkey);
  EXPECT_FALSE(codes.take_ephemeral(created.code));
  EXPECT_FALSE(codes.has_ephemeral(created.code));
}

TEST(PairingCode, LookupBackoff) {
  base::ManualClock clock;
  PairingCodeService codes(clock);
  const std::string code = "ABCDEFGHJ";
  EXPECT_TRUE(codes.lookup_due(code));
  const std::pair<bool, std::uint32_t> answers[] = {{true, 1}, {false, 2}, {false, 3}, {true, 4}, {true, 5}, {true, 6}};
  // The wait doubles from 1 s and is capped at 10 s: the fifth miss would give 16 s and gets 10 s.
  const std::chrono::seconds waits[] = {1s, 2s, 4s, 8s, 10s, 10s};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(codes.record_lookup_miss(code), answers[i]) << i;
    EXPECT_FALSE(codes.lookup_due(code));
    // Stopping 1 ms short and then adding it pins the exact moment at which a lookup becomes due.
    clock.advance(waits[i] - 1ms);
    EXPECT_FALSE(codes.lookup_due(code)) << i;
    clock.advance(1ms);
    EXPECT_TRUE(codes.lookup_due(code)) << i;
  }
  codes.clear_lookup_backoff(code);
  // Clearing forgets the count as well as the wait, so the next miss is number 1 again and waits 1
  // s.
  EXPECT_EQ(codes.record_lookup_miss(code), (std::pair<bool, std::uint32_t>{true, 1}));
  clock.advance(1s);
  EXPECT_TRUE(codes.lookup_due(code));
}

TEST(PairingCode, RegistrationsAndKeyPairsExpire) {
  base::ManualClock clock;
  PairingCodeService codes(clock);
  const SigningKey key = fresh_key();
  codes.mark_registered("OLD");
  const std::string created = codes.create_code_now(key, std::nullopt, std::nullopt).code;
  clock.advance(1199s);
  codes.mark_registered("NEW");
  codes.record_lookup_miss("OLD");
  codes.record_lookup_miss("GONE");
  // Only codes with a key pair held here are pending; OLD is merely registered and does not
  // appear.
  EXPECT_EQ(codes.pending_codes(), std::vector<std::string>{created});
  clock.advance(1s);
  // At 1,200 s OLD has reached the age limit and is dropped, while NEW, registered at 1,199 s, is
  // 1 s old and stays.
  auto kept = codes.prune_registrations();
  EXPECT_EQ(kept, std::vector<std::string>{"NEW"});
  codes.prune_lookup_backoff();
  EXPECT_TRUE(codes.lookup_due("OLD"));  // its backoff went with its registration
  EXPECT_TRUE(codes.pending_codes().empty());
  EXPECT_FALSE(codes.has_ephemeral(created));
  // The key pair is gone, yet its code is still recognised as expired.
  EXPECT_TRUE(codes.is_expired_code(created));
  EXPECT_FALSE(codes.is_expired_code("NEW"));
}

TEST(PairingCode, InitiateWithoutIdentity) {
  test::PairingAgent agent(base::system_clock(), /*with_identity=*/false);
  auto started = test::run(pairing_code_initiate(*agent.identity, *agent.codes));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "not found: identity not created");
  // A refused start must not leave a key pair pending.
  EXPECT_TRUE(agent.codes->pending_codes().empty());
}

// Eight threads create codes and take whatever key pairs are pending, all at once, beside the
// registration and backoff calls: every pair taken is the one created under its code, and no pair
// is taken twice or lost.
TEST(PairingCodeConcurrent, EightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  PairingCodeService codes;
  const SigningKey key = fresh_key();
  std::mutex mutex;
  std::map<std::string, protocol::PublicKey> created;              // guarded by mutex
  std::vector<std::pair<std::string, protocol::PublicKey>> taken;  // guarded by mutex
  const auto take_pending = [&] {
    for (const std::string& code : codes.pending_codes()) {
      // The list of pending codes is a snapshot, and another thread may take a pair before this
      // one does. An empty result is therefore normal and is skipped.
      if (auto pair = codes.take_ephemeral(code)) {
        std::lock_guard lock(mutex);
        taken.emplace_back(code, pair->public_key);
      }
    }
  };
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Holds each thread until all eight have arrived, so that their calls really overlap.
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const CreatedCode made = codes.create_code_now(key, std::nullopt, std::nullopt);
        {
          // Another thread may take the pair before it is recorded here, which is why taken and
          // created are compared only after the threads are joined.
          std::lock_guard lock(mutex);
          created.emplace(made.code, *made.frame.get_if<protocol::PairingFrame>()->eph_pubkey);
        }
        codes.mark_registered(made.code);
        (void)codes.record_lookup_miss(made.code);
        (void)codes.lookup_due(made.code);
        take_pending();
        (void)codes.prune_registrations();
        codes.prune_lookup_backoff();
        codes.clear_registration(made.code);
      }
    });
  }
  for (auto& th : threads) th.join();
  take_pending();  // what the last rounds left

  // 8 × 200 = 1,600 codes. The map ignores a repeated key, so the full size also shows that no
  // code came up twice.
  ASSERT_EQ(created.size(), std::size_t{kThreads} * kRounds);
  std::set<std::string> seen;
  for (const auto& [code, public_key] : taken) {
    EXPECT_TRUE(seen.insert(code).second) << code << " taken twice";
    const auto it = created.find(code);
    ASSERT_NE(it, created.end()) << code << " was never created";
    EXPECT_EQ(public_key, it->second) << code;
  }
  EXPECT_EQ(seen.size(), created.size()) << "every pair created is taken once";
  EXPECT_TRUE(codes.pending_codes().empty());
}

}  // namespace
}  // namespace tavrel::agent
