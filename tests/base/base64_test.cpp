#include "base/base64.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::base {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct StrictCase {
  std::string text;
  std::optional<std::string> decoded;  // none: refused
};

TEST(Base64Strict, AcceptsOnlyTheCanonicalStandardForm) {
  const std::vector<StrictCase> cases = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xFB\xFF\xBF"},
      // missing, short or extra padding
      {"Zg", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm8", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm9v====", std::nullopt},
      {"Z===", std::nullopt},
      {"====", std::nullopt},
      {"Zm9vY", std::nullopt},
      // bits below the last byte that are not zero
      {"Zh==", std::nullopt},
      {"Zm9=", std::nullopt},
      // padding inside the text, or anything after it
      {"Zg==Zg==", std::nullopt},
      {"Zg==\n", std::nullopt},
      {"Z=g=", std::nullopt},
      // white space anywhere, the URL-safe alphabet, a NUL byte
      {"Zm9v\n", std::nullopt},
      {" Zm9v", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\r\nYmFy", std::nullopt},
      {"-_-_", std::nullopt},
      {std::string("Zg\0=", 4), std::nullopt},
      // bytes beyond ASCII, which libsodium's decoder reads as "/"
      {"Zm9\xA0", std::nullopt},
      {"Zm\xFF=", std::nullopt},
      {"\xC3\xBF\xC3\xBF", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto decoded = base64_decode_strict(c.text);
    const auto size = base64_strict_decoded_size(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, bytes_of(*c.decoded));
      ASSERT_TRUE(size.has_value());
      EXPECT_EQ(*size, c.decoded->size());
    } else {
      EXPECT_FALSE(decoded.has_value());
      EXPECT_FALSE(size.has_value());
    }
  }
}

// Every text of up to six characters over an alphabet that mixes digits with zero and non-zero low
// bits, padding, a URL-safe digit and a blank: the size check agrees with libsodium's own strict
// decode on each, so a text that is refused for its size is exactly one the decoder refuses.
TEST(Base64Strict, SizeCheckAgreesWithTheDecoderOnEveryShortText) {
  constexpr std::string_view kSymbols = "ABQw/=_ ";
  std::string text;
  std::vector<std::uint8_t> buffer(16);
  std::function<void(std::size_t)> visit = [&](std::size_t left) {
    std::size_t written = 0;
    const bool sodium_accepts = sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr,
                                                  &written, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
    const auto size = base64_strict_decoded_size(text);
    const auto decoded = base64_decode_strict(text);
    ASSERT_EQ(size.has_value(), sodium_accepts) << testing::PrintToString(text);
    ASSERT_EQ(decoded.has_value(), sodium_accepts) << testing::PrintToString(text);
    if (sodium_accepts) {
      ASSERT_EQ(*size, written) << text;
      ASSERT_EQ(decoded->size(), written) << text;
      ASSERT_TRUE(std::equal(decoded->begin(), decoded->end(), buffer.begin())) << text;
    }
    if (left == 0) return;
    for (char symbol : kSymbols) {
      text.push_back(symbol);
      visit(left - 1);
      text.pop_back();
      if (HasFatalFailure()) return;
    }
  };
  visit(6);
}

TEST(Base64Strict, DecodesWhatLibsodiumEncodes) {
  std::vector<std::uint8_t> data(300);
  randombytes_buf(data.data(), data.size());
  for (std::size_t length = 0; length <= data.size(); length += 7) {
    std::string text(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data.data(), length, sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    SCOPED_TRACE(length);
    const auto decoded = base64_decode_strict(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length)));
    EXPECT_EQ(base64_strict_decoded_size(text), length);
  }
}

}  // namespace
}  // namespace tavrel::base
