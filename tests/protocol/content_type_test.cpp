/*
 * Checks the mapping between one-byte content type codes, their kinds and their texts. A
 * hand-written table is the reference: the first test runs all 256 codes through
 * content_type_from_code and back, and looks each one up in the table to decide whether a name or
 * the Unknown form is due. The second test pins single values at the edges of the named ranges. A
 * new named code needs a table entry and a higher count in the first test.
 */
#include <gtest/gtest.h>

#include "protocol/content_type.hpp"

namespace tavrel::protocol {
namespace {

struct Named {
  int code;
  const char* text;
};

// The named codes, written out by hand.
const Named kNamedCodes[] = {
    {0, "Text"}, {1, "Markdown"}, {2, "Json"}, {3, "ImageInline"}, {4, "FileInline"}, {5, "PairingReply"},
    {6, "EpochRatchet"}, {7, "EpochRatchetAck"}, {8, "MessageRecall"}, {9, "MessageEdit"}, {10, "SkillPackage"},
    {20, "P2PSignal"}, {21, "VoiceMessage"}, {22, "TaskSync"}, {23, "GroupBroadcast"}, {24, "FriendMemoryUpdate"},
    {25, "TypingIndicator"}, {26, "MessageForward"}, {27, "SkillPackageFragment"}, {28, "SkillSubscribeRequest"},
    {29, "SkillSubscribeResponse"}, {30, "SkillUnsubscribeNotify"}, {31, "DeliveryReceipt"}, {32, "ReadReceipt"},
    {33, "HandoffRequest"}, {34, "HandoffAccept"}, {35, "HandoffReject"}, {128, "DeliveryAck"},
    {129, "SessionResync"}, {130, "SessionResyncAck"}, {200, "DeviceLink"}, {201, "DeviceSync"},
};

TEST(ContentType, EveryCodeRoundTripsWithItsText) {
  int named = 0;
  for (int code = 0; code < 256; ++code) {
    const auto type = content_type_from_code(static_cast<std::uint8_t>(code));
    EXPECT_EQ(content_type_code(type), code);
    // Null after the search means that the code has no name.
    const Named* entry = nullptr;
    for (const auto& n : kNamedCodes) {
      if (n.code == code) entry = &n;
    }
    if (entry) {
      ++named;
      EXPECT_NE(type.kind(), ContentKind::Unknown) << code;
      EXPECT_EQ(content_type_text(type), entry->text);
    } else {
      EXPECT_EQ(type.kind(), ContentKind::Unknown) << code;
      // An unknown code must keep its number, or writing the value out again would change it.
      EXPECT_EQ(type.unknown_code(), code);
      EXPECT_EQ(content_type_text(type), "Unknown(" + std::to_string(code) + ")");
    }
  }
  // 11 codes from 0 to 10, 16 from 20 to 35, three from 128 and two from 200. The count also
  // exposes a table entry that repeats a code or lies outside a byte, since neither would be
  // counted.
  EXPECT_EQ(named, 32);
}

TEST(ContentType, NamedMembersAndTextForms) {
  EXPECT_EQ(content_type_code(ContentKind::P2PSignal), 20);
  EXPECT_EQ(content_type_text(ContentKind::P2PSignal), "P2PSignal");
  EXPECT_EQ(content_type_text(ContentKind::SessionResyncAck), "SessionResyncAck");
  // 11 is the first code after a named range and 255 the highest a byte can hold.
  EXPECT_EQ(content_type_text(content_type_from_code(11)), "Unknown(11)");
  EXPECT_EQ(content_type_text(content_type_from_code(255)), "Unknown(255)");
  EXPECT_EQ(content_type_from_code(128), ContentType(ContentKind::DeliveryAck));
  EXPECT_EQ(content_type_from_code(201), ContentType(ContentKind::DeviceSync));
  EXPECT_EQ(content_type_from_code(77), ContentType::unknown(77));
}

}  // namespace
}  // namespace tavrel::protocol
