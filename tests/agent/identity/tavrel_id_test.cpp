#include <gtest/gtest.h>

#include <regex>

#include "agent/identity/tavrel_id.hpp"
#include "base/hex.hpp"

namespace tavrel::agent {
namespace {

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(TavrelId, KnownValues) {
  const protocol::PublicKey zero{};
  const std::string id = derive_tavrel_id(zero);
  EXPECT_EQ(id, "CSM7NBFRCAYQEV4F");
  EXPECT_EQ(tavrel_id_short(id), "CSM7NBFR");
  EXPECT_EQ(tavrel_id_display(id), "TR-CSM7-NBFR");
  EXPECT_TRUE(base::hex_encode(mailbox_id_from_pubkey(zero)).starts_with("89eb0d6a8a691dae"));
}

TEST(TavrelId, CrockfordEncoding) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"abc", "C5H66"},  // a final 4-bit group still yields a character
      {"", ""},
      {"\xff", "ZW"},
      {std::string_view("\0\0\0\0\0", 5), "00000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(crockford_base32_encode(text_bytes(c.input)), c.expected) << c.input;
  // Ten bytes give 16 characters of the alphabet, never I, L, O, U or lower case.
  const std::regex alphabet("^[0-9A-HJKMNP-TV-Z]{16}$");
  for (int i = 0; i < 200; ++i) {
    protocol::PublicKey key{};
    key[0] = static_cast<std::uint8_t>(i);
    EXPECT_TRUE(std::regex_match(derive_tavrel_id(key), alphabet));
  }
}

}  // namespace
}  // namespace tavrel::agent
