#pragma once
// PairingCodeService: the in-memory state of pairing by code. The initiator's one-shot X25519 key
// pairs by code, the responder's registrations (codes it is looking up) and the per-code backoff
// of lookups the relay reported missing. Nothing is stored on disk.
//
// Thread-safe: three maps, each behind its own std::mutex held for one short in-memory step; the
// registration lock is taken before the backoff lock, never the other way. Only create_code is a
// coroutine (it takes no lock across a suspension). Secrets are wiped when taken over, pruned,
// replaced, or when the service is destroyed.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/services/identity.hpp"
#include "base/time.hpp"
#include "crypto/ephemeral.hpp"
#include "protocol/frame.hpp"
#include "protocol/pairing_frames.hpp"

namespace tavrel::agent {

inline constexpr std::chrono::seconds kPairingCodeLifetime{1200};
// A pairing code's characters, all of the upper-case Crockford Base32 alphabet.
inline constexpr std::size_t kPairingCodeLength = 9;
inline constexpr std::chrono::seconds kRegistrationLifetime{1200};
inline constexpr std::chrono::milliseconds kLookupBackoffStart{500};
inline constexpr std::chrono::milliseconds kLookupBackoffMax{10'000};

// A pairing code or invite token as logs may show it: its first 3 characters and "…".
std::string redact_code(std::string_view code);

struct PairingPeerData {
  protocol::MailboxId mailbox_id{};
  protocol::PublicKey pubkey{};
  std::optional<protocol::PublicKey> eph_pubkey;
  std::optional<std::vector<std::uint8_t>> eph_signature;
  std::optional<std::uint64_t> timestamp;
  std::optional<protocol::PublicKey> chain_pubkey;
  std::optional<std::string> device_chain_id;
  std::optional<std::vector<protocol::PairingDeviceInfo>> device_list;
};

struct CreatedCode {
  std::string code;
  protocol::Frame frame;
};

class PairingCodeService {
 public:
  explicit PairingCodeService(const base::Clock& clock = base::system_clock()) : clock_(clock) {}
  ~PairingCodeService();
  PairingCodeService(const PairingCodeService&) = delete;
  PairingCodeService& operator=(const PairingCodeService&) = delete;

  // A 9-character code with a fresh signed one-shot key and its PairingRegister frame. Never fails.
  boost::asio::awaitable<CreatedCode> create_code(const SigningKey& key, std::optional<std::string> device_id,
                                                  std::optional<std::string> device_chain_id);
  // The synchronous body of create_code.
  CreatedCode create_code_now(const SigningKey& key, const std::optional<std::string>& device_id,
                              const std::optional<std::string>& device_chain_id);
  std::optional<PairingPeerData> peer_from_result(const protocol::PairingFrame& frame) const;
  // Never prunes: an answer that arrives for a pair still held finds it.
  std::optional<crypto::EphemeralKeyPair> take_ephemeral(const std::string& code);
  // Removes (and wipes) pairs 1,200 s old or older, remembering their codes as expired, then lists
  // the rest in no particular order.
  std::vector<std::string> pending_codes();
  bool has_ephemeral(const std::string& code) const;
  // Whether `code` was created here and pruned unused: a late answer for it must be dropped.
  bool is_expired_code(const std::string& code) const;
  // Remembers that a pairing through `code` completed here, as its initiator or its responder. Any
  // later answer for it is a repeat (a look-up answer racing the relay's forward, or the other
  // side answering a repeat) and must not start another pairing.
  void mark_completed(const std::string& code);
  bool is_completed_code(const std::string& code) const;
  void mark_registered(const std::string& code);
  // Whether this agent is looking `code` up: marked registered and neither cleared nor pruned yet.
  // Only such a code may be answered as a responder.
  bool is_registered(const std::string& code) const;
  void clear_registration(const std::string& code);
  std::vector<std::string> prune_registrations();
  bool lookup_due(const std::string& code) const;
  // (log this miss, miss count): (yes, 1), (no, 2), (no, 3), then (yes, n) from the fourth.
  std::pair<bool, std::uint32_t> record_lookup_miss(const std::string& code);
  void clear_lookup_backoff(const std::string& code);
  void prune_lookup_backoff();

 private:
  struct HeldPair {
    crypto::EphemeralKeyPair pair;
    base::SteadyTime created;
  };
  struct LookupBackoff {
    base::SteadyTime next_lookup_at;
    std::chrono::nanoseconds backoff{kLookupBackoffStart};
    std::uint32_t misses = 0;
    bool seen = false;
  };

  const base::Clock& clock_;
  mutable std::mutex ephemeral_mutex_;
  std::unordered_map<std::string, HeldPair> ephemeral_;      // guarded by ephemeral_mutex_
  std::unordered_set<std::string> expired_codes_;            // guarded by ephemeral_mutex_
  std::unordered_set<std::string> completed_codes_;          // guarded by ephemeral_mutex_
  mutable std::mutex registration_mutex_;
  std::unordered_map<std::string, base::SteadyTime> registrations_;  // guarded by registration_mutex_
  mutable std::mutex backoff_mutex_;
  std::unordered_map<std::string, LookupBackoff> backoff_;  // guarded by backoff_mutex_
};

}  // namespace tavrel::agent
