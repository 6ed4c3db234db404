#pragma once
// What the inbound pipeline does when it cannot read a peer's message: ask the peer to restart the
// session (send_session_resync), read the nonce of a resync request or its acknowledgement
// (parse_resync_nonce), and rebuild the pre-shared key from the sender introduction with this
// agent's accept-intro X25519 key (re_bootstrap_psk_from_intro).
//
// The routines run inside the task handling one incoming message and take no lock of their own;
// the crypto service guards its resync bookkeeping, the database lock is held per statement.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/services/messaging.hpp"
#include "agent/services/notification.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/secret.hpp"
#include "protocol/envelope.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kAcceptIntroKeyName = "x25519_privkey";
inline constexpr std::string_view kIntroKeyRecordPrefix = "intro_x25519_pub:";

// Marks the peer in flight first (so that the mark stays whatever fails later), draws and keeps a
// fresh nonce, queues a SessionResync for the relay drain and tells the host. Errors: the crypto
// service's (no session among them: nothing is queued), Crypto "serialize resync: {}", the store's.
// The notification's failure is ignored.
boost::asio::awaitable<Result<void>> send_session_resync(CryptoService& crypto, MessagingService& messaging,
                                                         NotificationService& notification,
                                                         const protocol::MailboxId& peer, const std::string& contact_id);

// The body of a SessionResync request: {"resync_nonce":[32 numbers],"sender_epoch":e,
// "sender_recv_count":r,"resync_version":1} without whitespace.
std::string session_resync_body(const ResyncNonce& nonce, std::uint64_t epoch, std::uint64_t receive_index);

// 32 bytes from an array (non-negative integers kept, each reduced to its low 8 bits; other
// elements skipped) or from a padded standard Base64 string; none for anything else.
std::optional<ResyncNonce> parse_resync_nonce(const nlohmann::json& value);

// The accept-intro X25519 private key from metadata "x25519_privkey". Errors: Database; Identity
// "x25519_privkey not found in metadata — run with --accept-intro first"; Crypto "x25519_privkey hex
// decode: {}", "x25519_privkey blob too short", "x25519_privkey decrypt: decryption failed",
// "x25519_privkey wrong length"; the key store's.
Result<base::SecretArray<32>> load_accept_intro_key(Database& db, KeyStore& keystore);

// Records the X25519 key of a sender's first introduction, "intro_x25519_pub:{contact_id}" = its
// lower-case hex, keeping a value already recorded. The bootstrap calls it once the contact is
// added and before planting: later introductions must repeat this key.
Result<void> record_introduced_x25519(Database& db, const std::string& contact_id, const protocol::PublicKey& x25519_pub);

// Replaces the contact's pre-shared key with one derived from the accept-intro key and the
// introduction's X25519 key, then reloads the sender's session. The introduction must carry the
// contact's stored identity key and the X25519 key recorded at its first introduction: an
// unsigned key swapped in a replayed envelope must not give someone else our session. Errors, first
// failing step wins: Identity "invalid public key"; SignatureVerification; Crypto "sender_intro:
// x25519_pub differs from the key first introduced" / "sender_intro: no introduced key recorded for
// this contact"; those of load_accept_intro_key; planting's; the session load's.
boost::asio::awaitable<Result<void>> re_bootstrap_psk_from_intro(std::shared_ptr<Database> db,
                                                                 std::shared_ptr<KeyStore> keystore,
                                                                 CryptoService& crypto,
                                                                 const protocol::Envelope& envelope,
                                                                 const protocol::SenderIntro& intro,
                                                                 const std::string& contact_id,
                                                                 const base::Clock& clock);

}  // namespace tavrel::agent
