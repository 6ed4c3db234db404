// Peak heap use while decoding hostile input of at most 64 KiB stays below 4 MiB: declared lengths
// and counts never drive an allocation by themselves.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/task_envelope.hpp"
#include "tests/protocol/bytes.hpp"
#include "tests/protocol/hostile_inputs.hpp"

namespace {

// Every allocation is prefixed with its size so that delete can subtract it.
std::atomic<std::size_t> g_live{0};
// Highest value of g_live since peak_of last reset it.
std::atomic<std::size_t> g_peak{0};

// Reserves 16 extra bytes in front for the size. Sixteen and not sizeof(std::size_t), so that the
// address handed out keeps a 16-byte alignment from malloc. Only the n requested bytes are
// counted, not the prefix.
void* counted_alloc(std::size_t n) {
  void* block = std::malloc(n + 16);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = n;
  // fetch_add returns the value before the addition, hence the second + n.
  const std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  // Raises the peak without a lock. A failed exchange reloads `peak`, so the loop ends once this
  // value is stored or another thread has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + 16;
}

void counted_free(void* p) noexcept {
  // Deleting null is legal and must stop here, before the step back to the prefix.
  if (!p) return;
  void* block = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

// These operators must be replaced as a set. A block from counted_alloc starts 16 bytes inside the
// malloc block, so any other delete would free the wrong address.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace tavrel::protocol {
namespace {

using test::Bytes;
using test::Cat;
using test::H;
using test::operator+;
using test::Rep;
using test::S;

// 4,194,304 bytes, 64 times the largest input.
constexpr std::size_t kLimit = 4u << 20;

// Runs `decode` on `input` and returns the peak heap use above what was live before.
template <class F>
std::size_t peak_of(F decode) {
  const std::size_t base = g_live.load();
  // Starting from the live amount makes a decode that allocates nothing report 0.
  g_peak.store(base);
  decode();
  return g_peak.load() - base;
}

std::vector<Bytes> worst_inputs() {
  const std::size_t kMax = 64 * 1024;
  std::vector<Bytes> out;
  // The dd header declares 4,294,967,295 elements while only 65,525 bytes follow. Reserving by the
  // declared count would break the bound at once.
  out.push_back(Cat(H("81"), S("Send"), H("dd ff ff ff ff"), Rep(0x01, kMax - 11)));
  out.push_back(Cat(H("81"), S("Error"), H("93 01 db ff ff ff ff"), Rep(0x61, kMax - 15)));
  out.push_back(Cat(H("81"), S("Unknown"), H("92 07 dd ff ff ff ff"), Rep(0x05, kMax - 16)));
  out.push_back(Cat(H("81"), S("Receipt"), H("93"), S("Failed"), H("dd ff ff ff ff"), Rep(0x90, kMax - 20)));
  // Lists that really hold as many small elements as 64 KiB allow.
  out.push_back(Cat(H("81"), S("Pong"), H("92 05 94"), S("u"), S("c"), H("05 dc ff f0"), Rep(0xa0, 0xfff0)));
  out.push_back(Cat(H("81"), S("Auth"), H("96"), Rep(0x00, 0), H("dc 00 20"), Rep(1, 32),
                    H("c0 c0 c0 c0 dc ff f0"), Rep(0x02, 0xfff0)));
  out.push_back(Cat(H("81"), S("PairingResult"), H("99"), S("c"), Rep(0xc0, 7), H("dd 00 00 ff ff"), Rep(0x94, 0xfff0)));
  out.push_back(Cat(H("81"), S("Ping"), Rep(0x91, 1022), H("90")));
  // Cuts inputs that come out slightly longer than 64 KiB, such as the Receipt one with 65,538
  // bytes.
  for (auto& input : out) input.resize(std::min(input.size(), kMax));
  return out;
}

TEST(HostileAllocation, WorstCaseInputsStayUnderTheBound) {
  for (const auto& input : worst_inputs()) {
    ASSERT_LE(input.size(), 64u * 1024);
    const std::size_t frame_peak = peak_of([&] { (void)decode_frame(input); });
    EXPECT_LT(frame_peak, kLimit) << test::Hex(Bytes(input.begin(), input.begin() + 12));
    // Skips the first six bytes, which for Send are the map header and the name, so the envelope
    // reader starts right at the huge array header. The copy is made inside the lambda and counts
    // towards the peak.
    const std::size_t envelope_peak = peak_of([&] { (void)decode_envelope(Bytes(input.begin() + 6, input.end())); });
    EXPECT_LT(envelope_peak, kLimit);
  }
}

TEST(HostileAllocation, RandomAndMutatedInputsStayUnderTheBound) {
  std::mt19937_64 rng(0xa110c);
  const auto seeds = test::valid_binary_seeds();
  std::size_t worst = 0;
  for (int i = 0; i < 20'000; ++i) {
    const Bytes input = i % 2 ? test::mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng)
                              : test::random_bytes(rng, 64 * 1024);
    // Both results are discarded at once, so this measures the larger of the two decodes, not
    // their sum.
    worst = std::max(worst, peak_of([&] {
                       (void)decode_frame(input);
                       (void)decode_envelope(input);
                     }));
  }
  EXPECT_LT(worst, kLimit);
}

TEST(HostileAllocation, DeepTaskEnvelopeTextStaysUnderTheBound) {
  const std::string deep = R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","sla_terms":)" +
                           std::string(30'000, '[') + std::string(30'000, ']') + "}";
  // The text is built before measuring and belongs to the base; only what the parser allocates for
  // 30,000 nested arrays counts.
  EXPECT_LT(peak_of([&] { (void)parse_task_envelope(deep); }), kLimit);
}

}  // namespace
}  // namespace tavrel::protocol
