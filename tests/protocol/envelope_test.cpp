// The stand-alone envelope reader and writer.

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/envelope.hpp"
#include "tests/protocol/bytes.hpp"
#include "tests/protocol/sample_values.hpp"

namespace tavrel::protocol {
namespace {

using test::Bytes;
using test::Cat;
using test::H;
using test::operator+;
using test::Rep;
using test::S;

// A MessagePack bin 8 value: c4, one length byte, then the content, so n must stay below 256.
// bin(1, 16) gives c4 10 and sixteen 01 bytes.
Bytes bin(std::uint8_t fill, std::size_t n) { return Cat(H("c4"), Bytes{static_cast<std::uint8_t>(n)}, Rep(fill, n)); }

// The fields of a hand-written envelope, in order.
std::vector<Bytes> fields() {
  // Tests replace entries by position, so the order matters: 3 is the recipient, 7 the nonce, 8
  // the ciphertext, 9 the signature and 14 the sender intro. The ciphertext is an array of
  // integers here, whereas the other byte fields use the bin form. The ce value is 86,400,000
  // milliseconds, one day.
  return {H("03"),     bin(1, 16), bin(2, 32), bin(3, 32), H("05"),   H("ce 05 26 5c 00"), S("XChaCha20Poly1305"),
          bin(4, 24),  H("93 01 02 03"), bin(5, 64), S("k"), H("c0"), H("02"), H("07"), H("c0")};
}

// Takes the first n fields behind a one-byte array header. That header has four bits for the
// length, so n may be 15 at most: 14 gives 9e.
Bytes array_of(std::size_t n) {
  Bytes out{static_cast<std::uint8_t>(0x90 | n)};
  auto f = fields();
  for (std::size_t i = 0; i < n; ++i) out = out + (i < f.size() ? f[i] : H("c0"));
  return out;
}

class EnvelopeRoundTrip : public ::testing::TestWithParam<unsigned> {};

TEST_P(EnvelopeRoundTrip, EveryOptionalCombination) {
  const Envelope e = test::sample_envelope(GetParam());
  auto bytes = encode_envelope(e);
  ASSERT_TRUE(bytes);
  // The writer leaves out a missing sender intro instead of writing nil, so the array has 14
  // elements without it and 15 with it.
  EXPECT_EQ((*bytes)[0], e.sender_intro ? 0x9f : 0x9e);
  auto back = decode_envelope(*bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);
}

// The end is exclusive: the parameter runs from 0 to 31, 32 values, as many as five optional
// fields have combinations of present and absent.
INSTANTIATE_TEST_SUITE_P(OptionalFields, EnvelopeRoundTrip, ::testing::Range(0u, 32u));

// Only the last field may be left off. Fourteen elements and fifteen with a final nil read as the
// same envelope, while thirteen are too few and sixteen too many, each with its own error
// category.
TEST(EnvelopeReader, ArrayLengths) {
  auto fourteen = decode_envelope(array_of(14));
  auto fifteen_nil = decode_envelope(array_of(15));
  ASSERT_TRUE(fourteen) << fourteen.error().message;
  ASSERT_TRUE(fifteen_nil);
  EXPECT_EQ(*fourteen, *fifteen_nil);
  EXPECT_FALSE(fourteen->sender_intro);
  EXPECT_EQ(fourteen->idempotency_key, "k");
  EXPECT_EQ(fourteen->ciphertext, (std::vector<std::uint8_t>{1, 2, 3}));

  auto thirteen = decode_envelope(array_of(13));
  ASSERT_FALSE(thirteen);
  EXPECT_EQ(thirteen.error().category, DecodeCategory::kInvalidLength);
  EXPECT_EQ(thirteen.error().message, "invalid length 13, expected struct Envelope with 15 elements");

  const Bytes fifteen = array_of(15);
  // Sixteen does not fit the one-byte header, so the 9f is dropped and replaced by dc 00 10 before
  // one more nil is added.
  auto sixteen = decode_envelope(Cat(H("dc 00 10"), Bytes(fifteen.begin() + 1, fifteen.end()), H("c0")));
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error().category, DecodeCategory::kLengthMismatch);
}

TEST(EnvelopeReader, MapKeysByIndexAndSkippedKeys) {
  auto f = fields();
  // 8f opens a map of 15 entries. Each key is the field's position as a single-byte integer, and
  // the result must equal the array form.
  Bytes by_index = H("8f");
  for (std::size_t i = 0; i < 15; ++i) by_index = Cat(by_index, Bytes{static_cast<std::uint8_t>(i)}, f[i]);
  auto indexed = decode_envelope(by_index);
  ASSERT_TRUE(indexed) << indexed.error().message;
  EXPECT_EQ(*indexed, *decode_envelope(array_of(14)));

  const char* names[] = {"protocol_version", "message_id", "sender_mailbox_id", "recipient_mailbox_id", "created_at",
                         "ttl_ms", "encryption_scheme", "nonce", "ciphertext", "signature"};
  Bytes required_only = H("8c");  // ten fields plus two skipped entries
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string name = names[i];
    // Writes each name with a d9 header and a length byte although all are short enough for the
    // one-byte form, so the reader has to accept the longer string header for keys too.
    required_only = Cat(required_only, H("d9"), Bytes{static_cast<std::uint8_t>(name.size())}, test::T(name), f[i]);
  }
  // One unknown integer key, 99, with an array as its value, and one unknown name. The reader has
  // to step over the whole value, or it would take an array element for the next key.
  required_only = Cat(required_only, H("63"), H("93 01 02 03"), S("color"), S("blue"));
  auto minimal = decode_envelope(required_only);
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_FALSE(minimal->idempotency_key || minimal->sender_device_id || minimal->epoch || minimal->message_index ||
               minimal->sender_intro);
}

TEST(EnvelopeReader, MapDuplicateAndMissing) {
  auto f = fields();
  Bytes nonce_twice = H("8b");
  for (std::size_t i = 0; i < 10; ++i) nonce_twice = Cat(nonce_twice, Bytes{static_cast<std::uint8_t>(i)}, f[i]);
  // The nonce came first under index 7 and now comes by name. Both keys mean the same field, so
  // the repetition must be noticed across the two forms.
  nonce_twice = Cat(nonce_twice, S("nonce"), f[7]);
  auto dup = decode_envelope(nonce_twice);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "duplicate field `nonce`");

  // Nine entries, indices 0 to 8, which leaves out index 9, the signature.
  Bytes no_signature = H("89");
  for (std::size_t i = 0; i < 9; ++i) no_signature = Cat(no_signature, Bytes{static_cast<std::uint8_t>(i)}, f[i]);
  auto missing = decode_envelope(no_signature);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `signature`");
}

TEST(EnvelopeReader, FixedFieldForms) {
  auto f = fields();
  // Builds a 14-element envelope in which only field 3 varies, so any failure comes from the form
  // of the recipient.
  auto with_recipient = [&](const Bytes& recipient) {
    Bytes out = H("9e");
    for (std::size_t i = 0; i < 14; ++i) out = out + (i == 3 ? recipient : f[i]);
    return decode_envelope(out);
  };
  // A bin value of 33 bytes is accepted for a 32-byte id: the first 32 are taken and the trailing
  // aa is ignored.
  Bytes long_bin = Cat(H("c4 21"), Rep(9, 32), H("aa"));
  auto taken = with_recipient(long_bin);
  ASSERT_TRUE(taken);
  MailboxId nines;
  nines.fill(9);
  EXPECT_EQ(taken->recipient_mailbox_id, nines);

  // The array form is stricter than the bin form: 33 elements are refused.
  auto long_array = with_recipient(Cat(H("dc 00 21"), Rep(9, 33)));
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().category, DecodeCategory::kLengthMismatch);

  // cd 01 00 is 256, one more than a byte can hold; the ff further down is -1. Both are integers
  // of the wrong range, hence kInvalidValue.
  auto big_element = with_recipient(Cat(H("dc 00 20"), Rep(9, 31), H("cd 01 00")));
  ASSERT_FALSE(big_element);
  EXPECT_EQ(big_element.error().category, DecodeCategory::kInvalidValue);
  auto negative = with_recipient(Cat(H("dc 00 20"), Rep(9, 31), H("ff")));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().category, DecodeCategory::kInvalidValue);

  auto as_string = with_recipient(S("abc"));
  ASSERT_FALSE(as_string);
  EXPECT_EQ(as_string.error().message, "invalid type: string \"abc\", expected tuple struct MailboxId");
}

// A byte-array element as a peer may write it, with the byte it stands for.
struct Element {
  Bytes encoded;
  std::uint8_t value;
};

// The form our writer uses: a fixint below 0x80, else cc and the byte.
Element shortest(std::uint8_t value) { return {value < 0x80 ? Bytes{value} : Bytes{0xcc, value}, value}; }

// An envelope whose ciphertext is `elements` behind `header`.
Bytes with_ciphertext(const Bytes& header, const std::vector<Element>& elements) {
  // `header` must declare as many elements as are passed, since nothing here checks it; a wrong
  // count would shift every field that follows.
  auto f = fields();
  Bytes ciphertext = header;
  for (const auto& e : elements) ciphertext = ciphertext + e.encoded;
  Bytes out = H("9e");
  for (std::size_t i = 0; i < 14; ++i) out = out + (i == 8 ? ciphertext : f[i]);
  return out;
}

// The length goes high byte first: 41 elements give dc 00 29. The form holds at most 65,535.
Bytes array16(std::size_t n) { return Bytes{0xdc, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}; }

// Long byte arrays: cc values (cc cc) in runs of every length up to 9, other bytes of 0x80 or
// more, and the wider forms that also stand for a byte, at every offset from the array's start.
TEST(EnvelopeReader, LongByteArraysInEveryElementForm) {
  // Runs of cc are the hard case, because cc is both the prefix and the value: three such elements
  // are six equal bytes, and only counting from the start tells which is which. The 05 and 91
  // after each run have encodings of one and two bytes, so a slip shows in the values. The pattern
  // has 65 elements.
  std::vector<Element> pattern;
  for (std::size_t run = 0; run <= 9; ++run) {
    for (std::size_t i = 0; i < run; ++i) pattern.push_back(shortest(0xcc));
    pattern.push_back(shortest(0x05));
    pattern.push_back(shortest(0x91));
  }
  std::vector<Element> mixed = pattern;
  const std::vector<Element> wide = {
      {H("cc 05"), 0x05},          {H("cd 00 cc"), 0xcc},
      {H("ce 00 00 00 07"), 0x07}, {H("cf 00 00 00 00 00 00 00 ff"), 0xff},
      {H("d0 07"), 0x07},          {H("d1 00 cc"), 0xcc},
      {H("d2 00 00 00 7f"), 0x7f}, {H("d3 00 00 00 00 00 00 00 80"), 0x80}};
  // Insertion points 3, 10, 17 and so on up to 52 spread the eight wide forms among the short
  // ones. Each point lies behind the earlier insertions, so those stay where they were put.
  for (std::size_t i = 0; i < wide.size(); ++i) mixed.insert(mixed.begin() + 7 * i + 3, wide[i]);
  // Leading one-byte elements move everything after them by one byte per round, so each element
  // form meets different positions relative to the start.
  for (std::size_t offset = 0; offset <= 33; ++offset) {
    std::vector<Element> elements(offset, shortest(0x01));
    // Two plain patterns come before the mixed one, so 130 elements in the shortest form precede
    // the part with wide elements.
    for (const auto* part : {&pattern, &pattern, &mixed}) elements.insert(elements.end(), part->begin(), part->end());
    std::vector<std::uint8_t> expected;
    for (const auto& e : elements) expected.push_back(e.value);
    auto decoded = decode_envelope(with_ciphertext(array16(elements.size()), elements));
    ASSERT_TRUE(decoded) << offset << ": " << decoded.error().message;
    EXPECT_EQ(decoded->ciphertext, expected) << offset;
  }
}

TEST(EnvelopeReader, LongByteArraysRefuseOtherElements) {
  // Integers that do not fit a byte (256, -1, -128) count as invalid values. The reserved c1, nil,
  // a string and an array are not integers at all and count as invalid types.
  const std::vector<std::pair<Bytes, DecodeCategory>> bad = {
      {H("cd 01 00"), DecodeCategory::kInvalidValue}, {H("ff"), DecodeCategory::kInvalidValue},
      {H("d0 80"), DecodeCategory::kInvalidValue},    {H("c1"), DecodeCategory::kInvalidType},
      {H("c0"), DecodeCategory::kInvalidType},        {H("a1 61"), DecodeCategory::kInvalidType},
      {H("91 05"), DecodeCategory::kInvalidType}};
  // Includes the first and the last of the 100 elements and places on both sides of 32 and 64. The
  // category must be the same wherever the bad element stands.
  for (std::size_t position : {0, 1, 30, 31, 32, 33, 63, 64, 98, 99}) {
    for (const auto& [encoded, category] : bad) {
      std::vector<Element> elements;
      for (std::size_t i = 0; i < 100; ++i) {
        // Every third element is cc; the rest wrap around within a byte: i = 4 gives 148, written
        // as cc 94, and i = 7 gives 259, which becomes 3.
        elements.push_back(shortest(i % 3 == 0 ? 0xcc : static_cast<std::uint8_t>(i * 37)));
      }
      // The value 0 is never compared, since decoding has to fail.
      elements[position] = {encoded, 0};
      auto decoded = decode_envelope(with_ciphertext(array16(elements.size()), elements));
      ASSERT_FALSE(decoded) << position << " " << test::Hex(encoded);
      EXPECT_EQ(decoded.error().category, category)
          << position << " " << test::Hex(encoded) << ": " << decoded.error().message;
    }
  }
  // A final prefix without its value, where the input ends.
  auto f = fields();
  Bytes cut = H("9e");
  for (std::size_t i = 0; i < 8; ++i) cut = cut + f[i];
  // Declares 41 elements but supplies 40 complete pairs and a single cc. That last byte is a
  // prefix without its value and must not be taken for the 41st element.
  cut = cut + array16(41);
  for (std::size_t i = 0; i < 40; ++i) cut = cut + H("cc cc");
  cut.push_back(0xcc);
  auto decoded = decode_envelope(cut);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().category, DecodeCategory::kEndOfInput);
}

TEST(EnvelopeReader, RefusesNonRecordsAndIgnoresTrailingBytes) {
  // The bin values of 14 and 15 bytes have lengths that would suit an array of fields, but a bin
  // is not a record and is refused all the same.
  for (const Bytes& input : {bin(3, 14), bin(3, 15), bin(3, 5), bin(3, 40), H("c0"), S("x"), Bytes{}}) {
    auto result = decode_envelope(input);
    EXPECT_FALSE(result) << test::Hex(input);
  }
  // Decoding stops after the envelope. The tail even holds the reserved byte c1, so it is
  // evidently not parsed.
  auto with_tail = decode_envelope(array_of(14) + H("ff 00 c1"));
  ASSERT_TRUE(with_tail);
  EXPECT_EQ(*with_tail, *decode_envelope(array_of(14)));
}

TEST(EnvelopeReader, OwnNestingBudget) {
  // Puts `depth` nested arrays under an unknown key after the 14 fields, so the limit is tested on
  // a value that is only skipped. `depth` must be at least 1, as depth - 1 is unsigned and would
  // wrap.
  auto nested = [](std::size_t depth) {
    Bytes out = H("8f");
    auto f = fields();
    for (std::size_t i = 0; i < 14; ++i) out = Cat(out, Bytes{static_cast<std::uint8_t>(i)}, f[i]);
    return Cat(out, S("x"), Rep(0x91, depth - 1), H("90"));
  };
  // The outer map counts as a level: 1022 arrays make 1023 levels and pass, 1023 arrays make 1024
  // and are refused.
  EXPECT_TRUE(decode_envelope(nested(1022)));
  auto deep = decode_envelope(nested(1023));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().category, DecodeCategory::kDepthLimitExceeded);
}

TEST(EnvelopeHelpers, FieldIndexAndSchemeFromText) {
  EXPECT_EQ(envelope_field_from_str("protocol_version"), 0);
  EXPECT_EQ(envelope_field_from_str("signature"), 9);
  EXPECT_EQ(envelope_field_from_str("sender_intro"), 14);
  // 15 is one past the last field index, 14, and stands for no such field. Matching is
  // case-sensitive.
  EXPECT_EQ(envelope_field_from_str("Signature"), 15);
  EXPECT_EQ(envelope_field_from_str(""), 15);
  EXPECT_TRUE(encryption_scheme_from_str("XChaCha20Poly1305"));
  // The scheme name has to match exactly; a different case or a trailing blank is an unknown
  // variant.
  for (const char* bad : {"xchacha20poly1305", "XChaCha20Poly1305 ", ""}) {
    auto r = encryption_scheme_from_str(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, DecodeCategory::kUnknownVariant);
  }
}

TEST(EnvelopeWriter, EmptyCiphertextIsAnEmptyArray) {
  Envelope e = test::sample_envelope(0);
  e.ciphertext.clear();
  auto bytes = encode_envelope(e);
  ASSERT_TRUE(bytes);
  auto back = decode_envelope(*bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->ciphertext.empty());
  // The nonce (24 × cc 80) ends the element before; the ciphertext header follows it directly.
  const Bytes nonce_then_empty = Cat(H("cc 80 90 dc 00 40"));
  // In the searched bytes 90 is an array of zero elements and dc 00 40 opens the 64-element
  // signature. Finding them side by side shows that an empty ciphertext is written as an array,
  // neither as nil nor left out. std::search returns the end when there is no match.
  EXPECT_NE(std::search(bytes->begin(), bytes->end(), nonce_then_empty.begin(), nonce_then_empty.end()), bytes->end());
}

}  // namespace
}  // namespace tavrel::protocol
