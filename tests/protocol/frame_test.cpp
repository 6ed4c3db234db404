// Frames as values: every kind survives encode/decode, and the key forms agree.

#include <gtest/gtest.h>

#include "protocol/frame.hpp"
#include "tests/protocol/bytes.hpp"
#include "tests/protocol/sample_values.hpp"

namespace tavrel::protocol {
namespace {

using test::Bytes;
using test::Cat;
using test::H;
using test::operator+;

// Checks that frames survive encode_frame followed by decode_frame unchanged. FrameRoundTrip runs
// over the sample frames and rebuilds each encoding with other forms of the key, while the
// FrameKinds tests look at coverage of the kinds and at particular layouts. The slicing relies on
// the encoder writing a one-byte map header and then a short string key.
class FrameRoundTrip : public ::testing::TestWithParam<Frame> {};

TEST_P(FrameRoundTrip, EncodeThenDecodeGivesTheSameFrame) {
  const Frame& frame = GetParam();
  auto bytes = encode_frame(frame);
  ASSERT_TRUE(bytes);
  auto back = decode_frame(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, frame);
  EXPECT_EQ(back->kind(), frame.kind());

  // The key as an index and as a bin name decode to the same frame.
  const std::size_t name_len = (*bytes)[1] & 0x1f;
  // Skips the map byte, the key's header byte and the name. For Send the header is a4, so the
  // length is a4 & 1f = 4 and the record starts at offset 6.
  const Bytes record(bytes->begin() + 2 + static_cast<std::ptrdiff_t>(name_len), bytes->end());
  // The kind's numeric value doubles as its index on the wire, and one below 128 fits in a single
  // byte.
  auto by_index = decode_frame(Cat(H("81"), Bytes{static_cast<std::uint8_t>(frame.kind())}, record));
  ASSERT_TRUE(by_index) << by_index.error().message;
  EXPECT_EQ(*by_index, frame);
  Bytes bin_key = Cat(H("c4"), Bytes{static_cast<std::uint8_t>(name_len)},
                      Bytes(bytes->begin() + 2, bytes->begin() + 2 + static_cast<std::ptrdiff_t>(name_len)));
  auto by_bin = decode_frame(Cat(H("81"), bin_key, record));
  ASSERT_TRUE(by_bin) << by_bin.error().message;
  EXPECT_EQ(*by_bin, frame);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, FrameRoundTrip, ::testing::ValuesIn(test::sample_frames()),
                         [](const auto& info) {
                           // The index keeps names unique when several samples share a kind.
                           return std::string(frame_kind_name(info.param.kind())) + std::to_string(info.index);
                         });

TEST(FrameKinds, EveryKindIsCovered) {
  // Fails when a kind is added without a sample, which the round trip would otherwise miss
  // silently.
  std::vector<bool> seen(kFrameKindCount);
  for (const auto& f : test::sample_frames()) seen[static_cast<std::size_t>(f.kind())] = true;
  for (std::size_t i = 0; i < kFrameKindCount; ++i) EXPECT_TRUE(seen[i]) << frame_kind_name(static_cast<FrameKind>(i));
}

TEST(FrameKinds, SendCarriesExactlyTheEnvelopeBytes) {
  for (unsigned mask : {0u, 31u}) {
    const Envelope e = test::sample_envelope(mask);
    auto frame = encode_frame(Frame::send(e));
    auto envelope = encode_envelope(e);
    ASSERT_TRUE(frame && envelope);
    // Six bytes come before the envelope: the map header, the string header and the four letters
    // of Send.
    EXPECT_EQ(Bytes(frame->begin() + 6, frame->end()), *envelope);
    EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 6), Cat(H("81"), test::S("Send")));
  }
}

TEST(FrameKinds, PairingLookupDecodesToCodeAlone) {
  PairingFrame lookup;
  lookup.pairing_code = "abc-DEF 1";  // travels unchanged: no trimming, no case folding
  auto bytes = encode_frame(Frame::pairing_lookup(lookup));
  ASSERT_TRUE(bytes);
  auto back = decode_frame(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind(), FrameKind::PairingLookup);
  // Comparing whole structs also shows that the fields left at their defaults come back as
  // defaults.
  EXPECT_EQ(*back->get_if<PairingFrame>(), lookup);
}

TEST(FrameKinds, UnknownFromExampleBytes) {
  auto frame = decode_frame(Cat(H("81 a7"), test::T("Unknown"), H("92 07 c4 03 61 62 63")));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->kind(), FrameKind::Unknown);
  EXPECT_EQ(frame->get_if<UnknownFrame>()->frame_type, 7);
  EXPECT_EQ(frame->get_if<UnknownFrame>()->payload, (std::vector<std::uint8_t>{0x61, 0x62, 0x63}));
}

}  // namespace
}  // namespace tavrel::protocol
