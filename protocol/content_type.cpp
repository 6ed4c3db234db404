/*
 * Converts between a message's one-byte code, its ContentKind and its text form. Both directions
 * rest on kNamed: kKindByCode, built from it at compile time, leads from code to kind, and the
 * kind itself indexes kNamed for the way back. A code without an entry becomes Unknown with its
 * byte kept, so going from code to type and back returns the same byte.
 */
#include "protocol/content_type.hpp"

#include <array>
#include <string_view>

namespace tavrel::protocol {

namespace {

struct Named {
  std::uint8_t code;
  std::string_view name;
};

// Indexed by ContentKind, Unknown excluded.
constexpr Named kNamed[] = {
    {0, "Text"},
    {1, "Markdown"},
    {2, "Json"},
    {3, "ImageInline"},
    {4, "FileInline"},
    {5, "PairingReply"},
    {6, "EpochRatchet"},
    {7, "EpochRatchetAck"},
    {8, "MessageRecall"},
    {9, "MessageEdit"},
    {10, "SkillPackage"},
    {20, "P2PSignal"},
    {21, "VoiceMessage"},
    {22, "TaskSync"},
    {23, "GroupBroadcast"},
    {24, "FriendMemoryUpdate"},
    {25, "TypingIndicator"},
    {26, "MessageForward"},
    {27, "SkillPackageFragment"},
    {28, "SkillSubscribeRequest"},
    {29, "SkillSubscribeResponse"},
    {30, "SkillUnsubscribeNotify"},
    {31, "DeliveryReceipt"},
    {32, "ReadReceipt"},
    {33, "HandoffRequest"},
    {34, "HandoffAccept"},
    {35, "HandoffReject"},
    {128, "DeliveryAck"},
    {129, "SessionResync"},
    {130, "SessionResyncAck"},
    {200, "DeviceLink"},
    {201, "DeviceSync"},
};
// Checks only the count. The order must match the enumerators as well, since a kind's numeric
// value is its index here: P2PSignal is 11, and entry 11 holds code 20.
static_assert(std::size(kNamed) == static_cast<std::size_t>(ContentKind::Unknown));

constexpr std::array<std::uint8_t, 256> build_kind_by_code() {
  std::array<std::uint8_t, 256> table{};
  // A zero slot would mean Text, so unlisted codes need the Unknown mark before the named ones are
  // filled in.
  for (auto& slot : table) slot = static_cast<std::uint8_t>(ContentKind::Unknown);
  for (std::size_t i = 0; i < std::size(kNamed); ++i) table[kNamed[i].code] = static_cast<std::uint8_t>(i);
  return table;
}
constexpr auto kKindByCode = build_kind_by_code();

}  // namespace

ContentType content_type_from_code(std::uint8_t code) {
  const auto kind = static_cast<ContentKind>(kKindByCode[code]);
  return kind == ContentKind::Unknown ? ContentType::unknown(code) : ContentType(kind);
}

std::uint8_t content_type_code(ContentType type) {
  // Unknown has to leave first: its value is one past the last entry of kNamed.
  if (type.kind() == ContentKind::Unknown) return type.unknown_code();
  return kNamed[static_cast<std::size_t>(type.kind())].code;
}

std::string content_type_text(ContentType type) {
  if (type.kind() == ContentKind::Unknown) return "Unknown(" + std::to_string(type.unknown_code()) + ")";
  return std::string(kNamed[static_cast<std::size_t>(type.kind())].name);
}

}  // namespace tavrel::protocol
