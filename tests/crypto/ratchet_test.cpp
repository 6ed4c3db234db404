/*
 * Tests the symmetric key chains of a ratchet session. establish_chains derives a send and a
 * receive chain from one shared secret and two ids, sorting the ids so that both sides hold the
 * same two chains in opposite roles. ratchet_step takes a message key from a chain and replaces
 * the chain's key, so both sides must step in the same order and with the same epoch. Several
 * tests rebuild the expected keys with derive_key, which pins the labels and contexts byte for
 * byte.
 */
#include "crypto/ratchet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace tavrel::crypto {
namespace {

using Bytes32 = std::array<std::uint8_t, 32>;

Bytes32 arr(const Key32& key) {
  Bytes32 out{};
  std::copy(key.span().begin(), key.span().end(), out.begin());
  return out;
}

Id32 id_filled(std::uint8_t b) {
  Id32 id{};
  id.fill(b);
  return id;
}

// Returns a view of the caller's characters without copying them, so the string must outlive the
// span.
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const Bytes32 kSecret = [] {
  Bytes32 s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(3 * i + 1);
  return s;
}();

TEST(RatchetChains, SidesWithSwappedIdsMirrorEachOther) {
  const Id32 low = id_filled(0x11);
  const Id32 high = id_filled(0x22);
  RatchetSession a = establish_chains(kSecret, low, high, 1000);
  RatchetSession b = establish_chains(kSecret, high, low, 1000);

  // 0x11 is the lower id, so its owner sends on chain a and receives on chain b; the other side
  // has them reversed.
  EXPECT_EQ(a.send_label, "a");
  EXPECT_EQ(a.receive_label, "b");
  EXPECT_EQ(b.send_label, "b");
  EXPECT_EQ(b.receive_label, "a");
  EXPECT_EQ(a.lower_id, b.lower_id);
  EXPECT_EQ(a.higher_id, b.higher_id);
  EXPECT_EQ(arr(a.send.key), arr(b.receive.key));
  EXPECT_EQ(arr(a.receive.key), arr(b.send.key));
  EXPECT_NE(arr(a.send.key), arr(a.receive.key));
  EXPECT_EQ(a.epoch, 0u);
  EXPECT_EQ(a.epoch_start, 1000u);
  EXPECT_TRUE(a.own_ephemeral_secret.has_value());
  EXPECT_FALSE(a.peer_ephemeral_public.has_value());
  EXPECT_NE(a.own_ephemeral_public, b.own_ephemeral_public);

  for (int i = 0; i < 4; ++i) {
    // Each step changes the chain it is given, so the two sides advance in pairs; a step missed on
    // one side would put the later keys out of agreement.
    Key32 sent = ratchet_step(a.send, a.send_label, a.lower_id, a.higher_id, 0);
    Key32 received = ratchet_step(b.receive, b.receive_label, b.lower_id, b.higher_id, 0);
    EXPECT_EQ(arr(sent), arr(received)) << "step " << i;
    Key32 back = ratchet_step(b.send, b.send_label, b.lower_id, b.higher_id, 0);
    Key32 back_received = ratchet_step(a.receive, a.receive_label, a.lower_id, a.higher_id, 0);
    EXPECT_EQ(arr(back), arr(back_received)) << "step " << i;
    EXPECT_NE(arr(sent), arr(back));
  }
  EXPECT_EQ(a.send.index, 4u);
  EXPECT_EQ(b.receive.index, 4u);
}

TEST(RatchetChains, LabelFollowsTheIdOrder) {
  struct Case {
    std::uint8_t own, peer;
    std::string_view send, receive;
  };
  // Equal ids are the edge case: own then counts as the lower one and sends on a.
  for (const Case& c : {Case{0x01, 0x02, "a", "b"}, Case{0x02, 0x01, "b", "a"}, Case{0x07, 0x07, "a", "b"}}) {
    RatchetSession s = establish_chains(kSecret, id_filled(c.own), id_filled(c.peer), 0);
    EXPECT_EQ(s.send_label, c.send) << int(c.own) << " vs " << int(c.peer);
    EXPECT_EQ(s.receive_label, c.receive);
    // The send chain is chain a or b of the plain derivation with an empty context.
    const std::string label = std::string("tavrel-chain-") + std::string(c.send);
    EXPECT_EQ(arr(s.send.key), arr(derive_key(kSecret, text(label), s.lower_id, s.higher_id, {})));
  }
  // Ids compare as unsigned bytes, first byte most significant.
  Id32 own = id_filled(0x00);
  // 0x80 against 0x7f decides the order, although the other own bytes are below the peer's. A
  // signed comparison would read 0x80 as -128 and put own first.
  own[0] = 0x80;
  Id32 peer = id_filled(0xff);
  peer[0] = 0x7f;
  EXPECT_EQ(establish_chains(kSecret, own, peer, 0).send_label, "b");
}

// The message key and the next chain key of a step, as the derivation layout prescribes.
TEST(RatchetChains, StepContextsCarryEpochAndIndexBeforeTheStep) {
  struct Case {
    std::uint64_t epoch, index;
    std::array<std::uint8_t, 16> context;
  };
  // The context is the epoch and then the index, each as eight big-endian bytes. The last epoch
  // has eight different bytes, so a wrong byte order would show.
  const Case cases[] = {
      {0, 0, {}},
      {5, 2, {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2}},
      {0x0102030405060708ULL, 0xfffffffffffffffeULL,
       {1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
  };
  const Id32 lower = id_filled(0x10);
  const Id32 higher = id_filled(0x20);
  for (const Case& c : cases) {
    Chain chain;
    chain.key = Key32(std::span<const std::uint8_t, 32>(kSecret));
    chain.index = c.index;
    Key32 message = ratchet_step(chain, "a", lower, higher, c.epoch);
    // The message key is bound to all 16 context bytes, epoch and index, while the next chain key
    // below takes just the first 8, the epoch. Both come from the chain key as it was before the
    // step.
    EXPECT_EQ(arr(message), arr(derive_key(kSecret, text("a-message-key"), lower, higher, c.context)));
    EXPECT_EQ(arr(chain.key), arr(derive_key(kSecret, text("chain-a-step"), lower, higher,
                                             std::span<const std::uint8_t>(c.context.data(), 8))));
    // A step taken at index 2 puts 2 in the context and leaves 3 in the chain. The largest index
    // here still increments without wrapping.
    EXPECT_EQ(chain.index, c.index + 1);
  }
}

TEST(RatchetChains, ThirdKeyOfAnEpochEqualsTheStepsBeforeIt) {
  RatchetSession s = establish_chains(kSecret, id_filled(1), id_filled(2), 0);
  Chain copy;
  copy.key = Key32(s.send.key.span());
  (void)ratchet_step(s.send, "a", s.lower_id, s.higher_id, 5);
  (void)ratchet_step(s.send, "a", s.lower_id, s.higher_id, 5);
  // Saved before the third step, since ratchet_step overwrites the chain key with the next one.
  const Bytes32 third_chain_key = arr(s.send.key);
  Key32 third = ratchet_step(s.send, "a", s.lower_id, s.higher_id, 5);
  const std::array<std::uint8_t, 16> ctx{0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2};
  EXPECT_EQ(arr(third), arr(derive_key(third_chain_key, text("a-message-key"), s.lower_id, s.higher_id, ctx)));
  // Another epoch gives other keys from the same chain key.
  Key32 other = ratchet_step(copy, "a", s.lower_id, s.higher_id, 6);
  Chain again;
  again.key = Key32(std::span<const std::uint8_t, 32>(kSecret));
  EXPECT_NE(arr(other), arr(ratchet_step(again, "a", s.lower_id, s.higher_id, 6)));
}

TEST(RatchetChains, ReceiveChainForEpochFindsCurrentOrKept) {
  RatchetSession s = establish_chains(kSecret, id_filled(1), id_filled(2), 0);
  for (std::uint64_t e : {1u, 2u, 3u}) {
    // The order matters: keep_receive_chain files the current receive chain under the current
    // epoch. The pass for e = 2 ends with epoch 3 and index 20, and the pass for e = 3 then keeps
    // that state.
    s.keep_receive_chain(100 + e);
    s.epoch = e + 1;  // what an epoch step does after keeping the chain
    s.receive.index = 10 * e;
  }
  ASSERT_EQ(s.epoch, 4u);
  ASSERT_EQ(s.kept.size(), 2u);  // epochs 2 and 3 survive, epoch 1 was pushed out
  EXPECT_EQ(s.kept[0].epoch, 2u);
  EXPECT_EQ(s.kept[1].epoch, 3u);
  EXPECT_EQ(s.kept[1].kept_at, 103u);

  auto current = s.receive_chain_for_epoch(4);
  ASSERT_TRUE(current);
  // The address is compared, not the contents: the caller gets the session's own chain, so
  // stepping through it advances the session and not a copy.
  EXPECT_EQ(*current, &s.receive);
  auto kept = s.receive_chain_for_epoch(3);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, &s.kept[1].chain);
  EXPECT_EQ((*kept)->index, 20u);

  auto gone = s.receive_chain_for_epoch(1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CryptoErrorKind::kRatchet);
  EXPECT_EQ(gone.error().display(), "ratchet: no chain for epoch 1 (current: 4)");
}

TEST(RatchetChains, SetChainsKeepsKeptChainsAndEphemerals) {
  RatchetSession s = establish_chains(kSecret, id_filled(1), id_filled(2), 50);
  s.keep_receive_chain(60);
  s.peer_ephemeral_public = Bytes32{9};
  const auto own_public = s.own_ephemeral_public;
  const Bytes32 kept_key = arr(s.kept[0].chain.key);

  Bytes32 send{}, receive{};
  send.fill(0xaa);
  receive.fill(0xbb);
  // The arguments are epoch, send index, receive index, send key and receive key; their distinct
  // values make a swapped pair visible.
  s.set_chains(7, 3, 4, send, receive);

  EXPECT_EQ(s.epoch, 7u);
  EXPECT_EQ(s.send.index, 3u);
  EXPECT_EQ(s.receive.index, 4u);
  EXPECT_EQ(arr(s.send.key), send);
  EXPECT_EQ(arr(s.receive.key), receive);
  EXPECT_EQ(s.own_ephemeral_public, own_public);
  EXPECT_TRUE(s.own_ephemeral_secret.has_value());
  EXPECT_EQ(s.peer_ephemeral_public, Bytes32{9});
  ASSERT_EQ(s.kept.size(), 1u);
  EXPECT_EQ(arr(s.kept[0].chain.key), kept_key);
  // The start time is not touched either: it is still the 50 given to establish_chains, although
  // the epoch is now 7.
  EXPECT_EQ(s.epoch_start, 50u);
  EXPECT_EQ(s.send_label, "a");
}

TEST(RatchetChains, DerivedPairsCrossForTheTwoSides) {
  const Id32 x = id_filled(0x31);
  const Id32 y = id_filled(0x13);
  const std::string_view ctx = "ratchet-step";
  // Each side passes its own id first. The ids are sorted inside, so one side's send key is the
  // other's receive key.
  ChainPair on_x = derive_chain_pair(kSecret, x, y, text(ctx));
  ChainPair on_y = derive_chain_pair(kSecret, y, x, text(ctx));
  EXPECT_EQ(arr(on_x.send), arr(on_y.receive));
  EXPECT_EQ(arr(on_x.receive), arr(on_y.send));
  // x is the higher id, so it sends on chain b: 14 + 32 + 32 + 12 = 90 bytes of info.
  EXPECT_EQ(arr(on_x.send), arr(derive_key(kSecret, text("tavrel-chain-b"), y, x, text(ctx))));
}

TEST(RatchetChainsDeathTest, OverlongLabelStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Chain chain;
  const Id32 id{};
  // Five characters are one over the limit, and the check stops the process rather than returning
  // an error.
  EXPECT_DEATH((void)ratchet_step(chain, "abcde", id, id, 0), "label longer than 4 bytes");
}

}  // namespace
}  // namespace tavrel::crypto
