#pragma once
// Invite links: the fragment an invitee needs to pair with the inviter, its two travelling forms
// (the sealed short-link payload keyed by a ShortToken, and the plain Base64 form), the checks an
// invitee makes before pairing, and InviteLinkService over the `invite_links` table.
//
// The free functions are pure (sealing draws a nonce). InviteLinkService is shared by every task;
// its operations run their statements on the blocking pool, one statement per hold of the database
// lock, and never hold it across co_await.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/services/short_token.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"
#include "protocol/ids.hpp"
#include "protocol/pairing_frames.hpp"

namespace tavrel::agent {

// ---- fragment ----

struct InviteLinkFragment {
  protocol::PublicKey eph_pub{};
  std::vector<std::uint8_t> eph_sig;  // 64 bytes when made here; any length when read
  protocol::MailboxId mailbox_id{};
  protocol::PublicKey pubkey{};
  std::string link_token;
  std::uint64_t timestamp = 0;
  std::optional<protocol::PublicKey> chain_pubkey;
  std::optional<std::string> device_chain_id;
  std::optional<std::vector<protocol::PairingDeviceInfo>> device_list;
  bool operator==(const InviteLinkFragment&) const = default;
};

inline constexpr std::int64_t kInviteMaxSkewSeconds = 604'800;

// Always a 9-element array; byte strings as arrays of integers; absent optionals as nil.
std::vector<std::uint8_t> encode_invite_fragment_bytes(const InviteLinkFragment& fragment);
// Reads a fragment standing alone (array of 6 to 9 elements, or a map); trailing bytes are ignored.
base::Expected<InviteLinkFragment, protocol::DecodeError> read_invite_fragment(std::span<const std::uint8_t> bytes);

// InviteLink "serialize: {}", or the sealing failure.
Result<std::vector<std::uint8_t>> seal_invite_short_link(const ShortToken& token, const InviteLinkFragment& fragment);
// DecryptionFailed (short, wrong token, altered), or InviteLink "deserialize: {}".
Result<InviteLinkFragment> open_invite_short_link(const ShortToken& token, std::span<const std::uint8_t> payload);
// The plain form: InviteLink "decode base64: {}" or "decode msgpack: {}".
Result<InviteLinkFragment> decode_invite_fragment(std::string_view text);

// The invitee's checks, in order: Identity "invalid public key", InviteLink "mailbox_id mismatch",
// InviteLink "bad signature length", SignatureVerification, Expired (more than 7 days from `now`).
Result<void> check_invite_fragment(const InviteLinkFragment& fragment, std::uint64_t now);

// Identity "invalid public key" unless libsodium takes `key` as an Ed25519 point (small-order keys
// are refused too).
Result<void> check_ed25519_public_key(std::span<const std::uint8_t, 32> key);

// ---- service ----

enum class InviteLinkState : std::uint8_t { Active, Exhausted, Expired, Revoked };
std::string_view invite_link_state_name(InviteLinkState state);  // "Active", ...
std::string_view invite_link_state_text(InviteLinkState state);  // "active", ...
InviteLinkState invite_link_state_from_text(std::string_view text);

struct InviteLinkRow {
  std::string link_id;
  std::string token;
  InviteLinkState state = InviteLinkState::Active;
  std::uint32_t max_uses = 0;
  std::uint32_t use_count = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::optional<std::vector<std::uint8_t>> lookup_id;
  std::string publish_state;
  bool operator==(const InviteLinkRow&) const = default;
};

inline constexpr std::uint32_t kInviteMaxUses = 500;
inline constexpr std::int64_t kInviteDefaultLifetime = 604'800;
inline constexpr std::uint64_t kInviteMaxActive = 30;
inline constexpr std::uint64_t kInviteMaxPerHour = 30;
inline constexpr std::uint64_t kInviteMaxPerDay = 100;

struct CreatedInviteLink {
  InviteLinkRow row;
  InviteLinkFragment fragment;
};

class InviteLinkService {
 public:
  virtual ~InviteLinkService() = default;
  // RateLimited "max 30 active links" / "max 30 links/hour" / "max 100 links/day", checked in that
  // order; nothing is written before the insert.
  virtual boost::asio::awaitable<Result<CreatedInviteLink>> create_link(std::optional<std::uint32_t> max_uses,
                                                                        std::optional<std::uint32_t> expires_in_hours,
                                                                        const SigningKey& key) = 0;
  // Counts one use in one statement that also checks state and expiry, so concurrent callers never
  // exceed max_uses. NotFound "invite link not found", InviteLink "link is Exhausted|Expired|Revoked",
  // or Expired (the row is then marked expired).
  virtual boost::asio::awaitable<Result<InviteLinkRow>> use_link(std::string token) = 0;
  virtual boost::asio::awaitable<Result<void>> revoke_link(std::string link_id) = 0;
  virtual boost::asio::awaitable<Result<std::optional<InviteLinkRow>>> get_link(std::string link_id) = 0;
  virtual boost::asio::awaitable<Result<std::vector<InviteLinkRow>>> list_active() = 0;
  virtual boost::asio::awaitable<Result<std::uint64_t>> expire_stale() = 0;
  virtual boost::asio::awaitable<Result<std::vector<std::uint8_t>>> ephemeral_secret(std::string link_id) = 0;
  virtual boost::asio::awaitable<Result<void>> set_publish_state(std::string link_id, std::vector<std::uint8_t> lookup_id,
                                                                 std::string publish_state) = 0;
  virtual boost::asio::awaitable<Result<std::vector<InviteLinkRow>>> list_expired_published() = 0;
  // The use count of the link `link_id` whose token is `token`: as use_link, and a token whose row
  // has another link id is NotFound "invite link not found".
  virtual boost::asio::awaitable<Result<InviteLinkRow>> claim_use(std::string token, std::string link_id) = 0;
  // Gives back one use after a failed pairing; a link the claim exhausted becomes active again
  // unless it was revoked or expired meanwhile.
  virtual boost::asio::awaitable<Result<void>> release_use(std::string link_id, bool claim_exhausted) = 0;
};

std::shared_ptr<InviteLinkService> make_invite_link_service(std::shared_ptr<Database> db,
                                                            const base::Clock& clock = base::system_clock());

// The key that seals a link's one-shot secret: HKDF of the identity seed with this info, as
// IdentityService::derive_from_seed gives it too.
inline constexpr std::string_view kInviteSecretKeyInfo = "invite-link-secret-encryption";
crypto::Key32 invite_secret_key(const SigningKey& key);

}  // namespace tavrel::agent
