#pragma once
// Payloads of the authentication and keep-alive frames (Auth, AuthResult, Ping, Pong) and the
// 54-byte statement that the signed form of Auth signs. Plain values; the frame codec writes and
// reads them. The write_/read_ functions apply the compact-form rules inside a frame.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/compact_reader.hpp"
#include "protocol/compact_writer.hpp"
#include "protocol/ids.hpp"

namespace tavrel::protocol {

enum class AuthStatus : std::uint8_t { Ok = 0, Failed = 1 };
std::string_view auth_status_name(AuthStatus status);  // "Ok", "Failed": wire and debug text

struct TurnCredentials {
  std::string username;
  std::string credential;
  std::uint32_t ttl_seconds = 0;  // lifetime from issue
  std::vector<std::string> uris;  // may be empty
  bool operator==(const TurnCredentials&) const = default;
};

struct UpgradeInfo {
  std::string latest_version;
  std::string minimum_version;
  std::string download_url;
  std::optional<std::string> release_notes_url;
  bool operator==(const UpgradeInfo&) const = default;
};

// Signed form: pubkey, signature and timestamp set, auth_token absent. Token form: the reverse.
struct AuthFrame {
  MailboxId mailbox_id{};
  std::optional<PublicKey> pubkey;
  std::optional<Signature> signature;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> auth_token;
  std::vector<std::uint8_t> supported_protocol_versions;  // the agent sends {2, 3}
  bool operator==(const AuthFrame&) const = default;
};

struct AuthResultFrame {
  AuthStatus status = AuthStatus::Ok;
  std::optional<std::string> auth_token;
  std::uint8_t negotiated_protocol_version = 0;
  std::optional<TurnCredentials> turn_credentials;
  std::optional<UpgradeInfo> upgrade_info;
  std::optional<std::string> edge_node_id;
  std::optional<std::string> rotated_auth_token;  // left out of the array when absent
  bool operator==(const AuthResultFrame&) const = default;
};

struct PingFrame {
  std::uint64_t timestamp = 0;
  bool operator==(const PingFrame&) const = default;
};

struct PongFrame {
  std::uint64_t timestamp = 0;
  std::optional<TurnCredentials> turn_credentials;
  std::optional<bool> cluster_degraded;  // left out of the array when absent
  bool operator==(const PongFrame&) const = default;
};

inline constexpr std::string_view kAuthDomainLabel = "tavrel-auth-v1";
inline constexpr std::size_t kAuthStatementSize = 54;

// mailbox id (32) || timestamp as u64 big-endian (8) || "tavrel-auth-v1" (14).
std::array<std::uint8_t, kAuthStatementSize> auth_statement(const MailboxId& mailbox_id, std::uint64_t timestamp);

// Signs with the caller's key holder: this layer never sees the signing seed.
using StatementSigner = std::function<Signature(std::span<const std::uint8_t> statement)>;

// The signed form: the statement for `timestamp` signed by `sign`, supported versions {2, 3}.
AuthFrame make_signed_auth_frame(const MailboxId& mailbox_id, const PublicKey& pubkey, std::uint64_t timestamp,
                                 const StatementSigner& sign);

void write_auth_frame(CompactWriter& w, const AuthFrame& f);
void write_auth_result_frame(CompactWriter& w, const AuthResultFrame& f);
void write_ping_frame(CompactWriter& w, const PingFrame& f);
void write_pong_frame(CompactWriter& w, const PongFrame& f);
void write_turn_credentials(CompactWriter& w, const TurnCredentials& t);
void write_upgrade_info(CompactWriter& w, const UpgradeInfo& u);

bool read_auth_frame(CompactReader& r, const Value& head, AuthFrame& out);
bool read_auth_result_frame(CompactReader& r, const Value& head, AuthResultFrame& out);
bool read_ping_frame(CompactReader& r, const Value& head, PingFrame& out);
bool read_pong_frame(CompactReader& r, const Value& head, PongFrame& out);
bool read_turn_credentials(CompactReader& r, const Value& head, TurnCredentials& out);
bool read_upgrade_info(CompactReader& r, const Value& head, UpgradeInfo& out);

}  // namespace tavrel::protocol
