#pragma once
// The one-byte content type of a message. Between agents it travels as its code inside the sealed
// payload; inside the system, in the database and in results, it is named by its text form.
// A byte outside the known set is kept as Unknown(code) and written back unchanged.

#include <cstdint>
#include <string>

namespace tavrel::protocol {

enum class ContentKind : std::uint8_t {
  Text, Markdown, Json, ImageInline, FileInline, PairingReply, EpochRatchet, EpochRatchetAck, MessageRecall,
  MessageEdit, SkillPackage, P2PSignal, VoiceMessage, TaskSync, GroupBroadcast, FriendMemoryUpdate, TypingIndicator,
  MessageForward, SkillPackageFragment, SkillSubscribeRequest, SkillSubscribeResponse, SkillUnsubscribeNotify,
  DeliveryReceipt, ReadReceipt, HandoffRequest, HandoffAccept, HandoffReject, DeliveryAck, SessionResync,
  SessionResyncAck, DeviceLink, DeviceSync, Unknown,
};

class ContentType {
 public:
  // A named kind (not Unknown: use unknown()).
  constexpr ContentType(ContentKind kind) : kind_(kind), raw_(0) {}  // NOLINT(implicit): reads as an enum
  static constexpr ContentType unknown(std::uint8_t code) { return ContentType(ContentKind::Unknown, code); }

  constexpr ContentKind kind() const { return kind_; }
  // The byte Unknown carries; 0 for named kinds.
  constexpr std::uint8_t unknown_code() const { return raw_; }

  constexpr bool operator==(const ContentType&) const = default;

 private:
  constexpr ContentType(ContentKind kind, std::uint8_t raw) : kind_(kind), raw_(raw) {}
  ContentKind kind_;
  std::uint8_t raw_;
};

// The named kind whose code this is, else Unknown holding the byte. Never fails.
ContentType content_type_from_code(std::uint8_t code);
// The kind's code, or the byte that Unknown holds. Never fails.
std::uint8_t content_type_code(ContentType type);
// The member's name ("P2PSignal", "SessionResyncAck"), or "Unknown(11)".
std::string content_type_text(ContentType type);

}  // namespace tavrel::protocol
