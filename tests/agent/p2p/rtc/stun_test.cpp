/*
 * Checks the STUN codec against published sample messages, against its own output and against
 * deliberately damaged bytes. Decoding and authentication are separate steps: decode_stun parses
 * and checks FINGERPRINT without a key, then verify_message_integrity takes the raw bytes, the
 * decoded result and the password. Tests that edit a message recompute the trailing checksums with
 * OpenSSL and zlib, so the codec is not judged by its own arithmetic. Shared byte arrays are
 * constant, and the tests edit copies of them.
 */
#include "agent/p2p/rtc/stun.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace stun_test {

using namespace tavrel::agent::p2p::rtc;
using Bytes = std::vector<std::uint8_t>;

// The sample responses of RFC 5769 (STUN test vectors), byte for byte, and the sample request's
// attribute layout (SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME with space padding), whose
// integrity and fingerprint are computed by sealed_sample_request(); all use this password.
const std::string kVectorPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// The digest and checksum bytes at the end are placeholders for their size and position: reseal()
// overwrites them before the message is used.
const Bytes kSampleRequestLayout = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x63, 0x6c, 0x69,
    0x65, 0x6e, 0x74, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

// A view into the string, not a copy, so the string must outlive the use of the span. Passing a
// literal directly inside a call works, since the temporary string lives until the full expression
// ends.
std::span<const std::uint8_t> key_of(const std::string& password) {
  return {reinterpret_cast<const std::uint8_t*>(password.data()), password.size()};
}

// Recomputes MESSAGE-INTEGRITY and FINGERPRINT of a message that ends with the two (as ours do),
// independently of the code under test, after a test has edited the bytes before them.
void reseal(Bytes& message, const std::string& password) {
  const auto set_length = [&message](std::size_t length) {
    message[2] = static_cast<std::uint8_t>(length >> 8);
    message[3] = static_cast<std::uint8_t>(length);
  };
  const std::size_t integrity_at = message.size() - 32;
  // STUN computes the HMAC as if the message ended with MESSAGE-INTEGRITY, so the length field
  // must say that while the HMAC runs. For a message of 108 bytes, integrity_at is 76 and the
  // length is 76 + 24 - 20 = 80; the 20 is the header, which the length field leaves out.
  set_length(integrity_at + 24 - 20);
  unsigned int mac_size = 0;
  HMAC(EVP_sha1(), password.data(), static_cast<int>(password.size()), message.data(), integrity_at,
       message.data() + integrity_at + 4, &mac_size);
  // The full length goes back in before the CRC, which covers the header and the new HMAC.
  // Swapping the two computations would leave a FINGERPRINT over stale bytes. In the example above
  // the length becomes 88 and the CRC runs over the first 100 bytes.
  set_length(message.size() - 20);
  const std::size_t fingerprint_at = message.size() - 8;
  const auto crc = static_cast<std::uint32_t>(::crc32(0L, message.data(), static_cast<uInt>(fingerprint_at))) ^
                   0x5354554eU;
  // Most significant byte first, as STUN puts its numbers in network order: the shifts are 24, 16,
  // 8 and 0.
  for (int i = 0; i < 4; ++i) message[fingerprint_at + 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}

// Built once, on the first call, and then shared by reference. The first call comes from a test,
// after the constants it copies have been initialised.
const Bytes& sealed_sample_request() {
  static const Bytes sealed = [] {
    auto bytes = kSampleRequestLayout;
    reseal(bytes, kVectorPassword);
    return bytes;
  }();
  return sealed;
}

// For address literals that are known to parse; there is no fallback for a text that does not.
Endpoint endpoint_of(std::string_view address, std::uint16_t port) { return parse_ip_address(address, port).value(); }

TEST(RtcStun, PublishedSamplesDecodeAndVerify) {
  const auto& kSampleRequest = sealed_sample_request();
  const auto request = decode_stun(kSampleRequest);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->message.message_class, StunClass::kRequest);
  EXPECT_EQ(request->message.username, "evtj:h6vY");
  EXPECT_EQ(request->message.priority, 0x6e0001ffU);
  EXPECT_EQ(request->message.ice_controlled, 0x932ff9b151263b36ULL);
  EXPECT_FALSE(request->message.has_unknown_required_attribute);  // SOFTWARE (0x8022) passed over

  const auto v4 = decode_stun(kSampleIpv4Response);
  ASSERT_TRUE(v4.has_value()) << v4.error();
  EXPECT_EQ(v4->message.message_class, StunClass::kSuccessResponse);
  // The address travels XORed with the magic cookie, so getting the plain one back shows that the
  // decoder undoes this. For IPv6 the mask also takes in the transaction ID, which the next sample
  // covers.
  EXPECT_EQ(v4->message.xor_mapped_address, endpoint_of("192.0.2.1", 32853));

  const auto v6 = decode_stun(kSampleIpv6Response);
  ASSERT_TRUE(v6.has_value()) << v6.error();
  EXPECT_EQ(v6->message.xor_mapped_address, endpoint_of("2001:db8:1234:5678:11:2233:4455:6677", 32853));

  for (const auto* sample : {&kSampleRequest, &kSampleIpv4Response, &kSampleIpv6Response}) {
    const auto decoded = decode_stun(*sample).value();
    EXPECT_TRUE(decoded.has_fingerprint);
    EXPECT_TRUE(verify_message_integrity(*sample, decoded, key_of(kVectorPassword)));
    // This password differs from the right one only in the case of its last letter, so
    // verification has to depend on the whole key.
    EXPECT_FALSE(verify_message_integrity(*sample, decoded, key_of("VOkJxbRl1RmTxUk/WvJxBT")));
  }
}

// Separates the two protections. FINGERPRINT is a plain checksum that notices a changed byte
// during decoding; MESSAGE-INTEGRITY depends on the password and is checked afterwards.
TEST(RtcStun, OneFlippedByteFailsEachCheck) {
  const auto& kSampleRequest = sealed_sample_request();
  for (const auto* sample : {&kSampleRequest, &kSampleIpv4Response, &kSampleIpv6Response}) {
    // Any covered byte flipped: FINGERPRINT no longer matches.
    for (const std::size_t at : {std::size_t{9}, std::size_t{30}, sample->size() - 12, sample->size() - 1}) {
      auto flipped = *sample;
      flipped[at] ^= 0x01;
      const auto decoded = decode_stun(flipped);
      ASSERT_FALSE(decoded.has_value()) << at;
      EXPECT_EQ(decoded.error(), "FINGERPRINT mismatch");
    }
    // A flipped integrity byte with a FINGERPRINT made to match: MESSAGE-INTEGRITY fails.
    auto forged = *sample;
    // Falls inside the 20 HMAC bytes, which end 8 bytes before the end of the message. The CRC is
    // redone by hand here because reseal() would also replace the damaged HMAC with a correct one.
    forged[forged.size() - 20] ^= 0x80;
    const std::size_t fingerprint_at = forged.size() - 8;
    const auto crc = static_cast<std::uint32_t>(::crc32(0L, forged.data(), static_cast<uInt>(fingerprint_at))) ^
                     0x5354554eU;
    for (int i = 0; i < 4; ++i) forged[fingerprint_at + 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    const auto decoded = decode_stun(forged);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_FALSE(verify_message_integrity(forged, *decoded, key_of(kVectorPassword)));
  }
}

// Round trips a request, both kinds of response and a request in the other ICE role. The structs
// are compared whole, so a field that was lost, invented or swapped in byte order shows up.
TEST(RtcStun, OurMessagesReadBackAndVerify) {
  const std::string password = "abcdefghijklmnopqrstuvwx";
  StunMessage request;
  request.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  request.username = "Ab3d:wXyZ";  // 9 bytes: padded
  request.priority = 1853824767;
  request.ice_controlling = 0xFEDCBA9876543210ULL;
  request.use_candidate = true;
  StunMessage success;
  success.message_class = StunClass::kSuccessResponse;
  success.transaction_id = request.transaction_id;
  success.xor_mapped_address = endpoint_of("127.0.0.1", 50123);
  StunMessage conflict;
  conflict.message_class = StunClass::kErrorResponse;
  conflict.transaction_id = request.transaction_id;
  conflict.error_code = 487;
  conflict.error_reason = "Role Conflict";
  StunMessage controlled = request;
  // Copied from the request, so the controlling value has to be cleared: a message carries one
  // role or the other. The nomination flag goes with it, as nominating is the controlling side's
  // job.
  controlled.ice_controlling.reset();
  controlled.ice_controlled = 7;
  controlled.use_candidate = false;

  for (const auto& message : {request, success, conflict, controlled}) {
    const auto bytes = encode_stun(message, key_of(password));
    EXPECT_TRUE(looks_like_stun(bytes));
    const auto decoded = decode_stun(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->message, message);
    EXPECT_TRUE(verify_message_integrity(bytes, *decoded, key_of(password)));
  }
  // Without a key: FINGERPRINT only, and nothing verifies.
  const auto bare = encode_stun(request, {});
  const auto decoded = decode_stun(bare).value();
  EXPECT_FALSE(decoded.integrity_offset.has_value());
  EXPECT_FALSE(verify_message_integrity(bare, decoded, key_of(password)));
}

// Types from 0x8000 up may be ignored by a receiver that does not know them, and lower ones may
// not. Both kinds decode here; the lower one only raises a flag and leaves the reaction to the
// caller.
TEST(RtcStun, UnknownAttributesAboveTheOptionalLineArePassedOver) {
  const std::string password = "abcdefghijklmnopqrstuvwx";
  StunMessage request;
  request.transaction_id = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  request.username = "Ab3d:wXyZ";
  request.priority = 1;
  request.ice_controlled = 2;
  for (const std::uint16_t type : {std::uint16_t{0xC057}, std::uint16_t{0x0057}}) {
    auto bytes = encode_stun(request, key_of(password));
    // A network-cost style attribute right after the header, then integrity and fingerprint
    // computed again over the longer message.
    const Bytes extra = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 4, 0, 1, 0, 10};
    // Offset 20 is directly behind the header. The insert is 8 bytes, a 4-byte attribute header
    // and a 4-byte value, so what follows stays aligned to 4.
    bytes.insert(bytes.begin() + 20, extra.begin(), extra.end());
    reseal(bytes, password);
    const auto decoded = decode_stun(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_TRUE(verify_message_integrity(bytes, *decoded, key_of(password)));
    EXPECT_EQ(decoded->message.username, request.username);
    EXPECT_EQ(decoded->message.ice_controlled, request.ice_controlled);
    EXPECT_EQ(decoded->message.has_unknown_required_attribute, type < 0x8000) << type;
  }
}

TEST(RtcStun, MalformedMessagesAreRefused) {
  StunMessage request;
  request.username = "Ab3d:wXyZ";
  const auto base = encode_stun(request, key_of("abcdefghijklmnopqrstuvwx"));
  // Works on a fresh copy of the valid message, so the cases cannot influence one another.
  const auto edit = [&base](auto change) {
    auto bytes = base;
    change(bytes);
    return bytes;
  };
  const auto set_length = [](Bytes& bytes, std::size_t length) {
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // Each edit should trip one particular check. The length case claims 4 bytes more than the
  // datagram holds and so stays a multiple of 4. Byte 22 is the high byte of the first attribute's
  // length, so setting it claims at least 256 bytes. The PRIORITY case has a 2-byte value with
  // padding and is resealed, otherwise the checksum could be blamed instead.
  const Case cases[] = {
      {"empty", {}, "not a STUN message"},
      {"top bits set", edit([](Bytes& b) { b[0] |= 0x40; }), "not a STUN message"},
      {"cookie", edit([](Bytes& b) { b[5] ^= 1; }), "not a STUN message"},
      {"length beyond datagram", edit([&](Bytes& b) { set_length(b, b.size() - 16); }), "not a STUN message"},
      {"attribute runs past the end", edit([](Bytes& b) { b[22] = 0x01; }), "truncated STUN attribute"},
      {"attribute after FINGERPRINT",
       edit([&](Bytes& b) {
         // An empty attribute, with the header length raised to include it, so its position is all
         // that is wrong with the layout. The checksum is left stale, so the expected error also
         // shows that position is reported ahead of a mismatch.
         b.insert(b.end(), {0x80, 0x22, 0, 0});
         set_length(b, b.size() - 20);
       }),
       "STUN attribute after FINGERPRINT"},
      {"short PRIORITY",
       edit([&](Bytes& b) {
         const Bytes priority = {0x00, 0x24, 0, 2, 0, 1, 0, 0};
         b.insert(b.begin() + 20, priority.begin(), priority.end());
         reseal(b, "abcdefghijklmnopqrstuvwx");
       }),
       "malformed STUN attribute"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_stun(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

}  // namespace stun_test
