/*
 * Turns an error kind plus one optional text into a display sentence, a debug form, an HTTP status
 * and a numeric code. All four come from one constant table indexed by the kind, whose payload
 * column decides whether a text is stored and how it is printed. The constructor applies that
 * column when the error is made, and display and debug read it again later, so they agree on which
 * kinds carry text.
 */
#include "agent/core/error.hpp"

#include <array>

#include <fmt/format.h>

#include "agent/core/debug_text.hpp"

namespace tavrel::agent {
namespace {

// Selects the debug shape: a bare name, Name("text"), Name { lookup_id: "text" }, or one of the
// two I/O forms. Only kNone discards the text.
enum class Payload : std::uint8_t { kNone, kDetail, kLookupId, kIo };

struct KindInfo {
  std::string_view name;
  Payload payload;
  // For kDetail kinds: prefix and suffix around the detail; for kNone: the whole sentence.
  std::string_view before;
  std::string_view after;
  std::uint16_t status;
  // Not unique: 1001 serves both Crypto and KeyStore, with statuses 401 and 500, so the code alone
  // does not identify the kind.
  std::uint64_t code;
};

// Rows stand in the order of AgentErrorKind, since the enum value is the index. Swapped rows would
// exchange texts and codes without a compile error; a missing row would shift those after it and
// leave the last entry with empty texts and status 0. One row too many does not compile.
constexpr std::array<KindInfo, kAgentErrorKindCount> kKinds{{
    {"Crypto", Payload::kDetail, "crypto: ", "", 401, 1001},
    {"KeyStore", Payload::kDetail, "keystore: ", "", 500, 1001},
    {"Identity", Payload::kDetail, "identity: ", "", 400, 1004},
    {"SignatureVerification", Payload::kNone, "signature verification failed", "", 401, 1001},
    {"DecryptionFailed", Payload::kNone, "decryption failed", "", 400, 1001},
    {"Ratchet", Payload::kDetail, "ratchet: ", "", 500, 1001},
    {"PskEstablishment", Payload::kDetail, "psk: ", "", 500, 1001},
    {"Database", Payload::kDetail, "database: ", "", 500, 5001},
    {"Contact", Payload::kDetail, "contact: ", "", 400, 2001},
    {"Messaging", Payload::kDetail, "messaging: ", "", 400, 2001},
    {"NotFound", Payload::kDetail, "not found: ", "", 404, 2002},
    {"Blocked", Payload::kNone, "blocked", "", 403, 4001},
    {"InviteLink", Payload::kDetail, "invite link: ", "", 400, 3001},
    {"InviteDeleteLocalFailed", Payload::kLookupId, "invite delete local failed: lookup=", "", 503, 3003},
    {"PairingCode", Payload::kDetail, "pairing code: ", "", 400, 3002},
    {"RateLimited", Payload::kDetail, "rate limited: ", "", 429, 4003},
    {"Expired", Payload::kNone, "expired", "", 410, 3001},
    {"SecurityBlocked", Payload::kDetail, "security: message blocked by pipeline (", ")", 403, 4002},
    {"PiDetected", Payload::kDetail, "security: prompt injection detected (", ")", 403, 4002},
    {"Upgrade", Payload::kDetail, "upgrade: ", "", 500, 5002},
    {"Turn", Payload::kDetail, "turn: ", "", 500, 5003},
    {"Quarantine", Payload::kDetail, "quarantine: ", "", 400, 4004},
    {"Memory", Payload::kDetail, "memory: ", "", 500, 5007},
    {"Task", Payload::kDetail, "task: ", "", 500, 5006},
    {"Group", Payload::kDetail, "group: ", "", 400, 5008},
    {"Voice", Payload::kDetail, "voice: ", "", 500, 5009},
    {"Backup", Payload::kDetail, "backup: ", "", 500, 5004},
    {"P2P", Payload::kDetail, "p2p: ", "", 500, 5005},
    {"Device", Payload::kDetail, "device: ", "", 400, 5010},
    {"DaemonProxy", Payload::kDetail, "daemon proxy: ", "", 502, 5020},
    {"OutboundBackpressure", Payload::kNone, "outbound queue is full; the message will retry shortly", "", 429, 4100},
    {"RecipientOffline", Payload::kNone,
     "the recipient is offline; your message will deliver when they reconnect", "", 503, 4101},
    {"RecipientBackpressure", Payload::kNone,
     "the recipient is online but overloaded; your message will retry shortly", "", 429, 4102},
    {"DestinationEdgeNotConnected", Payload::kNone,
     "we can't reach the recipient right now; trying alternate routes", "", 503, 4103},
    {"DestinationBackpressure", Payload::kNone, "the recipient's region is busy; your message will retry shortly",
     "", 429, 4104},
    {"DeliveryTimeout", Payload::kNone,
     "we sent your message but haven't gotten confirmation yet \u2014 it may still arrive", "", 504, 4105},
    {"GlobalUnavailable", Payload::kNone,
     "cross-region delivery is temporarily unavailable; same-region messages still work", "", 503, 4106},
    {"RouteCacheMissDegraded", Payload::kNone,
     "we're still warming up the route to the recipient \u2014 please retry in a moment", "", 503, 4107},
    {"Io", Payload::kIo, "io: ", "", 500, 5001},
}};

// No bounds check: the kind must be one of the enumerators, 0 to 38.
const KindInfo& info(AgentErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view agent_error_kind_name(AgentErrorKind kind) { return info(kind).name; }

AgentError::AgentError(AgentErrorKind kind, std::string text) : kind_(kind) {
  // Dropping the text here keeps detail() empty for such kinds and makes two errors of the same
  // kind compare equal whatever text was passed.
  if (info(kind).payload != Payload::kNone) text_ = std::move(text);
}

AgentError AgentError::io(std::error_code code) {
  AgentError error(AgentErrorKind::kIo, code.message());
  // The constructor takes no code, so it is added afterwards; equality compares it as well as the
  // message.
  error.io_code_ = code;
  return error;
}

std::string AgentError::display() const {
  const KindInfo& k = info(kind_);
  if (k.payload == Payload::kNone) return std::string(k.before);
  // The suffix closes what the prefix opened: kSecurityBlocked with "spam" gives "security:
  // message blocked by pipeline (spam)".
  return fmt::format("{}{}{}", k.before, text_, k.after);
}

std::string AgentError::debug() const {
  const KindInfo& k = info(kind_);
  switch (k.payload) {
    case Payload::kNone:
      return std::string(k.name);
    case Payload::kDetail:
      return fmt::format("{}({})", k.name, debug_quoted(text_));
    case Payload::kLookupId:
      return DebugStruct(k.name).field("lookup_id", debug_quoted(text_)).finish();
    case Payload::kIo:
      // A std::error_code is false when its value is 0, so a kIo error built without io(), or from
      // code 0, takes the Custom form below.
      if (io_code_) {
        return fmt::format("{}(Os {{ code: {}, message: {} }})", k.name, io_code_.value(), debug_quoted(text_));
      }
      return fmt::format("{}(Custom {{ message: {} }})", k.name, debug_quoted(text_));
  }
  // Reached only if the payload is none of the enumerators, as the switch has no default.
  return std::string(k.name);
}

std::uint16_t AgentError::http_status() const { return info(kind_).status; }
std::uint64_t AgentError::error_code() const { return info(kind_).code; }

}  // namespace tavrel::agent
