#pragma once
// The per-process session state of the tools: hand-offs offered by peers, delivery and read
// receipts, capabilities observed in peers, and the verification codes that prove an installation
// or uninstallation to the user. Nothing here reaches the disk: a restart forgets it all, and an
// entry is visible only in the process that made it (a code made in the mcp-server process is
// unknown to the daemon, and the reverse).
//
// Nothing in this build adds hand-offs, receipts or capabilities; their readers answer as for an
// empty map until a writer exists.
//
// Every operation is safe from any thread; reads return copies.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/sharded_map.hpp"
#include "base/time.hpp"

namespace tavrel::agent::mcp {

enum class HandoffState { Pending, Accepted, Rejected };

struct Handoff {
  std::string handoff_id;
  std::string from_agent;
  std::string to_agent;
  std::optional<std::string> reason;  // set by a rejection
  nlohmann::ordered_json payload;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t updated_at = 0;  // Unix seconds
  HandoffState state = HandoffState::Pending;
};

struct ReceiptState {
  std::optional<std::int64_t> delivered_at;  // the peer's agent runtime received the envelope
  std::optional<std::int64_t> read_at;       // the peer's assistant read the message
  bool operator==(const ReceiptState&) const = default;
};

// What a contact's traffic has shown it can do; the defaults stand for a contact never observed.
struct ObservedCapabilities {
  bool push_supported = false;
  std::uint32_t fs_ratchet_version = 1;
  std::uint32_t multi_device_count = 1;
  bool receipt_supported = false;
  std::uint64_t updated_at = 0;  // Unix seconds
  bool operator==(const ObservedCapabilities&) const = default;
};

// What a successful verification releases, exactly as the creating tool supplied it.
struct InstallRequest {
  std::string mode;
  std::optional<std::string> openclaw_user;
  std::optional<std::string> openclaw_profile;
  bool operator==(const InstallRequest&) const = default;
};

struct PendingVerification {
  std::string install_id;  // 32 lower-case hex digits
  std::string code;        // "TR-" and 6 characters of the Crockford Base32 alphabet
  std::optional<InstallRequest> request;
  base::SystemTime created_at;
  std::uint64_t expires_at = 0;  // Unix seconds; valid up to and including this second
};

// A successful verification: the stored request, itself possibly absent.
struct VerifiedInstall {
  std::optional<InstallRequest> request;
};

// Seconds a verification code stays valid.
inline constexpr std::uint64_t kVerificationTtlSeconds = 300;

class SessionState {
 public:
  explicit SessionState(base::Clock& clock) : clock_(clock) {}
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // Pending → Accepted. Errors: "handoff_id not found", "handoff is not pending — cannot accept";
  // a refused change leaves the entry as it was.
  base::Expected<Handoff, std::string> accept_handoff(std::string_view handoff_id);
  // Pending → Rejected with `reason`. Errors as accept_handoff, "… cannot reject".
  base::Expected<Handoff, std::string> reject_handoff(std::string_view handoff_id, std::string_view reason);

  std::optional<ReceiptState> get_receipt(std::string_view contact_id, std::string_view message_id) const;
  // (message id, receipt) of every receipt of the contact, in no meaningful order.
  std::vector<std::pair<std::string, ReceiptState>> list_contact_receipts(std::string_view contact_id) const;
  // The stored capabilities, else the defaults.
  ObservedCapabilities observed_capabilities(std::string_view contact_id) const;

  // A fresh id and code, valid for kVerificationTtlSeconds from now; the caller shows them.
  PendingVerification create_pending_verification(std::optional<InstallRequest> request);
  // Consumes the entry of `install_id` whatever the outcome, so a wrong guess cannot be followed by
  // another. None on any failure, without saying which check failed. `code` is compared exactly.
  std::optional<VerifiedInstall> verify_pending_code(std::string_view install_id, std::string_view code);
  // Removes the expired verifications.
  void prune_pending_verifications();

 private:
  friend struct SessionStateTestPeer;  // tests stand in for the writers this build lacks

  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& key) const {
      const std::size_t first = std::hash<std::string>{}(key.first);
      return first ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
  };

  base::Expected<Handoff, std::string> change_handoff(std::string_view handoff_id, HandoffState to,
                                                       std::optional<std::string_view> reason);
  // Whole Unix seconds of the wall clock; none while it reads before 1970.
  std::optional<std::uint64_t> unix_now() const;

  base::Clock& clock_;
  base::ShardedMap<std::string, Handoff> handoffs_;
  base::ShardedMap<std::pair<std::string, std::string>, ReceiptState, 16, PairHash> receipts_;
  base::ShardedMap<std::string, ObservedCapabilities> capabilities_;
  base::ShardedMap<std::string, PendingVerification> verifications_;
};

// The process's one session state, on the system clock, made on first use.
SessionState& process_session_state();

}  // namespace tavrel::agent::mcp
