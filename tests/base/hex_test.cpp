/*
 * Checks hex decoding and encoding: a table of inputs with the expected bytes or error text, the
 * fixed-size variants, and a round trip over every byte value. A table row with bytes set expects
 * success; without them its error text is compared. The fixed-size tests add length checks and the
 * state of the output after a refusal.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tavrel::base {
namespace {

struct DecodeCase {
  std::string input;
  std::optional<std::vector<std::uint8_t>> bytes;  // expected bytes, or
  std::string error;                               // the expected error text
};

TEST(Hex, DecodeTable) {
  const std::vector<DecodeCase> cases = {
      {"", std::vector<std::uint8_t>{}, ""},
      {"0aFf", std::vector<std::uint8_t>{0x0a, 0xff}, ""},
      {"abc", std::nullopt, "Odd number of digits"},
      // The length is checked before any character.
      {"zzz", std::nullopt, "Odd number of digits"},
      {"zz", std::nullopt, "Invalid character 'z' at position 0"},
      {"0g", std::nullopt, "Invalid character 'g' at position 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = hex_decode(c.input);
    if (c.bytes) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.bytes);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(Hex, FixedSizeDecodeChecksLengthAndLeavesOutputAlone) {
  auto short_key = hex_decode_array<32>(std::string(62, 'a'));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "Invalid string length");

  // Four digits fit two bytes and the first pair is valid; the bad 'x' comes only at position 2.
  // The output must still hold no partial result.
  std::array<std::uint8_t, 2> out{0x11, 0x22};
  EXPECT_FALSE(hex_decode_into("00x0", out).has_value());
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0x11, 0x22}));

  auto key = hex_decode_array<2>("ABcd");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, (std::array<std::uint8_t, 2>{0xab, 0xcd}));
}

TEST(Hex, EncodesLowerCaseAndRoundTrips) {
  std::vector<std::uint8_t> all(256);
  // The counter is an int, since a std::uint8_t would wrap from 255 to 0 and never reach 256.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(text.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(*hex_decode(text), all);
}

}  // namespace
}  // namespace tavrel::base
