/*
 * Exercises the invite link formats from encoding to acceptance. Signer and signed_fragment
 * produce a valid fragment under a fresh random key, and the tests then encode, seal or alter it
 * and compare the result with the original. Since keys and tokens are random, most checks are
 * round trips, with fixed bytes expected just at the ends of the encoding. Refusals are matched by
 * their error text, which also pins down which step refused the input.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/invite_link.hpp"
#include "agent/services/short_token.hpp"
#include "agent/site_config.hpp"
#include "protocol/compact_writer.hpp"

namespace tavrel::agent {
namespace {

struct Signer {
  base::SecretArray<32> seed;
  // Optional, because the key can be built only after the constructor body has filled the seed.
  std::optional<SigningKey> key;
  Signer() {
    randombytes_buf(seed.data(), 32);
    key.emplace(seed.span());
  }
};

InviteLinkFragment signed_fragment(const Signer& s, std::uint64_t timestamp) {
  InviteLinkFragment f;
  randombytes_buf(f.eph_pub.data(), 32);
  f.pubkey = s.key->public_key();
  // The mailbox id is derived from the public key, and the signature covers eph_pub, mailbox_id
  // and timestamp. A test that changes one of these afterwards therefore breaks the binding.
  f.mailbox_id = mailbox_id_from_pubkey(f.pubkey);
  f.link_token = "0190a0b0-0000-7000-8000-000000000001";
  f.timestamp = timestamp;
  const auto sig = sign_ephemeral_binding(*s.key, f.eph_pub, f.mailbox_id, timestamp);
  f.eph_sig.assign(sig.begin(), sig.end());
  return f;
}

TEST(InviteFragment, GoldenFormAndReadForms) {
  Signer s;
  const InviteLinkFragment f = signed_fragment(s, 1'780'000'000);
  const auto bytes = encode_invite_fragment_bytes(f);
  ASSERT_GE(bytes.size(), 4u);
  // 0x99 is the MessagePack header for an array of 9. The next byte, 0xdc, opens an array with a
  // 16-bit length, needed because 32 elements exceed the 15 that a short header can hold. The
  // three 0xc0 bytes at the end are nil for unset optional fields.
  EXPECT_EQ(bytes[0], 0x99);
  EXPECT_EQ(bytes[1], 0xdc);  // byte strings as arrays, never bin
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 3, bytes.end()), (std::vector<std::uint8_t>{0xc0, 0xc0, 0xc0}));
  EXPECT_EQ(read_invite_fragment(bytes).value(), f);

  // Writes the array form with a header of n. The six required fields are written whatever n is,
  // so n = 5 has a header smaller than its content, and a larger n is filled up with nil.
  const auto array_of = [&](std::size_t n, bool eph_bin) {
    std::vector<std::uint8_t> out;
    protocol::CompactWriter w(out);
    w.array_header(n);
    if (eph_bin) {
      // 0xc4 and a length byte start a MessagePack bin value. The writer never produces this form,
      // but the reader has to take it.
      out.push_back(0xc4);
      out.push_back(32);
      out.insert(out.end(), f.eph_pub.begin(), f.eph_pub.end());
    } else {
      w.bytes_as_array(f.eph_pub);
    }
    w.bytes_as_array(f.eph_sig);
    w.bytes_as_array(f.mailbox_id);
    w.bytes_as_array(f.pubkey);
    w.str(f.link_token);
    w.uint(f.timestamp);
    for (std::size_t i = 6; i < n; ++i) w.nil();
    return out;
  };
  EXPECT_EQ(read_invite_fragment(array_of(6, false)).value(), f);
  EXPECT_EQ(read_invite_fragment(array_of(6, true)).value(), f);
  EXPECT_EQ(read_invite_fragment(array_of(5, false)).error().message,
            "invalid length 5, expected struct InviteLinkFragment with 9 elements");
  EXPECT_EQ(read_invite_fragment(array_of(10, false)).error().category, protocol::DecodeCategory::kLengthMismatch);

  // Map form: names, unknown keys skipped, timestamp required, device_list optional.
  const auto map_of = [&](bool with_timestamp) {
    std::vector<std::uint8_t> out;
    protocol::CompactWriter w(out);
    // The header must equal the number of pairs written: five known fields and "extra" make 6, and
    // timestamp makes 7. The value of "extra" is an array, so skipping it means consuming a nested
    // value.
    w.map_header(with_timestamp ? 7 : 6);
    w.str("eph_pub"), w.bytes_as_array(f.eph_pub);
    w.str("eph_sig"), w.bytes_as_array(f.eph_sig);
    w.str("mailbox_id"), w.bytes_as_array(f.mailbox_id);
    w.str("pubkey"), w.bytes_as_array(f.pubkey);
    w.str("link_token"), w.str(f.link_token);
    w.str("extra"), w.array_header(1), w.uint(1);
    if (with_timestamp) w.str("timestamp"), w.uint(f.timestamp);
    return out;
  };
  EXPECT_EQ(read_invite_fragment(map_of(true)).value(), f);
  EXPECT_TRUE(read_invite_fragment(map_of(false)).error().message.find("timestamp") != std::string::npos);
}

TEST(ShortToken, RoundTripAndRefusals) {
  ShortToken t = ShortToken::generate();
  const std::string text = t.encode();
  // 25 bytes in unpadded base64url: 24 bytes give 32 characters and the last byte gives 2 more.
  ASSERT_EQ(text.size(), 34u);
  // Outer whitespace is dropped from a bare token. In a link, the token is what follows the last
  // "#", as "a#b#" shows.
  for (const std::string& given : {text, "  " + text + "\n", std::string(kSiteOrigin) + "/i#" + text, "a#b#" + text}) {
    auto parsed = ShortToken::parse(given);
    ASSERT_TRUE(parsed) << given;
    EXPECT_EQ(parsed->encode(), text);
    EXPECT_EQ(parsed->lookup_id, t.lookup_id);
  }
  // The length is right, so only the version in the first byte can cause the refusal.
  std::string version2_bytes(25, '\x07');
  version2_bytes[0] = 2;
  const std::string version2 = base64url_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(version2_bytes.data()), 25));
  struct Case {
    std::string input;
    std::string prefix;
  };
  // Cutting the text to 33 characters leaves a single one over after eight groups of 4, which is
  // not valid base64. Cutting it to 32 decodes well, but to 24 bytes, so the length check refuses
  // it instead.
  const Case cases[] = {
      {text + "=", "invite link: short token base64: "},
      {text.substr(0, 33), "invite link: short token base64: "},
      {text.substr(0, 10) + " " + text.substr(10), "invite link: short token base64: "},
      {text.substr(0, 32), "invite link: short token length: expected 25, got 24"},
      {version2, "invite link: short token version: expected 1, got 2"},
      {"x#" + text + " ", "invite link: short token base64: "},  // after "#" nothing is trimmed
  };
  for (const Case& c : cases) {
    auto parsed = ShortToken::parse(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_TRUE(parsed.error().display().starts_with(c.prefix)) << parsed.error().display();
  }
  // The same text then fails as a plain form too.
  EXPECT_TRUE(decode_invite_fragment("x#" + text + " ").error().display().starts_with("invite link: decode base64: "));
}

TEST(InviteFragment, SealOpenAndPlainForm) {
  Signer s;
  const InviteLinkFragment f = signed_fragment(s, 1'780'000'000);
  const ShortToken token = ShortToken::generate();
  const auto sealed = seal_invite_short_link(token, f).value();
  EXPECT_EQ(open_invite_short_link(token, sealed).value(), f);

  // Opening depends on lookup_id and version too: changing either in a cloned token makes it fail,
  // though the rest of the token is the same.
  ShortToken other_lookup = token.clone();
  other_lookup.lookup_id[0] ^= 1;
  ShortToken other_version = token.clone();
  other_version.version = 2;
  EXPECT_EQ(open_invite_short_link(other_lookup, sealed).error().display(), "decryption failed");
  EXPECT_EQ(open_invite_short_link(other_version, sealed).error().display(), "decryption failed");
  EXPECT_EQ(open_invite_short_link(token, std::vector<std::uint8_t>(23, 0)).error().display(), "decryption failed");

  auto plain = encode_invite_fragment_bytes(f);
  plain.push_back(0xc0);  // trailing bytes are ignored
  EXPECT_EQ(decode_invite_fragment(base64url_encode(plain)).value(), f);
  EXPECT_TRUE(decode_invite_fragment(base64url_encode(plain) + "=").error().display().starts_with("invite link: decode base64"));
  // 0x93 opens a valid three-element array, so base64 decoding succeeds and the refusal comes from
  // the next stage.
  const std::uint8_t junk[] = {0x93, 1, 2, 3};
  EXPECT_TRUE(decode_invite_fragment(base64url_encode(junk)).error().display().starts_with("invite link: decode msgpack: "));
}

TEST(InviteFragment, Checks) {
  Signer s;
  const std::uint64_t now = 1'780'000'000;
  struct Case {
    const char* name;
    std::function<void(InviteLinkFragment&)> change;
    std::uint64_t now;
    std::string expected;  // display text; empty = accepted
  };
  // Each fragment is stamped with the outer now, while the case's own now is the time of the
  // check. 604,800 s is seven days, allowed in both directions; one second more is expired. In
  // "not a point" the mailbox no longer fits the key either, yet the key error is expected, so the
  // key is checked before the mailbox.
  const Case cases[] = {
      {"good", [](InviteLinkFragment&) {}, now, ""},
      {"week old", [](InviteLinkFragment&) {}, now + 604'800, ""},
      {"week ahead", [](InviteLinkFragment&) {}, now - 604'800, ""},
      {"too old", [](InviteLinkFragment&) {}, now + 604'801, "expired"},
      {"too far ahead", [](InviteLinkFragment&) {}, now - 604'801, "expired"},
      // The mailbox is checked before the signature, which this change would also break.
      {"mailbox", [](InviteLinkFragment& f) { f.mailbox_id[0] ^= 1; }, now, "invite link: mailbox_id mismatch"},
      {"short signature", [](InviteLinkFragment& f) { f.eph_sig.pop_back(); }, now, "invite link: bad signature length"},
      {"bad signature", [](InviteLinkFragment& f) { f.eph_pub[0] ^= 1; }, now, "signature verification failed"},
      {"not a point", [](InviteLinkFragment& f) { f.pubkey.fill(0xff); }, now, "identity: invalid public key"},
  };
  for (const Case& c : cases) {
    InviteLinkFragment f = signed_fragment(s, now);
    c.change(f);
    auto checked = check_invite_fragment(f, c.now);
    // Acceptance becomes an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::agent
