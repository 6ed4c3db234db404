// Writing matches bytes derived by hand from the wire rules, never bytes made by our own writer.

#include <gtest/gtest.h>

#include <algorithm>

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
using test::T;

// golden_cases() fills these rows and GoldenWrite checks each one in both directions. The name
// becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
struct GoldenCase {
  std::string name;
  Frame frame;
  Bytes expected;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of GoldenCase.
// Failures then show the case name in place of a dump of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// The fill values stay below 128, so each byte takes one byte on the wire, and they differ per
// field so that swapped fields show up in the hex. Any change here must be repeated in
// small_envelope_body(), and it can shift the totals in EnvelopeSizeFollowsByteValues.
Envelope small_envelope() {
  Envelope e;
  e.protocol_version = 3;
  e.message_id.fill(0x01);
  e.sender_mailbox_id.fill(0x02);
  e.recipient_mailbox_id.fill(0x03);
  e.created_at = 1'700'000'000;
  e.ttl_ms = 86'400'000;
  e.nonce.fill(0x04);
  e.signature.fill(0x05);
  e.epoch = 2;
  e.message_index = 7;
  return e;
}

// The envelope above, element by element, before its optional tail.
Bytes small_envelope_body() {
  // Fourteen elements without their array header: callers prepend 9e, or 9f when a sender intro
  // follows. Byte fields are arrays of integers, so dc 00 10 announces 16 elements and dc 00 20
  // announces 32. ce 65 53 f1 00 is 1,700,000,000, 90 is the empty ciphertext, and c0 c0 are the
  // absent idempotency key and device id ahead of epoch 2 and message index 7.
  return Cat(H("03 dc 00 10"), Rep(0x01, 16), H("dc 00 20"), Rep(0x02, 32), H("dc 00 20"), Rep(0x03, 32),
             H("ce 65 53 f1 00 ce 05 26 5c 00"), S("XChaCha20Poly1305"), H("dc 00 18"), Rep(0x04, 24), H("90"),
             H("dc 00 40"), Rep(0x05, 64), H("c0 c0 02 07"));
}

// A byte above 127 does not fit MessagePack's one-byte integer, so 0xff becomes cc ff and the key
// takes 3 + 64 = 67 bytes.
Bytes all_ff_key_array() {
  Bytes out = H("dc 00 20");
  for (int i = 0; i < 32; ++i) out = out + H("cc ff");
  return out;
}

std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  cases.push_back({"Ping", Frame::ping({1'700'000'000}), H("81 a4 50 69 6e 67 91 ce 65 53 f1 00")});
  {
    PairingFrame lookup;
    lookup.pairing_code = "ABCDEFGHJ";
    // A pairing frame keeps its nine slots even when just the code is set: 99, the code, then
    // eight nils.
    cases.push_back({"PairingLookupNineCharCode", Frame::pairing_lookup(lookup),
                     Cat(H("81"), S("PairingLookup"), H("99"), S("ABCDEFGHJ"), Rep(0xc0, 8))});
  }
  {
    PongFrame pong;
    pong.timestamp = 5;
    pong.cluster_degraded = false;
    cases.push_back({"PongClusterFlagNoCredentials", Frame::pong(pong), Cat(H("81"), S("Pong"), H("93 05 c0 c2"))});
    // Without the cluster flag the array shrinks from three elements to two, yet the absent
    // credentials keep their nil slot.
    pong.cluster_degraded.reset();
    cases.push_back({"PongAnswer", Frame::pong(pong), Cat(H("81"), S("Pong"), H("92 05 c0"))});
  }
  {
    AuthFrame auth;
    auth.mailbox_id.fill(0xff);
    auth.auth_token = "tok";
    auth.supported_protocol_versions = {2, 3};
    cases.push_back({"AuthTokenFormAllFfKey", Frame::auth(auth),
                     Cat(H("81"), S("Auth"), H("96"), all_ff_key_array(), H("c0 c0 c0"), S("tok"), H("92 02 03"))});
    // The same object goes on to the signed form, so the token has to be cleared or its slot would
    // not hold the expected nil.
    auth.mailbox_id.fill(0x01);
    auth.auth_token.reset();
    auth.pubkey.emplace().fill(0x02);
    auth.signature.emplace().fill(0x03);
    auth.timestamp = 1;
    cases.push_back({"AuthSignedForm", Frame::auth(auth),
                     Cat(H("81"), S("Auth"), H("96 dc 00 20"), Rep(0x01, 32), H("dc 00 20"), Rep(0x02, 32),
                         H("dc 00 40"), Rep(0x03, 64), H("01 c0 92 02 03"))});
  }
  {
    AuthResultFrame result;
    result.status = AuthStatus::Failed;
    result.negotiated_protocol_version = 3;
    cases.push_back({"AuthResultSix", Frame::auth_result(result),
                     Cat(H("81"), S("AuthResult"), H("96"), S("Failed"), H("c0 03 c0 c0 c0"))});
    result.status = AuthStatus::Ok;
    // The rotated token adds the seventh element. Without it the count stays at six, even though
    // the last three slots above are nil.
    result.rotated_auth_token = "r";
    result.turn_credentials = TurnCredentials{"u", "c", 300, {}};
    result.upgrade_info = UpgradeInfo{"1", "0", "u", std::nullopt};
    cases.push_back({"AuthResultSevenWithNested", Frame::auth_result(result),
                     Cat(H("81"), S("AuthResult"), H("97"), S("Ok"), H("c0 03 94"), S("u"), S("c"), H("cd 01 2c 90 94"),
                         S("1"), S("0"), S("u"), H("c0 c0"), S("r"))});
  }
  {
    ErrorFrame error;
    error.code = 1001;
    error.message = "m";
    const Bytes head = Cat(H("81"), S("Error"));
    cases.push_back({"ErrorNeither", Frame::error(error), Cat(head, H("94 cd 03 e9"), S("m"), H("c0 c0"))});
    error.scope = RateLimitScope::FrameMailbox;
    cases.push_back(
        {"ErrorScopeOnly", Frame::error(error), Cat(head, H("95 cd 03 e9"), S("m"), H("c0 c0"), S("frame_mailbox"))});
    error.scope.reset();
    // Slots are positional, so a delay without a scope puts a nil in the scope slot. The count is
    // four with neither, five with the scope alone and six once the delay is set.
    error.retry_after_ms = 7;
    cases.push_back({"ErrorRetryOnly", Frame::error(error), Cat(head, H("96 cd 03 e9"), S("m"), H("c0 c0 c0 07"))});
    error.scope = RateLimitScope::SendPair;
    error.server_timestamp = 9;
    cases.push_back(
        {"ErrorBoth", Frame::error(error), Cat(head, H("96 cd 03 e9"), S("m"), H("c0 09"), S("send_pair"), H("07"))});
  }
  {
    ReceiptFrame receipt;
    receipt.timestamp = 5;
    cases.push_back({"ReceiptEmptyList", Frame::receipt(receipt), Cat(H("81"), S("Receipt"), H("93"), S("Delivered"), H("90 05"))});
  }
  {
    PairingFrame reg;
    reg.pairing_code = "c";
    reg.device_list = std::vector<PairingDeviceInfo>{{"d", PublicKey{}, std::nullopt, true}};
    cases.push_back({"PairingDeviceInfo", Frame::pairing_register(reg),
                     Cat(H("81"), S("PairingRegister"), H("99"), S("c"), Rep(0xc0, 7), H("91 94"), S("d"), H("dc 00 20"),
                         Rep(0x00, 32), H("c0 c3"))});
  }
  cases.push_back({"UnknownPayloadAsArray", Frame::unknown({7, {0x61, 0x62, 0x63}}),
                   Cat(H("81"), S("Unknown"), H("92 07 93 61 62 63"))});
  cases.push_back({"SendFourteenElements", Frame::send(small_envelope()),
                   Cat(H("81"), S("Send"), H("9e"), small_envelope_body())});
  {
    Envelope e = small_envelope();
    e.sender_intro = SenderIntro{};
    // 0x7f and 0x80 sit on either side of the one-byte integer limit: after its header the first
    // key takes 32 bytes, the second 64.
    e.sender_intro->ed25519_pubkey.fill(0x7f);
    e.sender_intro->x25519_pub.fill(0x80);
    Bytes x = H("dc 00 20");
    for (int i = 0; i < 32; ++i) x = x + H("cc 80");
    cases.push_back({"DeliverFifteenElements", Frame::deliver(e),
                     Cat(H("81"), S("Deliver"), H("9f"), small_envelope_body(), H("92 dc 00 20"), Rep(0x7f, 32), x)});
  }
  return cases;
}

class GoldenWrite : public ::testing::TestWithParam<GoldenCase> {};

// The reader gets the hand-derived bytes, not the writer's output, so a mistake shared by writer
// and reader cannot cancel itself out.
TEST_P(GoldenWrite, EncodesToHandDerivedBytesAndBack) {
  const auto& c = GetParam();
  auto bytes = encode_frame(c.frame);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(test::Hex(*bytes), test::Hex(c.expected));
  auto back = decode_frame(c.expected);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c.frame);
}

// These run under the suite name Golden/GoldenWrite, while the plain tests below run under
// GoldenWrite, so a filter has to cover both.
INSTANTIATE_TEST_SUITE_P(Golden, GoldenWrite, ::testing::ValuesIn(golden_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(GoldenWrite, PairingLookupIs34Bytes) {
  PairingFrame lookup;
  lookup.pairing_code = "7K3MQ9XZP";
  auto bytes = encode_frame(Frame::pairing_lookup(lookup));
  ASSERT_TRUE(bytes);
  // 1 for the map header, 14 for the frame name, 1 for the array header, 10 for the code and 8
  // nils make 34.
  EXPECT_EQ(bytes->size(), 34u);
  EXPECT_TRUE(std::all_of(bytes->end() - 8, bytes->end(), [](std::uint8_t b) { return b == 0xc0; }));
}

TEST(GoldenWrite, StandaloneEnvelopeIsTheSendPayload) {
  auto env = encode_envelope(small_envelope());
  ASSERT_TRUE(env);
  EXPECT_EQ(test::Hex(*env), test::Hex(H("9e") + small_envelope_body()));
}

// Size rule: 220 + n with every byte below 128, 388 + 2n with every byte 128 or more.
TEST(GoldenWrite, EnvelopeSizeFollowsByteValues) {
  // With an empty ciphertext the envelope takes 218 bytes. From 16 elements on, the array header
  // grows from one byte to three, which gives 220 + n; 65,535 is the last count that header can
  // hold.
  for (std::size_t n : {16u, 17u, 127u, 128u, 1000u, 65'535u}) {
    Envelope low = small_envelope();
    low.ciphertext.assign(n, 0x41);
    auto a = encode_envelope(low);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->size(), 220 + n) << n;

    Envelope high = small_envelope();
    // These five fields hold 16 + 32 + 32 + 24 + 64 = 168 bytes, and each now costs one byte more:
    // 220 + 168 = 388.
    high.message_id.fill(0x81);
    high.sender_mailbox_id.fill(0x82);
    high.recipient_mailbox_id.fill(0x83);
    high.nonce.fill(0x84);
    high.signature.fill(0x85);
    high.ciphertext.assign(n, 0xf0);
    auto b = encode_envelope(high);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 388 + 2 * n) << n;
  }
}

TEST(GoldenWrite, AuthStatementLayout) {
  MailboxId mailbox;
  // Distinct bytes 1 to 32 expose a reversed or shifted id, which a uniform fill would hide.
  for (std::size_t i = 0; i < 32; ++i) mailbox[i] = static_cast<std::uint8_t>(i + 1);
  auto statement = auth_statement(mailbox, 1);
  Bytes expected = Cat(H("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20"),
                       H("00 00 00 00 00 00 00 01"), T("tavrel-auth-v1"));
  EXPECT_EQ(test::Hex(Bytes(statement.begin(), statement.end())), test::Hex(expected));
  // 32 bytes of mailbox id, 8 of big-endian timestamp and 14 of raw tag text with no length
  // header.
  EXPECT_EQ(statement.size(), 54u);
}

TEST(GoldenWrite, SignedAuthFrameSignsTheStatement) {
  MailboxId mailbox;
  mailbox.fill(0x09);
  PublicKey key;
  key.fill(0x0a);
  Bytes seen;
  auto frame = make_signed_auth_frame(mailbox, key, 1'700'000'000, [&](std::span<const std::uint8_t> statement) {
    // Copied inside the callback because a span does not own the bytes it points to.
    seen.assign(statement.begin(), statement.end());
    Signature s;
    s.fill(0x0b);
    return s;
  });
  EXPECT_EQ(test::Hex(seen), test::Hex(Cat(Rep(0x09, 32), H("00 00 00 00 65 53 f1 00"), T("tavrel-auth-v1"))));
  EXPECT_EQ(frame.timestamp, 1'700'000'000u);
  EXPECT_EQ(frame.pubkey, key);
  EXPECT_EQ(frame.signature->at(63), 0x0b);
  EXPECT_FALSE(frame.auth_token);
  EXPECT_EQ(frame.supported_protocol_versions, (std::vector<std::uint8_t>{2, 3}));
}

}  // namespace
}  // namespace tavrel::protocol
