/*
 * Checks the agent's Ed25519 signing: which envelope bytes are signed, how key pairs are held,
 * what verification refuses, and how mailbox ids are parsed. The helpers build fixed inputs, so a
 * seed byte always gives the same key and each envelope differs only in its ciphertext size. Most
 * tests sign or build something valid and then change one thing at a time, expecting refusal. Byte
 * offsets and libsodium's own functions serve as the outside reference, so an encoder and verifier
 * that drift together are still caught.
 */
#include "agent/services/crypto/signatures.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/hex.hpp"

namespace tavrel::agent {
namespace {

// Decodes fixed hex of exactly N bytes. Bad text records a non-fatal failure and yields zeros,
// because gtest's ASSERT macros cannot be used in a function that returns a value.
template <std::size_t N>
std::array<std::uint8_t, N> hexa(std::string_view text) {
  auto out = base::hex_decode_array<N>(text);
  EXPECT_TRUE(out);
  return out ? *out : std::array<std::uint8_t, N>{};
}

// Gives neighbouring fields different contents, so a swapped or shifted field shows up in the
// offset checks. Epoch and message index are both set, which the tests rely on when they
// dereference them; the signature is left for the caller to fill.
protocol::Envelope sample_envelope(std::size_t ciphertext_size) {
  protocol::Envelope e;
  e.protocol_version = 3;
  for (std::size_t i = 0; i < 16; ++i) e.message_id[i] = static_cast<std::uint8_t>(i + 1);
  e.sender_mailbox_id.fill(0x11);
  e.recipient_mailbox_id.fill(0x22);
  e.created_at = 1'780'000'000;
  e.ttl_ms = 86'400'000;
  e.nonce.fill(0x33);
  e.ciphertext.assign(ciphertext_size, 0x44);
  e.epoch = 2;
  e.message_index = 7;
  return e;
}

SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SigningKey(seed);
}

TEST(EnvelopeSignature, SigningBytesLayout) {
  const protocol::Envelope e = sample_envelope(16);
  const auto bytes = envelope_signing_bytes(e);
  // The sum is 1 version + 16 message id + 32 sender + 32 recipient + 8 created_at + 4 ttl + 1
  // scheme + 24 nonce + 16 ciphertext + 8 epoch + 8 index. It must be fatal, since the checks
  // below index up to the last byte.
  ASSERT_EQ(bytes.size(), 150u);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[17], 0x11);
  EXPECT_EQ(bytes[49], 0x22);
  // created_at 1780000000 = 0x6a18_a500 big-endian in 8 bytes, ttl 0x05265c00 in 4.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 81, bytes.begin() + 93),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0x6a, 0x18, 0xa5, 0x00, 0x05, 0x26, 0x5c, 0x00}));
  EXPECT_EQ(bytes[93], 0);
  EXPECT_EQ(bytes[94], 0x33);
  EXPECT_EQ(bytes[118], 0x44);
  // Epoch and index follow the ciphertext directly, each as 8 big-endian bytes, so their offset
  // moves with the ciphertext size: 118 + 16 = 134 here.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 134, bytes.end()),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));
}

TEST(EnvelopeSignature, CoversExactlyTheCanonicalFields) {
  const SigningKey key = key_from(7);
  const auto pk = key.public_key();
  protocol::Envelope signed_env = sample_envelope(16);
  sign_envelope(signed_env, key);
  ASSERT_TRUE(verify_envelope_signature(signed_env, pk));

  // Outside the signature: these may change freely.
  protocol::Envelope free = signed_env;
  free.idempotency_key = "k";
  free.sender_device_id = "d";
  free.sender_intro = protocol::SenderIntro{};
  EXPECT_TRUE(verify_envelope_signature(free, pk));

  // Every covered byte, and every bit of the signature, breaks it.
  const std::size_t covered = envelope_signing_bytes(signed_env).size();
  // Walks the signed layout by offset and changes the one field byte behind each position.
  // Integers are flipped in place by a shift, as they are signed big-endian: i = 81 flips bit 56
  // of created_at, i = 88 flips bit 0. A new signed field shifts these ranges, and they must be
  // updated with it.
  for (std::size_t i = 0; i < covered; ++i) {
    protocol::Envelope changed = signed_env;
    std::uint8_t* target = nullptr;
    if (i == 0) target = &changed.protocol_version;
    else if (i < 17) target = &changed.message_id[i - 1];
    else if (i < 49) target = &changed.sender_mailbox_id[i - 17];
    else if (i < 81) target = &changed.recipient_mailbox_id[i - 49];
    else if (i < 89) changed.created_at ^= std::uint64_t{1} << (8 * (88 - i));
    else if (i < 93) changed.ttl_ms ^= std::uint32_t{1} << (8 * (92 - i));
    else if (i == 93) continue;  // the scheme has a single value
    else if (i < 118) target = &changed.nonce[i - 94];
    else if (i < 134) target = &changed.ciphertext[i - 118];
    else if (i < 142) *changed.epoch ^= std::uint64_t{1} << (8 * (141 - i));
    else *changed.message_index ^= std::uint64_t{1} << (8 * (149 - i));
    // Still null for the integer fields, which the chain above has already changed.
    if (target != nullptr) *target ^= 0x01;
    auto result = verify_envelope_signature(changed, pk);
    // Fatal, because the error is read next and exists only when verification failed.
    ASSERT_FALSE(result) << "byte " << i;
    EXPECT_EQ(result.error().kind(), AgentErrorKind::kSignatureVerification);
    EXPECT_EQ(result.error().display(), "signature verification failed");
  }
  // A step of 37 touches 14 bits, from 0 to 481, seven in each 32-byte half of the signature. As
  // 37 is odd, every position within a byte gets its turn.
  for (std::size_t bit = 0; bit < 512; bit += 37) {
    protocol::Envelope changed = signed_env;
    changed.signature[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verify_envelope_signature(changed, pk)) << "bit " << bit;
  }
  EXPECT_FALSE(verify_envelope_signature(signed_env, key_from(8).public_key()));
}

// The signature of the envelope without the two fields is carried over to a copy holding explicit
// zeros. It verifies there, so a signature cannot tell an absent epoch or index from 0.
TEST(EnvelopeSignature, AbsentEpochAndIndexSignAsZero) {
  const SigningKey key = key_from(9);
  protocol::Envelope e = sample_envelope(3);
  e.epoch.reset();
  e.message_index.reset();
  sign_envelope(e, key);
  protocol::Envelope zero = e;
  zero.epoch = 0;
  zero.message_index = 0;
  EXPECT_TRUE(verify_envelope_signature(zero, key.public_key()));
  sign_envelope(zero, key);
  EXPECT_EQ(zero.signature, e.signature);  // deterministic and the same bytes
}

// RFC 8032, section 7.1, tests 1-3.
TEST(Ed25519, PublishedVectors) {
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    const SigningKey key(hexa<32>(v.seed));
    EXPECT_EQ(base::hex_encode(key.public_key()), v.public_key);
    const auto message = *base::hex_decode(v.message);
    std::array<std::uint8_t, 64> sig{};
    // Signs through libsodium directly with the key's own secret, which also proves that secret()
    // is in the 64-byte form libsodium expects.
    ASSERT_EQ(crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.secret().data()), 0);
    EXPECT_EQ(base::hex_encode(sig), v.signature);
  }
}

// Strict verification: the forms a lax verifier would accept are refused, and all alike.
// Keys share their locked memory: many alive at once (more than one chunk of it), keys made in
// the places of dropped ones, and moves must each keep exactly their own key pair.
TEST(Ed25519, KeysAliveTogetherOrMadeAfterOthersKeepTheirOwnPair) {
  // Derives the public key straight from libsodium, without SigningKey, so mixed-up key storage
  // cannot affect the expected value as well.
  const auto expected_public = [](std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{}, pk{};
    std::array<std::uint8_t, 64> sk{};
    seed.fill(fill);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    return pk;
  };
  std::vector<SigningKey> keys;
  for (int i = 0; i < 150; ++i) keys.push_back(key_from(static_cast<std::uint8_t>(i)));
  // Erasing from the front move-assigns the 50 survivors, fills 100 to 149, down to the start
  // before the tail is destroyed, so this exercises moves onto live keys too.
  keys.erase(keys.begin(), keys.begin() + 100);  // their slots go back, wiped
  for (int i = 150; i < 250; ++i) keys.push_back(key_from(static_cast<std::uint8_t>(i)));
  ASSERT_EQ(keys.size(), 150u);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    // After the erase and refill the fills run without a gap from 100 to 249, so position k holds
    // fill 100 + k, and the last one, k = 149, still fits in a byte.
    const auto fill = static_cast<std::uint8_t>(100 + k);
    ASSERT_EQ(keys[k].secret().size(), 64u);
    EXPECT_EQ(keys[k].public_key(), expected_public(fill)) << "key " << k;
    EXPECT_EQ(keys[k].secret()[0], fill) << "key " << k;  // the secret key starts with its seed
  }
  SigningKey moved = std::move(keys.back());
  EXPECT_TRUE(keys.back().secret().empty());
  EXPECT_EQ(moved.public_key(), expected_public(249));
}

TEST(Ed25519, StrictVerificationRefusesMalleableAndSmallOrderForms) {
  const SigningKey key = key_from(5);
  const auto pk = key.public_key();
  const auto first = hexa<32>("0101010101010101010101010101010101010101010101010101010101010101");
  const auto second = hexa<32>("0202020202020202020202020202020202020202020202020202020202020202");
  const auto sig = sign_ephemeral_binding(key, first, second, 1000);
  // Shows that the untouched signature is accepted, so each refusal below comes from the altered
  // part alone.
  ASSERT_TRUE(verify_ephemeral_binding(pk, first, second, 1000, sig));

  // S + L: the same point equation, a non-canonical scalar.
  static constexpr std::array<std::uint8_t, 32> kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  auto s_plus_l = sig;
  unsigned carry = 0;
  // Adds L to the scalar, the little-endian second half of the signature, byte by byte. A scalar
  // byte of 0x20 plus 0xed gives 0x10d: 0x0d is stored and 1 carried. Nothing is lost at the end,
  // because a canonical S is below L and the sum stays under 2^254.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = s_plus_l[32 + i] + kL[i] + carry;
    s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // Small-order commitment R (the identity point) with the original scalar.
  auto small_r = sig;
  std::fill(small_r.begin(), small_r.begin() + 32, 0);
  small_r[0] = 1;

  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> key;
    std::array<std::uint8_t, 64> signature;
  };
  std::array<std::uint8_t, 32> zero_key{};
  std::array<std::uint8_t, 32> identity_key{};
  identity_key[0] = 1;
  const Case cases[] = {
      {"S + L", pk, s_plus_l},
      {"small-order R", pk, small_r},
      {"zero key", zero_key, sig},
      {"identity-point key", identity_key, sig},
  };
  for (const Case& c : cases) {
    auto result = verify_ephemeral_binding(c.key, first, second, 1000, c.signature);
    ASSERT_FALSE(result) << c.name;
    // Compares the whole error, so the result does not reveal which check refused the input.
    EXPECT_EQ(result.error(), AgentError(AgentErrorKind::kSignatureVerification)) << c.name;
  }
}

TEST(EphemeralBinding, StatementAndItsVariations) {
  const SigningKey key = key_from(6);
  std::array<std::uint8_t, 32> first{};
  first.fill(0xaa);
  std::array<std::uint8_t, 32> second{};
  second.fill(0xbb);
  // The two keys take 32 bytes each and the number follows as 8 big-endian bytes, so its eight
  // distinct bytes must land at 64 to 71 in written order.
  const auto statement = ephemeral_binding_statement(first, second, 0x0102030405060708ULL);
  EXPECT_EQ(statement[0], 0xaa);
  EXPECT_EQ(statement[32], 0xbb);
  EXPECT_EQ(statement[64], 0x01);
  EXPECT_EQ(statement[71], 0x08);

  const auto sig = sign_ephemeral_binding(key, first, second, 500);
  EXPECT_TRUE(verify_ephemeral_binding(key.public_key(), first, second, 500, sig));
  // One unit either way is already refused: the number is part of the signed statement and has no
  // tolerance. Swapping the keys fails likewise, since their order is signed.
  EXPECT_FALSE(verify_ephemeral_binding(key.public_key(), first, second, 499, sig));
  EXPECT_FALSE(verify_ephemeral_binding(key.public_key(), first, second, 501, sig));
  EXPECT_FALSE(verify_ephemeral_binding(key.public_key(), second, first, 500, sig));
}

TEST(MailboxIdText, ParsesSixtyFourDigitsOnly) {
  const std::string digits(64, 'a');
  auto ok = parse_mailbox_id(digits);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[31], 0xaa);
  EXPECT_TRUE(parse_mailbox_id(std::string(64, 'F')));
  struct Case {
    std::string text;
    const char* display;
  };
  // 62 digits decode cleanly to 31 bytes and fail only on length, 63 cannot form whole bytes, and
  // the last has the right length but a bad first character. Each cause keeps its own message
  // under the same error kind.
  const Case cases[] = {
      {std::string(62, '0'), "identity: bad mailbox_id length"},
      {std::string(63, '0'), "identity: Odd number of digits"},
      {"z" + std::string(63, '0'), "identity: Invalid character 'z' at position 0"},
  };
  for (const Case& c : cases) {
    auto result = parse_mailbox_id(c.text);
    ASSERT_FALSE(result) << c.text.size();
    EXPECT_EQ(result.error().kind(), AgentErrorKind::kIdentity);
    EXPECT_EQ(result.error().display(), c.display);
  }
}

}  // namespace
}  // namespace tavrel::agent
