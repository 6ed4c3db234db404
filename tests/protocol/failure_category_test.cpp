// Malformed frames map to their failure categories; enumerations accept exactly their forms.

#include <gtest/gtest.h>

#include <optional>

#include "protocol/frame.hpp"
#include "tests/protocol/bytes.hpp"

namespace tavrel::protocol {
namespace {

using test::Bytes;
using test::Cat;
using test::H;
using test::operator+;
using test::Rep;
using test::S;

using Category = DecodeCategory;

// Feeds hand-assembled MessagePack frames to decode_frame and checks whether they decode, which
// DecodeCategory a refusal carries and, in places, the exact message. Small byte builders produce
// nested values, binary fields and envelope pieces; category_cases combines them into a table that
// FailureCategory runs row by row. The enumeration half follows the same pattern: a fixture per
// enumeration places the value under test inside an otherwise complete frame, and check_enum
// compares the position read or the failure. Headers and the items behind them are written
// separately, so a count such as 0x9e must be kept in step with the pieces concatenated after it.
struct CategoryCase {
  // Ends up as the suffix of the generated test name, so GoogleTest needs it non-empty, unique
  // within the table and free of spaces and punctuation.
  std::string name;
  Bytes input;
  std::optional<Category> expected;  // nullopt: decodes
};

// GoogleTest finds this overload through argument-dependent lookup, so it has to stay in the
// namespace of CategoryCase. It makes a failing row show its name instead of a dump of the struct.
void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.name; }

// The innermost array is the empty 0x90, which counts as a level: depth 3 gives 91 91 90. The
// depth must be at least 1, because depth - 1 is unsigned and would wrap at 0.
Bytes nested_arrays(std::size_t depth) { return Cat(Rep(0x91, depth - 1), H("90")); }

// `depth` nested two-element arrays, each holding the next as its first element and a scalar after
// it, so that every level waits for its second element while the ones inside are read.
Bytes nested_pairs(std::size_t depth) { return Cat(Rep(0x92, depth - 1), H("90"), Rep(0x00, depth - 1)); }

// `depth` nested two-element arrays, each holding a scalar and then the next.
Bytes nested_pairs_last(std::size_t depth) {
  Bytes out;
  // Starting at 1 leaves the last level to the empty array pushed below, so depth 3 gives 92 00 92
  // 00 90.
  for (std::size_t i = 1; i < depth; ++i) out.insert(out.end(), {0x92, 0x00});
  out.push_back(0x90);
  return out;
}

// `depth` nested one-entry maps, each the value of the key "k" in the one before.
Bytes nested_maps(std::size_t depth) {
  Bytes out;
  // Each round writes a one-entry map header and the one-character string key, and the value is
  // whatever comes next. Depth 2 gives 81 a1 6b 80.
  for (std::size_t i = 1; i < depth; ++i) out.insert(out.end(), {0x81, 0xa1, 'k'});
  out.push_back(0x80);
  return out;
}

// A Ping record in map form whose unknown key holds `depth` nested arrays.
Bytes ping_with_nested(std::size_t depth) {
  // The unknown key comes before timestamp, so decoding succeeds only if the skip stops exactly at
  // the end of the nested value. The frame map and the record map are two levels themselves, so
  // 1022 nested arrays make 1024 levels in total, and 1023 arrays go one over the limit.
  return Cat(H("81"), S("Ping"), H("82"), S("x"), nested_arrays(depth), S("timestamp"), H("05"));
}

// A Ping record in map form whose unknown key holds `value`; `rest` follows it (by default the
// timestamp entry, so that the frame decodes when the value is skipped whole).
Bytes ping_skipping(const Bytes& value, const Bytes& rest = Cat(S("timestamp"), H("05"))) {
  // The record header promises two entries. Rows that cut a value short pass an empty rest, since
  // the timestamp bytes would otherwise be taken as the missing part of the value.
  return Cat(H("81"), S("Ping"), H("82"), S("x"), value, rest);
}

// One value of every form whose size its first byte fixes (numbers, fixext, 16- and 32-bit
// container headers), inside a fixarray.
Bytes fixed_width_forms() {
  // 0x9f announces fifteen elements, and the list has to hold exactly that many. Too few would
  // make the skip swallow the timestamp entry that follows, and too many would leave a stray
  // element where the next key is expected. The four container headers bring their own contents:
  // dc 00 02, for example, is followed by its two items 01 and c0.
  return Cat(H("9f"), H("ca 3f 80 00 00"), H("cb 3f f0 00 00 00 00 00 00"), H("cd 01 00"), H("ce 00 01 00 00"),
             H("cf 00 00 00 01 00 00 00 00"), H("d0 80"), H("d1 80 00"), H("d2 80 00 00 00"),
             H("d3 80 00 00 00 00 00 00 00"), H("d4 01 05"), Cat(H("d8 01"), Rep(7, 16)), H("dc 00 02 01 c0"),
             H("dd 00 00 00 01 90"), Cat(H("de 00 01"), S("k"), H("c3")),
             H("df 00 00 00 01 05 d7 02 01 02 03 04 05 06 07 08"));
}

// Encodes n copies of fill in the bin 8 form, whose length is a single byte. An n above 255 would
// be cut by the cast and no longer match the bytes that follow.
Bytes bin(std::uint8_t fill, std::size_t n) { return Cat(H("c4"), Bytes{static_cast<std::uint8_t>(n)}, Rep(fill, n)); }

// 0x96 announces six elements: the code, the mailbox under test and four nils. The mailbox
// argument must therefore be exactly one encoded value.
Bytes pairing_with_mailbox(const Bytes& mailbox) {
  return Cat(H("81"), S("PairingResult"), H("96"), S("ABC"), mailbox, H("c0 c0 c0 c0"));
}

// The first three of the fourteen elements that the 0x9e header of a Send record announces. The
// caller adds one recipient value and then envelope_after_recipient, which supplies the other ten:
// 3 + 1 + 10 = 14.
Bytes envelope_prefix() {
  return Cat(H("03"), bin(1, 16), bin(2, 32));  // protocol_version, message_id, sender_mailbox_id
}

// Ten elements: two integers, the scheme name, a 24-byte bin, the ciphertext, a 64-byte bin and
// four nils. The ciphertext argument must be one encoded value, or the fields after it shift.
Bytes envelope_after_recipient(const Bytes& ciphertext) {
  return Cat(H("05 06"), S("XChaCha20Poly1305"), bin(4, 24), ciphertext, bin(5, 64), H("c0 c0 c0 c0"));
}

// The table pins down which check wins when several could fail. A bare known name is kInvalidType
// but a bare unknown one is kUnknownKind, so the name is looked up before the missing record is
// reported. Numeric limits are tested on the boundary: ttl_seconds takes ce ff ff ff ff and
// refuses 2^32, an error code of 65536 is refused, and so is a negotiated version of 256. Signed
// encodings are accepted for a timestamp when the value is not negative, so d0 05 reads as 5 while
// d0 fb, which is -5, is kInvalidValue.
std::vector<CategoryCase> category_cases() {
  // Frame header without the record, which the rows append. A record with too few elements (90) is
  // kInvalidLength, and one with too many (92 05 05) is kLengthMismatch. The pairing records split
  // the same way: five elements are too few and ten too many, while six and nine decode.
  const Bytes ping = Cat(H("81"), S("Ping"));
  // Includes the record header for fourteen elements, so rows must append a whole envelope. In the
  // row with array count ff ff ff ff, the bytes after 01 02 are the c4 of the next field, which is
  // not an integer element. The expected kEndOfInput therefore depends on the count being compared
  // with the remaining bytes before the elements are read. The row that declares twenty elements
  // (dc 00 14) leaves out this header and expects the excess count to be reported ahead of its
  // short data.
  const Bytes send = Cat(H("81"), S("Send"), H("9e"));
  // The nesting rows meet at 1022 levels below the unknown key, however the levels are built. In
  // the broken chain, 500 one-element arrays, one array with a 16-bit count, one pair and 520 more
  // arrays add up to 1022, and 521 in the last part goes over. A chain that ends right at the
  // limit is kEndOfInput, because the decoder looks for the next byte before it counts the level;
  // with 1030 headers the bytes last long enough for the depth error to come first.
  return {
      {"EmptyInput", {}, Category::kEndOfInput},
      {"KeyIndex9", H("81 09 91 05"), std::nullopt},
      {"KeyIndex12", H("81 0c 91 05"), Category::kInvalidValue},
      {"KeyAsBin", Cat(H("81 c4 04"), test::T("Ping"), H("91 05")), std::nullopt},
      {"KeyWrongCase", Cat(H("81"), S("ping"), H("91 05")), Category::kUnknownKind},
      {"TwoEntryMap", Cat(H("82"), S("Ping"), H("91 05"), S("Pong"), H("91 05")), Category::kLengthMismatch},
      {"EmptyMap", H("80"), Category::kLengthMismatch},
      {"BareName", S("Ping"), Category::kInvalidType},
      {"BareUnknownName", S("Pang"), Category::kUnknownKind},
      {"BareIndex12", H("0c"), Category::kInvalidValue},
      {"BareNil", H("c0"), Category::kInvalidType},
      {"BareSigned", H("d0 01"), Category::kInvalidType},
      {"BareArray", H("91 05"), Category::kInvalidType},
      {"SignedKey", H("81 d0 01 91 05"), Category::kInvalidType},
      {"NilKey", H("81 c0 91 05"), Category::kInvalidType},
      {"KeyInvalidUtf8", H("81 a4 ff fe fd fc 91 05"), Category::kInvalidUtf8},
      {"TrailingBytesIgnored", Cat(ping, H("91 05 ff ff c1")), std::nullopt},
      {"TimestampSigned5", Cat(ping, H("91 d0 05")), std::nullopt},
      {"TimestampSignedMinus5", Cat(ping, H("91 d0 fb")), Category::kInvalidValue},
      {"TimestampNegativeFixint", Cat(ping, H("91 ff")), Category::kInvalidValue},
      {"TimestampFloat", Cat(ping, H("91 cb 3f f0 00 00 00 00 00 00")), Category::kInvalidType},
      {"TimestampBool", Cat(ping, H("91 c3")), Category::kInvalidType},
      {"TimestampExt", Cat(ping, H("91 d4 01 05")), Category::kInvalidType},
      {"ReservedByte", Cat(ping, H("91 c1")), Category::kInvalidType},
      {"TruncatedInteger", Cat(ping, H("91 ce 65")), Category::kEndOfInput},
      {"PingTwoElements", Cat(ping, H("92 05 05")), Category::kLengthMismatch},
      {"PingEmpty", Cat(ping, H("90")), Category::kInvalidLength},
      {"TtlSecondsTooLarge",
       Cat(H("81"), S("Pong"), H("92 05 94"), S("u"), S("c"), H("cf 00 00 00 01 00 00 00 00 90")),
       Category::kInvalidValue},
      {"TtlSecondsMax", Cat(H("81"), S("Pong"), H("92 05 94"), S("u"), S("c"), H("ce ff ff ff ff 90")), std::nullopt},
      {"CodeTooLarge", Cat(H("81"), S("Error"), H("93 ce 00 01 00 00"), S("m"), H("c0")), Category::kInvalidValue},
      {"NegotiatedVersionTooLarge", Cat(H("81"), S("AuthResult"), H("96"), S("Ok"), H("c0 cd 01 00 c0 c0 c0")),
       Category::kInvalidValue},
      {"TextInvalidUtf8", Cat(H("81"), S("Error"), H("93 01 a2 c3 28 c0")), Category::kInvalidUtf8},
      {"TextAsBinUtf8", Cat(H("81"), S("Error"), H("93 01 c4 01 6d c0")), std::nullopt},
      {"TextAsBinInvalidUtf8", Cat(H("81"), S("Error"), H("93 01 c4 01 ff c0")), Category::kInvalidUtf8},
      {"Nested1022UnderUnknownKey", ping_with_nested(1022), std::nullopt},
      {"Nested1023UnderUnknownKey", ping_with_nested(1023), Category::kDepthLimitExceeded},
      // The nesting budget in skipped values, for chains of one-element arrays that do not end the
      // value they are in (an item follows them), that are broken by other array forms, or that the
      // input cuts short.
      {"NestedFirstOfTwoItems1021", ping_skipping(Cat(H("92"), nested_arrays(1021), H("c0"))), std::nullopt},
      {"NestedFirstOfTwoItems1022", ping_skipping(Cat(H("92"), nested_arrays(1022), H("c0"))),
       Category::kDepthLimitExceeded},
      {"NestedBrokenChain1022", ping_skipping(Cat(Rep(0x91, 500), H("dc 00 01 92 c0"), nested_arrays(520))),
       std::nullopt},
      {"NestedBrokenChain1023", ping_skipping(Cat(Rep(0x91, 500), H("dc 00 01 92 c0"), nested_arrays(521))),
       Category::kDepthLimitExceeded},
      {"NestedAroundScalar1022", ping_skipping(Cat(Rep(0x91, 1022), H("05"))), std::nullopt},
      {"NestedAroundScalar1023", ping_skipping(Cat(Rep(0x91, 1023), H("05"))), Category::kDepthLimitExceeded},
      {"NestedChainCutShort", ping_skipping(Rep(0x91, 40), {}), Category::kEndOfInput},
      {"NestedChainCutBeforeTheLimit", ping_skipping(Rep(0x91, 1021), {}), Category::kEndOfInput},
      {"NestedChainCutAtTheLimit", ping_skipping(Rep(0x91, 1023), {}), Category::kEndOfInput},  // checked before depth
      {"NestedChainCutAfterTheLimit", ping_skipping(Rep(0x91, 1030), {}), Category::kDepthLimitExceeded},
      // The same budget for nesting of other shapes, where every level is entered on its own.
      {"NestedPairs1022", ping_skipping(nested_pairs(1022)), std::nullopt},
      {"NestedPairs1023", ping_skipping(nested_pairs(1023)), Category::kDepthLimitExceeded},
      {"NestedPairsLast1022", ping_skipping(nested_pairs_last(1022)), std::nullopt},
      {"NestedPairsLast1023", ping_skipping(nested_pairs_last(1023)), Category::kDepthLimitExceeded},
      {"NestedMaps1022", ping_skipping(nested_maps(1022)), std::nullopt},
      {"NestedMaps1023", ping_skipping(nested_maps(1023)), Category::kDepthLimitExceeded},
      {"NestedPairsCutOnTheWayBack", ping_skipping(Cat(Rep(0x92, 600), H("90"), Rep(0x00, 300)), {}),
       Category::kEndOfInput},
      // Every form skipped whole, and each cut short.
      {"SkippedFixedWidthForms", ping_skipping(fixed_width_forms()), std::nullopt},
      {"SkippedTruncatedUint", ping_skipping(H("cf 00 00 01"), {}), Category::kEndOfInput},
      {"SkippedTruncatedFixext", ping_skipping(H("d6 01 00 00"), {}), Category::kEndOfInput},
      {"SkippedTruncatedArray16Header", ping_skipping(H("dc 00"), {}), Category::kEndOfInput},
      {"SkippedArrayCountAboveBytes", ping_skipping(H("dd 00 00 01 00 01 02"), {}), Category::kEndOfInput},
      {"SkippedMapCountAboveBytes", ping_skipping(H("de 00 03 01 02 03 04"), {}), Category::kEndOfInput},
      {"SkippedStringsAndBins", ping_skipping(Cat(H("94"), S("abc"), H("d9 02 61 62 c4 01 ff c7 01 05 00"))),
       std::nullopt},
      {"SkippedFixstrCutShort", ping_skipping(H("a5 61 62"), {}), Category::kEndOfInput},
      {"SkippedReservedByte", ping_skipping(H("92 05 c1")), Category::kInvalidType},
      {"HugeArrayCountShortData", Cat(send, envelope_prefix(), bin(3, 32), envelope_after_recipient(H("dd ff ff ff ff 01 02"))),
       Category::kEndOfInput},
      {"HugeStringShortData", Cat(H("81"), S("Error"), H("93 01 db ff ff ff ff 61 62 c0")), Category::kEndOfInput},
      {"HugeMapShortData", Cat(ping, H("df ff ff ff ff 00 05")), Category::kEndOfInput},
      {"RecordCountAboveFieldsBeforeEnd", Cat(H("81"), S("Send"), H("dc 00 14 01 02 03 04 05")),
       Category::kLengthMismatch},
      {"MessageIdsEmptyBin", Cat(H("81"), S("Receipt"), H("93"), S("Failed"), H("c4 00 05")), std::nullopt},
      {"MessageIdsNonEmptyBin", Cat(H("81"), S("Receipt"), H("93"), S("Failed"), bin(1, 16), H("05")),
       Category::kInvalidType},
      {"MessageIdsString", Cat(H("81"), S("Receipt"), H("93"), S("Failed"), S("ab"), H("05")), Category::kInvalidType},
      {"VersionsAsBin", Cat(H("81"), S("Auth"), H("96"), bin(1, 32), H("c0 c0 c0 c0 c4 02 02 03")), std::nullopt},
      {"PairingMailboxBin32", pairing_with_mailbox(bin(1, 32)), std::nullopt},
      {"PairingMailboxBin31", pairing_with_mailbox(bin(1, 31)), Category::kInvalidLength},
      {"PairingMailboxBin33", pairing_with_mailbox(bin(1, 33)), Category::kLengthMismatch},
      {"PairingMailboxArray31", pairing_with_mailbox(Cat(H("dc 00 1f"), Rep(1, 31))), Category::kInvalidLength},
      {"PairingCodeNil", Cat(H("81"), S("PairingResult"), H("96 c0 c0 c0 c0 c0 c0")), Category::kInvalidType},
      {"PairingCodeInteger", Cat(H("81"), S("PairingResult"), H("96 05 c0 c0 c0 c0 c0")), Category::kInvalidType},
      {"PairingCodeArray", Cat(H("81"), S("PairingResult"), H("96 91 05 c0 c0 c0 c0 c0")), Category::kInvalidType},
      {"PairingFrameFive", Cat(H("81"), S("PairingResult"), H("95"), S("ABC"), H("c0 c0 c0 c0")), Category::kInvalidLength},
      {"PairingFrameTen", Cat(H("81"), S("PairingResult"), H("9a"), S("ABC"), Rep(0xc0, 9)), Category::kLengthMismatch},
      {"EphSignature63", Cat(H("81"), S("PairingResult"), H("96"), S("ABC"), H("c0 c0 c0"), bin(9, 63), H("c0")),
       std::nullopt},
      {"DeviceInfoThreeElements",
       Cat(H("81"), S("PairingResult"), H("99"), S("ABC"), Rep(0xc0, 7), H("91 93"), S("d"), bin(3, 32), H("c0")),
       Category::kInvalidLength},
      {"DeviceInfoPubkeyBin33",
       Cat(H("81"), S("PairingResult"), H("99"), S("ABC"), Rep(0xc0, 7), H("91 94"), S("d"), bin(3, 33), H("c0 c3")),
       std::nullopt},
      {"EnvelopeRecipientBin33", Cat(send, envelope_prefix(), bin(3, 33), envelope_after_recipient(H("90"))),
       std::nullopt},
      {"EnvelopeRecipientBin31", Cat(send, envelope_prefix(), bin(3, 31), envelope_after_recipient(H("90"))),
       Category::kInvalidLength},
      {"EnvelopeRecipientString", Cat(send, envelope_prefix(), S("ab"), envelope_after_recipient(H("90"))),
       Category::kInvalidType},
      {"EnvelopeCiphertextElement256",
       Cat(send, envelope_prefix(), bin(3, 32), envelope_after_recipient(H("92 01 cd 01 00"))), Category::kInvalidValue},
      {"EnvelopeCiphertextElementMinus1",
       Cat(send, envelope_prefix(), bin(3, 32), envelope_after_recipient(H("92 01 ff"))), Category::kInvalidValue},
      {"EnvelopeCiphertextSigned7",
       Cat(send, envelope_prefix(), bin(3, 32), envelope_after_recipient(H("92 01 d0 07"))), std::nullopt},
  };
}

class FailureCategory : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(FailureCategory, MapsToItsCategory) {
  // Holds a reference to the stored parameter, which outlives the test body.
  const auto& c = GetParam();
  auto result = decode_frame(c.input);
  if (!c.expected) {
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a result that holds a frame.
    EXPECT_TRUE(result) << result.error().message;
    return;
  }
  // Has to be fatal: the lines below read error(), which exists only when decoding failed.
  ASSERT_FALSE(result);
  // Compares names instead of enumerators so that a mismatch prints readable text.
  EXPECT_EQ(decode_category_name(result.error().category), decode_category_name(*c.expected))
      << result.error().message;
  EXPECT_FALSE(result.error().message.empty());
}

// The generator lambda replaces the default numeric suffixes with the row names, so a single row
// can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Frames, FailureCategory, ::testing::ValuesIn(category_cases()),
                         [](const auto& info) { return info.param.name; });

// The table above checks categories only; this test fixes the full wording for four failures. A
// change to the order or the names of the frame kinds shows up here, because the first message
// lists them all.
TEST(FailureCategoryText, KindAndIndexTexts) {
  auto unknown = decode_frame(Cat(H("81"), S("ping"), H("91 05")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `ping`, expected one of `Auth`, `AuthResult`, `Send`, `Deliver`, `Receipt`, `Error`, "
            "`PairingRegister`, `PairingLookup`, `PairingResult`, `Ping`, `Pong`, `Unknown`");
  // There are twelve kinds, so 11 is the last valid index and 12 is the first one refused.
  auto index = decode_frame(H("81 0c 91 05"));
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().message, "invalid value: integer `12`, expected variant index 0 <= i < 12");
  // The name is known, but a bare string carries no record, so the complaint is about the form and
  // not about the kind.
  auto bare = decode_frame(S("Unknown"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "invalid type: unit variant, expected struct variant Frame::Unknown");
  // The bin holds 31 bytes where the field takes 32, and the message reports the length found, not
  // the position of the field.
  auto fixed = decode_frame(pairing_with_mailbox(bin(1, 31)));
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message, "invalid length 31, expected an array of length 32");
}

// Decoding stops at the end of the record. The four extra bytes start with 0xde, a map header in
// its own right, and must neither cause an error nor change the resulting frame.
TEST(FailureCategoryText, PingWithTimestamp5AndTrailingData) {
  auto a = decode_frame(Cat(H("81"), S("Ping"), H("91 05")));
  auto b = decode_frame(Cat(H("81"), S("Ping"), H("91 05 de ad be ef")));
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->get_if<PingFrame>()->timestamp, 5u);
  EXPECT_EQ(*a, *b);
}

// ---- Enumerations ----

struct EnumCase {
  std::string name;
  Bytes value;
  std::optional<int> expected;  // position read, or nullopt for a failure
  // When this is empty and expected is too, the row demands a failure of whatever category, as
  // MapTwoEntries does.
  std::optional<Category> category = std::nullopt;
  // An empty text means that the message is not compared.
  std::string text = {};
};

void PrintTo(const EnumCase& c, std::ostream* os) { *os << c.name; }

// One fixture class per enumeration, because a TEST_P body belongs to its suite and each
// enumeration needs a different surrounding frame. The instantiations further down can then all
// use the prefix Forms.
class EnumerationAuthStatus : public ::testing::TestWithParam<EnumCase> {};
class EnumerationReceiptType : public ::testing::TestWithParam<EnumCase> {};
class EnumerationRateLimitScope : public ::testing::TestWithParam<EnumCase> {};
class EnumerationEncryptionScheme : public ::testing::TestWithParam<EnumCase> {};

// Shared by the four Reads tests. The caller passes the whole frame and a function that takes the
// enumerator out of the decoded frame as an int. The return type must stay void, because the
// ASSERT macros return without a value; they leave only this helper, so callers should do nothing
// after it that relies on success.
template <class Read>
void check_enum(const EnumCase& c, const Bytes& input, Read read) {
  auto frame = decode_frame(input);
  if (c.expected) {
    // Stops before read dereferences the frame; the readers also use get_if without a null check
    // and so rely on the kind being the one encoded.
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(read(*frame), *c.expected);
    return;
  }
  ASSERT_FALSE(frame);
  if (c.category) {
    EXPECT_EQ(frame.error().category, *c.category) << frame.error().message;
  }
  if (!c.text.empty()) {
    EXPECT_EQ(frame.error().message, c.text);
  }
}

TEST_P(EnumerationAuthStatus, Reads) {
  const auto& c = GetParam();
  // The status is the first of six elements, and the tail supplies the other five.
  check_enum(c, Cat(H("81"), S("AuthResult"), H("96"), c.value, H("c0 03 c0 c0 c0")),
             [](const Frame& f) { return static_cast<int>(f.get_if<AuthResultFrame>()->status); });
}

TEST_P(EnumerationReceiptType, Reads) {
  const auto& c = GetParam();
  // The value is followed by an empty id list and an integer, which completes the three elements.
  check_enum(c, Cat(H("81"), S("Receipt"), H("93"), c.value, H("90 05")),
             [](const Frame& f) { return static_cast<int>(f.get_if<ReceiptFrame>()->receipt_type); });
}

TEST_P(EnumerationRateLimitScope, Reads) {
  const auto& c = GetParam();
  // Scope is the fifth element of an Error record, so the header is 95 and two nils fill the
  // places between the text and the scope.
  check_enum(c, Cat(H("81"), S("Error"), H("95 01"), S("m"), H("c0 c0"), c.value), [](const Frame& f) {
    const auto& scope = f.get_if<ErrorFrame>()->scope;
    // An absent scope maps to -1, which cannot be confused with the positions 0 to 4 that the rows
    // expect for enumerators.
    return scope ? static_cast<int>(*scope) : -1;
  });
}

TEST_P(EnumerationEncryptionScheme, Reads) {
  const auto& c = GetParam();
  // Written out in full because the scheme itself varies here, whereas envelope_after_recipient
  // has a fixed one. The elements still have to add up to the fourteen of 0x9e.
  Bytes env = Cat(H("81"), S("Send"), H("9e 03"), bin(1, 16), bin(2, 32), bin(3, 32), H("05 06"), c.value, bin(4, 24),
                  H("90"), bin(5, 64), H("c0 c0 c0 c0"));
  check_enum(c, env, [](const Frame& f) { return static_cast<int>(f.get_if<Envelope>()->encryption_scheme); });
}

// Shared by AuthStatus and ReceiptType, which both have two positions.
const std::string kStatusIndex = "variant index 0 <= i < 2";

// A variant may be given as a string, a bin, an unsigned position of whatever width, or a
// one-entry map from one of these to nil. A signed encoding is refused even when its value would
// be valid: d0 00 fails where 00 and the nine-byte cf form of zero succeed.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnumerationAuthStatus,
    ::testing::Values(EnumCase{"NameOk", S("Ok"), 0}, EnumCase{"NameFailed", S("Failed"), 1},
                      EnumCase{"BinName", Cat(H("c4 06"), test::T("Failed")), 1}, EnumCase{"Position1", H("01"), 1},
                      EnumCase{"Position0Wide", H("cf 00 00 00 00 00 00 00 00"), 0},
                      EnumCase{"MapNameNil", Cat(H("81"), S("Ok"), H("c0")), 0},
                      EnumCase{"MapPositionNil", H("81 01 c0"), 1},
                      EnumCase{"LowerCase", S("ok"), std::nullopt, Category::kUnknownVariant,
                               "unknown variant `ok`, expected `Ok` or `Failed`"},
                      EnumCase{"Position2", H("02"), std::nullopt, Category::kInvalidValue,
                               "invalid value: integer `2`, expected " + kStatusIndex},
                      EnumCase{"Signed0", H("d0 00"), std::nullopt, Category::kInvalidType,
                               "invalid type: integer `0`, expected enum AuthStatus"},
                      EnumCase{"MapValueNotNil", Cat(H("81"), S("Ok"), H("01")), std::nullopt, Category::kInvalidType},
                      EnumCase{"MapTwoEntries", Cat(H("82"), S("Ok"), H("c0"), S("Failed"), H("c0")), std::nullopt},
                      EnumCase{"MapSignedKey", H("81 d0 00 c0"), std::nullopt, Category::kInvalidType},
                      EnumCase{"Nil", H("c0"), std::nullopt, Category::kInvalidType},
                      EnumCase{"Bool", H("c3"), std::nullopt, Category::kInvalidType}),
    [](const auto& info) { return info.param.name; });

// Same rules as AuthStatus, checked with fewer forms; the type name in the message for a signed
// value is what differs.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnumerationReceiptType,
    ::testing::Values(EnumCase{"Name", S("Delivered"), 0}, EnumCase{"Position0", H("00"), 0},
                      EnumCase{"MapFailedNil", Cat(H("81"), S("Failed"), H("c0")), 1},
                      EnumCase{"LowerCase", S("delivered"), std::nullopt, Category::kUnknownVariant},
                      EnumCase{"Position2", H("02"), std::nullopt, Category::kInvalidValue,
                               "invalid value: integer `2`, expected " + kStatusIndex},
                      EnumCase{"Signed1", H("d0 01"), std::nullopt, Category::kInvalidType,
                               "invalid type: integer `1`, expected enum ReceiptType"}),
    [](const auto& info) { return info.param.name; });

// The escapes are the UTF-8 bytes of a dash, so the comparison does not depend on the source
// encoding. The space after the last escape matters: without it the a of anything would be read as
// another hex digit.
const std::string kScopeText =
    "invalid type: integer `2`, expected one of: send_pair, connection_ip, frame_mailbox, displacement_mailbox, "
    "unknown \xe2\x80\x94 anything else decodes to RateLimitScope::Unknown";

// Unlike the other enumerations, this one does not refuse an unfamiliar string. Wrong case, empty
// text and even invalid UTF-8 read as position 4, Unknown. Nil means no scope, and a value that is
// not text, such as an integer or array, is still an error.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnumerationRateLimitScope,
    ::testing::Values(EnumCase{"FrameMailbox", S("frame_mailbox"), 2}, EnumCase{"SendPair", S("send_pair"), 0},
                      EnumCase{"ConnectionIp", S("connection_ip"), 1},
                      EnumCase{"Displacement", Cat(H("b4"), test::T("displacement_mailbox")), 3},
                      EnumCase{"BinSendPair", Cat(H("c4 09"), test::T("send_pair")), 0},
                      EnumCase{"UpperCase", S("FRAME_MAILBOX"), 4}, EnumCase{"UnknownWord", S("unknown"), 4},
                      EnumCase{"Empty", S(""), 4}, EnumCase{"OtherWord", S("burst"), 4},
                      EnumCase{"InvalidUtf8", H("a2 c3 28"), 4}, EnumCase{"Nil", H("c0"), -1},
                      EnumCase{"Integer2", H("02"), std::nullopt, Category::kInvalidType, kScopeText},
                      EnumCase{"Array", H("90"), std::nullopt, Category::kInvalidType}),
    [](const auto& info) { return info.param.name; });

// With a single variant, position 1 is already out of range. The one-entry map that AuthStatus and
// ReceiptType accept is refused here.
INSTANTIATE_TEST_SUITE_P(
    Forms, EnumerationEncryptionScheme,
    ::testing::Values(EnumCase{"Name", S("XChaCha20Poly1305"), 0},
                      EnumCase{"BinName", Cat(H("c4 11"), test::T("XChaCha20Poly1305")), 0},
                      EnumCase{"Position0", H("00"), 0},
                      EnumCase{"Position1", H("01"), std::nullopt, Category::kInvalidValue,
                               "invalid value: integer `1`, expected variant index 0 <= i < 1"},
                      EnumCase{"LowerCase", S("xchacha20poly1305"), std::nullopt, Category::kUnknownVariant,
                               "unknown variant `xchacha20poly1305`, expected `XChaCha20Poly1305`"},
                      EnumCase{"OneEntryMap", Cat(H("81"), S("XChaCha20Poly1305"), H("c0")), std::nullopt,
                               Category::kInvalidType, "invalid type: map, expected enum EncryptionScheme"},
                      EnumCase{"Signed0", H("d0 00"), std::nullopt, Category::kInvalidType},
                      EnumCase{"Nil", H("c0"), std::nullopt, Category::kInvalidType}),
    [](const auto& info) { return info.param.name; });

TEST(EnumerationNames, DebugAndWireTexts) {
  EXPECT_EQ(auth_status_name(AuthStatus::Ok), "Ok");
  EXPECT_EQ(auth_status_name(AuthStatus::Failed), "Failed");
  // The first text of each pair is the debug name and the second the wire text; swapping them
  // would break both comparisons below.
  const std::pair<RateLimitScope, std::pair<std::string_view, std::string_view>> scopes[] = {
      {RateLimitScope::SendPair, {"SendPair", "send_pair"}},
      {RateLimitScope::ConnectionIp, {"ConnectionIp", "connection_ip"}},
      {RateLimitScope::FrameMailbox, {"FrameMailbox", "frame_mailbox"}},
      {RateLimitScope::DisplacementMailbox, {"DisplacementMailbox", "displacement_mailbox"}},
      {RateLimitScope::Unknown, {"Unknown", "unknown"}},
  };
  for (const auto& [scope, texts] : scopes) {
    EXPECT_EQ(rate_limit_scope_debug_name(scope), texts.first);
    EXPECT_EQ(rate_limit_scope_text(scope), texts.second);
  }
}

}  // namespace
}  // namespace tavrel::protocol
