/*
 * Recovers a session when a peer's messages can no longer be read. One path stores a fresh nonce
 * and queues an encrypted request that carries it, and the nonce parser reads such a value back
 * from a peer's JSON. The other path checks a signed envelope and its sender introduction against
 * the keys kept for the contact, decrypts the local X25519 key under the master key, plants a new
 * pre-shared key and reloads the session. That path depends on an earlier record of the introduced
 * key and fails without one.
 */
#include "agent/use_cases/handle_incoming_resync.hpp"

#include <sodium.h>

#include <algorithm>

#include "agent/storage/sql_rows.hpp"
#include "agent/services/accept_intro_key.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kResyncTarget = "tavrel_agent::use_cases::handle_incoming";

}  // namespace

std::string session_resync_body(const ResyncNonce& nonce, std::uint64_t epoch, std::uint64_t receive_index) {
  nlohmann::ordered_json body;
  // The members are dumped in the order they are inserted, because ordered_json keeps it. A nonce
  // that begins with 7 and 255 is written as [7,255,...], plain numbers that parse_resync_nonce
  // accepts.
  body["resync_nonce"] = nlohmann::ordered_json::array();
  for (std::uint8_t b : nonce) body["resync_nonce"].push_back(b);
  body["sender_epoch"] = epoch;
  body["sender_recv_count"] = receive_index;
  body["resync_version"] = 1;
  return body.dump();
}

boost::asio::awaitable<Result<void>> send_session_resync(CryptoService& crypto, MessagingService& messaging,
                                                         NotificationService& notification,
                                                         const protocol::MailboxId& peer, const std::string& contact_id) {
  co_await crypto.record_resync_sent(peer, true);
  ResyncNonce nonce{};
  base::random_bytes(nonce);
  // Kept before the request is queued, so that an acknowledgement cannot arrive ahead of the nonce
  // it has to match.
  co_await crypto.remember_resync_nonce(peer, nonce);
  // The pair holds the epoch and then the receive index, the order session_resync_body takes them
  // in. When this fails, the mark and the nonce set above are left in place.
  auto epoch = co_await crypto.session_epoch(peer);
  if (!epoch) co_return fail(std::move(epoch).error());

  std::string body;
  // The JSON library reports failure by throwing; turning that into a Result here keeps the
  // exception from leaving the coroutine.
  try {
    body = session_resync_body(nonce, epoch->first, epoch->second);
  } catch (const nlohmann::json::exception& e) {
    co_return fail(AgentError::crypto(std::string("serialize resync: ") + e.what()));
  }
  protocol::PlaintextPayload payload;
  payload.content_type = protocol::ContentKind::SessionResync;
  payload.body.assign(body.begin(), body.end());
  auto envelope = co_await crypto.encrypt_resync_envelope(peer, payload);
  if (!envelope) co_return fail(std::move(envelope).error());
  std::string type = "SessionResync";
  auto queued = co_await messaging.queue_outgoing(contact_id, std::move(*envelope), std::move(type), std::nullopt);
  if (!queued) co_return fail(std::move(queued).error());

  base::log::warn(kResyncTarget, "desync detected — SessionResync sent",
                  {{"contact_id", contact_id}, {"our_epoch", epoch->first}});
  std::string code = "session_resync";
  std::string text = "Connection issue detected. Recovering automatically. Some messages may be lost.";
  (void)co_await notification.notify_system(std::move(code), std::move(text));
  co_return Result<void>{};
}

std::optional<ResyncNonce> parse_resync_nonce(const nlohmann::json& value) {
  ResyncNonce out{};
  if (value.is_array()) {
    std::size_t kept = 0;
    for (const auto& element : value) {
      std::uint64_t v = 0;
      // This test has to come first: is_number_integer is also true for unsigned values, and one
      // above the signed 64-bit maximum would not survive the conversion to int64_t.
      if (element.is_number_unsigned()) {
        v = element.get<std::uint64_t>();
      } else if (element.is_number_integer()) {
        const auto s = element.get<std::int64_t>();
        if (s < 0) continue;
        v = static_cast<std::uint64_t>(s);
      } else {
        continue;  // fractions, strings and the rest are skipped
      }
      // Counting goes on after the array is full, so that 33 usable numbers are refused below and
      // not silently cut to 32. Only the low byte is kept: 263 is stored as 7.
      if (kept < out.size()) out[kept] = static_cast<std::uint8_t>(v & 0xFF);
      ++kept;
    }
    if (kept != out.size()) return std::nullopt;
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // Standard alphabet with padding required and nothing ignored: strict, as the sender writes it.
    // Only a text of the nonce's encoded length is decoded at all.
    if (text.size() != sodium_base64_ENCODED_LEN(out.size(), sodium_base64_VARIANT_ORIGINAL) - 1) return std::nullopt;
    const auto decoded = base::base64_decode_strict(text);
    if (!decoded || decoded->size() != out.size()) return std::nullopt;
    std::copy_n(decoded->begin(), out.size(), out.begin());
    return out;
  }
  return std::nullopt;
}

Result<base::SecretArray<32>> load_accept_intro_key(Database& db, KeyStore& keystore) {
  auto record = metadata_get(db, std::string(kAcceptIntroKeyName));
  if (!record) return fail(std::move(record).error());
  // Two layers are tested in turn: a failed result is a database error, while an empty value
  // inside a good result means that no key is stored.
  if (!*record) {
    return fail(AgentError(AgentErrorKind::kIdentity,
                           "x25519_privkey not found in metadata — run with --accept-intro first"));
  }
  auto blob = base::hex_decode(**record);
  if (!blob) return fail(AgentError::crypto("x25519_privkey hex decode: " + blob.error().message()));
  // The first 24 bytes are handed to the decryption apart from the rest, and taking first<24>() of
  // a shorter span would be undefined behaviour.
  if (blob->size() < 24) return fail(AgentError::crypto("x25519_privkey blob too short"));
  auto master = keystore.load_master_key();
  if (!master) return fail(std::move(master).error());
  const std::span<const std::uint8_t> bytes(*blob);
  auto opened = aead_decrypt(master->span(), bytes.first<24>(), bytes.subspan(24), label_bytes("x25519-at-rest"));
  if (!opened) return fail(AgentError::crypto("x25519_privkey decrypt: " + opened.error().display()));
  // Starts as the failure and is replaced only when exactly 32 bytes were opened. Both outcomes
  // then pass the wipe below, so the plaintext buffer is cleared before it is freed even when the
  // length is wrong.
  Result<base::SecretArray<32>> out = fail(AgentError::crypto("x25519_privkey wrong length"));
  if (opened->size() == 32) out = base::SecretArray<32>(std::span<const std::uint8_t, 32>(opened->data(), 32));
  sodium_memzero(opened->data(), opened->size());
  return out;
}

Result<void> record_introduced_x25519(Database& db, const std::string& contact_id, const protocol::PublicKey& x25519_pub) {
  // An ignored insert still counts as success, so repeating the call is harmless and the first key
  // stays. The hex form matters: re_bootstrap_psk_from_intro compares this text with its own
  // hex_encode of a later key.
  auto written = db.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)",
                            {std::string(kIntroKeyRecordPrefix) + contact_id, base::hex_encode(x25519_pub)});
  if (!written) return fail(std::move(written).error());
  return {};
}

boost::asio::awaitable<Result<void>> re_bootstrap_psk_from_intro(std::shared_ptr<Database> db,
                                                                 std::shared_ptr<KeyStore> keystore,
                                                                 CryptoService& crypto,
                                                                 const protocol::Envelope& envelope,
                                                                 const protocol::SenderIntro& intro,
                                                                 const std::string& contact_id,
                                                                 const base::Clock& clock) {
  // The key comes from the peer as raw bytes. Libsodium's check refuses encodings that are not on
  // the curve as well as points of small order, before the key is used to verify anything.
  if (crypto_core_ed25519_is_valid_point(intro.ed25519_pubkey.data()) != 1) {
    co_return fail(AgentError(AgentErrorKind::kIdentity, "invalid public key"));
  }
  if (auto verified = verify_envelope_signature(envelope, intro.ed25519_pubkey); !verified) {
    co_return fail(std::move(verified).error());
  }

  // The introduction sits outside the signature: only the keys this contact first introduced may
  // replace its pre-shared key.
  auto plant = base::spawn_blocking([&]() -> Result<void> {
    const SqlValue id[] = {contact_id};
    auto stored = db->with_connection([&](Connection& c) {
      return c.query_value<Blob>("SELECT pubkey FROM contacts WHERE contact_id = ?1", id);
    });
    if (!stored) return fail(std::move(stored).error());
    auto recorded = metadata_get(*db, std::string(kIntroKeyRecordPrefix) + contact_id);
    if (!recorded) return fail(std::move(recorded).error());
    if (!*recorded) return fail(AgentError::crypto("sender_intro: no introduced key recorded for this contact"));
    // A contact without a row or a stored key fails here and gets the same error as a changed key.
    // The comparison covers the length too, so a stored key of another size does not match.
    const bool same_identity = *stored && std::ranges::equal(**stored, intro.ed25519_pubkey);
    if (!same_identity || **recorded != base::hex_encode(intro.x25519_pub)) {
      return fail(AgentError::crypto("sender_intro: x25519_pub differs from the key first introduced"));
    }
    auto secret = load_accept_intro_key(*db, *keystore);
    if (!secret) return fail(std::move(secret).error());
    return plant_x25519_psk(*db, *keystore, contact_id, secret->span(), intro.x25519_pub, clock);
  });
  auto planted = co_await std::move(plant);
  if (!planted) co_return fail(std::move(planted).error());

  // Reached only when planting succeeded, so the session is loaded with the new key already in
  // place.
  std::vector<protocol::MailboxId> peers{envelope.sender_mailbox_id};
  auto loaded = co_await crypto.load_session(std::move(peers));
  if (!loaded) co_return fail(std::move(loaded).error());
  co_return Result<void>{};
}

}  // namespace tavrel::agent
