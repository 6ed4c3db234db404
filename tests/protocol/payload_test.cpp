/*
 * Checks the plaintext payload codec in both directions: exact bytes for the compact array form,
 * round trips through writer and reader, and the reader's answer to hand-built input. Most tests
 * start from the small payload made by hi(), change one field and pass it through encode(), which
 * turns a failed write into a test failure and empty bytes. Reader tests skip the writer and spell
 * out MessagePack bytes, so they also reach map forms, wrong types and lengths that do not match
 * the input. The error texts are compared word for word, so rewording a codec message breaks them.
 */
#include "protocol/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/protocol/bytes.hpp"

namespace tavrel::protocol {
namespace {

using test::Bytes;
using test::H;
using test::operator+;

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. The empty
// result then makes the caller's comparison fail instead of reading a missing value.
Bytes encode(const PlaintextPayload& p) {
  auto bytes = encode_plaintext_payload(p);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

// Leaves sender_kind at its default, which is written as seven elements. The expected bytes below
// depend on that.
PlaintextPayload hi() {
  PlaintextPayload p;
  p.content_type = ContentKind::Text;
  p.body = {0x68, 0x69};
  return p;
}

TEST(PlaintextPayload, WritesTheCompactArrayForm) {
  // In order: content type 0, the body as two integers, nil group id, empty mentions, then nil for
  // reply, forward and metadata. A sender kind of Agent adds an eighth element, written as its
  // name.
  EXPECT_EQ(encode(hi()), H("97 00 92 68 69 c0 90 c0 c0 c0"));
  PlaintextPayload agent = hi();
  agent.sender_kind = SenderKind::Agent;
  EXPECT_EQ(encode(agent), H("98 00 92 68 69 c0 90 c0 c0 c0 a5 41 67 65 6e 74"));

  struct Case {
    const char* name;
    PlaintextPayload payload;
    Bytes prefix;
  };
  // Each variant moves one encoding choice. Byte 0xff needs the two-byte cc form, 16 elements need
  // the three-byte array header, type 128 no longer fits a one-byte integer, and the unknown code
  // 77 goes out as plain 4d.
  PlaintextPayload high_byte = hi();
  high_byte.body = {0xff};
  PlaintextPayload sixteen = hi();
  sixteen.body.assign(16, 1);
  PlaintextPayload ack = hi();
  ack.content_type = ContentKind::DeliveryAck;
  ack.body.clear();
  PlaintextPayload unknown = hi();
  unknown.content_type = ContentType::unknown(77);
  unknown.body.clear();
  const Case cases[] = {
      {"byte 0xff", high_byte, H("97 00 91 cc ff")},
      {"16-byte body", sixteen, H("97 00 dc 00 10 01")},
      {"DeliveryAck", ack, H("97 cc 80 90")},
      {"Unknown(77)", unknown, H("97 4d 90")},
  };
  for (const Case& c : cases) {
    const Bytes bytes = encode(c.payload);
    ASSERT_GE(bytes.size(), c.prefix.size()) << c.name;
    // Compares just the leading bytes, up to the part the case is about; the round trip below
    // covers the rest.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix) << c.name;
    auto back = decode_plaintext_payload(bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    EXPECT_EQ(*back, c.payload) << c.name;
  }
  // A code without a name must keep its number, or passing a payload on would change its type.
  auto unknown_back = decode_plaintext_payload(encode(unknown));
  ASSERT_TRUE(unknown_back);
  EXPECT_EQ(unknown_back->content_type.kind(), ContentKind::Unknown);
  EXPECT_EQ(unknown_back->content_type.unknown_code(), 77);
}

TEST(PlaintextPayload, EveryFieldRoundTrips) {
  PlaintextPayload p;
  p.content_type = ContentKind::SessionResyncAck;
  p.body.assign(300, 0x80);
  p.group_id.emplace();
  p.group_id->fill(0xfe);
  p.mentions = {std::array<std::uint8_t, 32>{1}, std::array<std::uint8_t, 32>{0x99}};
  p.reply_to.emplace();
  p.reply_to->fill(0x7f);
  p.forwarded_from = std::string(40, 'f');
  // The numbers sit at width limits: -2147483649 is one below the 32-bit minimum and
  // 18446744073709551615 is the largest unsigned 64-bit value.
  p.metadata = nlohmann::json::parse(
      R"({"tavrel_delivery_idempotency_key":"k","n":-5,"big":-2147483649,"u":18446744073709551615,
          "f":1.5,"t":true,"nil":null,"nested":{"list":[1,-1,[2.25,"x"],{}]}})");
  for (SenderKind kind : {SenderKind::Agent, SenderKind::User, SenderKind::Bot, SenderKind::System}) {
    p.sender_kind = kind;
    auto back = decode_plaintext_payload(encode(p));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, p);
    // nlohmann::json treats 1 and 1.0 as equal, so the comparison above would miss an integer that
    // came back as a float.
    EXPECT_TRUE((*back->metadata)["n"].is_number_integer());
    EXPECT_TRUE((*back->metadata)["f"].is_number_float());
  }
}

TEST(PlaintextPayload, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: accepted; "": refused with the codec's own text
  };
  // Seven elements pass because sender kind, the eighth, may be left out; six fail, although the
  // message speaks of eight. The duplicate case announces four entries but supplies two, so the
  // repeat has to be reported as soon as its key is read.
  const Case cases[] = {
      {"7 elements", H("97 00 92 68 69 c0 90 c0 c0 c0"), nullptr},
      {"6 elements", H("96 00 92 68 69 c0 90 c0 c0"),
       "invalid length 6, expected struct PlaintextPayload with 8 elements"},
      {"map without mentions", H("82 ac") + test::T("content_type") + H("00 a4") + test::T("body") + H("90"),
       "missing field `mentions`"},
      {"sender kind 4", H("98 00 90 c0 90 c0 c0 c0 04"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"sender kind user", H("98 00 90 c0 90 c0 c0 c0 a4 75 73 65 72"),
       "unknown variant `user`, expected one of `Agent`, `User`, `Bot`, `System`"},
      {"body as string", H("97 00 a2 68 69 c0 90 c0 c0 c0"), "invalid type: string \"hi\", expected a sequence"},
      {"content type 256", H("97 cd 01 00 90 c0 90 c0 c0 c0"), "invalid value: integer `256`, expected u8"},
      {"duplicate", H("84 a4") + test::T("body") + H("90 a4") + test::T("body") + H("90"), "duplicate field `body`"},
      // A declared length far beyond the input fails before anything is reserved for it.
      {"huge declared body", H("97 00 dd ff ff ff ff"), ""},
  };
  for (const Case& c : cases) {
    auto result = decode_plaintext_payload(c.bytes);
    // Must come before the dereference of c.error below, since accepted cases hold a null pointer
    // there.
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    if (*c.error != '\0') {
      EXPECT_EQ(result.error().message, c.error) << c.name;
    }
  }
}

TEST(PlaintextPayload, MapFormTakesAnyOrderAndSkipsUnknownKeys) {
  // {"mentions": [], "extra": {"x": [1]}, "body": [0x68], "content_type": 1, "sender_kind": 1}
  const Bytes bytes = H("85 a8") + test::T("mentions") + H("90 a5") + test::T("extra") + H("81 a1 78 91 01 a4") +
                      test::T("body") + H("91 68 ac") + test::T("content_type") + H("01 ab") + test::T("sender_kind") +
                      H("01");
  auto p = decode_plaintext_payload(bytes);
  ASSERT_TRUE(p) << p.error().message;
  // Number 1 selects Markdown for the content type and User for the sender kind, so variants can
  // be given by index as well as by name.
  EXPECT_EQ(p->content_type, ContentType(ContentKind::Markdown));
  EXPECT_EQ(p->body, Bytes{0x68});
  EXPECT_FALSE(p->group_id);
  EXPECT_FALSE(p->reply_to);
  EXPECT_FALSE(p->metadata);
  EXPECT_EQ(p->sender_kind, SenderKind::User);
}

// metadata nested `levels` deep inside the payload's own array.
Bytes nested(std::size_t levels) {
  // Seven elements are announced and six written; the seventh, metadata, is a chain of one-element
  // arrays (91) closed by a nil.
  Bytes out = H("97 00 90 c0 90 c0 c0");
  out.insert(out.end(), levels, 0x91);
  out.push_back(0xc0);
  return out;
}

TEST(PlaintextPayload, NestingStopsAtTheLimit) {
  EXPECT_TRUE(decode_plaintext_payload(nested(1022)));  // 1023 levels with the payload
  // One array more makes 1024 levels with the payload, the first depth refused.
  auto too_deep = decode_plaintext_payload(nested(1023));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().category, DecodeCategory::kDepthLimitExceeded);
}

TEST(PlaintextPayload, NaNMetadataReencodesToTheSameBytes) {
  PlaintextPayload p = hi();
  // NaN is not equal to itself and -0.0 equals 0.0, so comparing values would fail on the first
  // and miss a lost sign on the second. Comparing bytes settles both.
  p.metadata = nlohmann::json::array({std::nan(""), -0.0});
  const Bytes once = encode(p);
  auto back = decode_plaintext_payload(once);
  ASSERT_TRUE(back);
  EXPECT_EQ(encode(*back), once);
}

}  // namespace
}  // namespace tavrel::protocol
