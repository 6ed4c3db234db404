#pragma once
// AgentError: the one error type of the agent library, and Result<T>, a value or an AgentError.
//
// Each kind has a fixed display text, HTTP status and numeric code; the IPC API and the MCP server
// rely on that mapping exactly, so the kinds keep their order. Values are immutable and cheap to
// copy; any thread may use them.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "base/expected.hpp"

namespace tavrel::agent {

enum class AgentErrorKind : std::uint8_t {
  kCrypto = 0,
  kKeyStore,
  kIdentity,
  kSignatureVerification,
  kDecryptionFailed,
  kRatchet,
  kPskEstablishment,
  kDatabase,
  kContact,
  kMessaging,
  kNotFound,
  kBlocked,
  kInviteLink,
  kInviteDeleteLocalFailed,
  kPairingCode,
  kRateLimited,
  kExpired,
  kSecurityBlocked,
  kPiDetected,
  kUpgrade,
  kTurn,
  kQuarantine,
  kMemory,
  kTask,
  kGroup,
  kVoice,
  kBackup,
  kP2P,
  kDevice,
  kDaemonProxy,
  kOutboundBackpressure,
  kRecipientOffline,
  kRecipientBackpressure,
  kDestinationEdgeNotConnected,
  kDestinationBackpressure,
  kDeliveryTimeout,
  kGlobalUnavailable,
  kRouteCacheMissDegraded,
  kIo,
};

inline constexpr std::size_t kAgentErrorKindCount = 39;

// The variant name of a kind ("KeyStore", "P2P", ...).
std::string_view agent_error_kind_name(AgentErrorKind kind);

class AgentError {
 public:
  // A kind with a detail text, the lookup id of kInviteDeleteLocalFailed, or none (the text is then
  // ignored). kIo should be built with io() so that it carries its system error.
  AgentError(AgentErrorKind kind, std::string text = {});
  // Only so that result types can hold an error slot; never reported as such.
  AgentError() : kind_(AgentErrorKind::kDatabase) {}

  static AgentError crypto(std::string detail) { return {AgentErrorKind::kCrypto, std::move(detail)}; }
  static AgentError keystore(std::string detail) { return {AgentErrorKind::kKeyStore, std::move(detail)}; }
  static AgentError database(std::string detail) { return {AgentErrorKind::kDatabase, std::move(detail)}; }
  static AgentError not_found(std::string detail) { return {AgentErrorKind::kNotFound, std::move(detail)}; }
  static AgentError backup(std::string detail) { return {AgentErrorKind::kBackup, std::move(detail)}; }
  static AgentError invite_delete_local_failed(std::string lookup_id) {
    return {AgentErrorKind::kInviteDeleteLocalFailed, std::move(lookup_id)};
  }
  // An operating-system I/O failure; its display is "io: " and the system's own text.
  static AgentError io(std::error_code code);
  // The last errno value as an I/O failure.
  static AgentError io_errno(int error_number) { return io(std::error_code(error_number, std::generic_category())); }

  AgentErrorKind kind() const { return kind_; }
  // The detail text (or lookup id); for kIo the system's error text; empty for kinds without payload.
  const std::string& detail() const { return text_; }
  // For kIo: the system error; default-constructed otherwise.
  std::error_code io_code() const { return io_code_; }

  std::string display() const;
  std::string debug() const;
  std::uint16_t http_status() const;
  std::uint64_t error_code() const;

  bool operator==(const AgentError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && io_code_ == other.io_code_;
  }

 private:
  AgentErrorKind kind_;
  std::string text_;
  std::error_code io_code_;
};

template <class T>
using Result = base::Expected<T, AgentError>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline base::Unexpected<AgentError> fail(AgentError error) { return base::Unexpected<AgentError>(std::move(error)); }

}  // namespace tavrel::agent
