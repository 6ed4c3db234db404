#pragma once
// CryptoService: seals and opens the messages of this agent for its contacts.
//
// For each contact it keeps one forward-secrecy session in memory, keyed by the contact's mailbox id,
// derived from the pairing's pre-shared key (PSK), persisted after each change as a row of
// `forward_secrecy_sessions` with both chain keys sealed under the master key, and rebuilt from the
// PSK and the newest row by load_session. Sessions move to new epochs by an X25519 exchange and a
// pair that drifted apart recovers through a resynchronisation sealed under a key derived from the
// PSK alone.
//
// Thread rule: one object per process, shared by every task. Two std::mutexes guard the in-memory
// state, `sessions_mutex_` and `resync_mutex_`; each is held only for in-memory work, never across
// a co_await or while waiting for the database, and where both are held `resync_mutex_` is taken
// first. Database statements and key-store loads run on the blocking pool. No master key or PSK is
// kept between operations.
//
// Write order: a session's rows are written from snapshots taken at different times by tasks that
// race to the database, so each snapshot carries a version of its peer, drawn in the same hold of
// `sessions_mutex_` that copied it. Under the database mutex a write whose version is not above the
// peer's last written one is skipped (the stored row already holds its state), so the row never
// goes back a step. The last written versions sit behind `written_mutex_`, which is taken only
// under the database mutex and held while taking no other lock; install_psk also takes
// `sessions_mutex_` under the database mutex, once its transaction committed. Nothing takes the
// database mutex while holding either, so the order is always database first.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/services/identity.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/time.hpp"
#include "crypto/ratchet.hpp"
#include "protocol/envelope.hpp"
#include "protocol/payload.hpp"

namespace tavrel::agent {

namespace asio = boost::asio;
using protocol::MailboxId;
using ResyncNonce = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kEnvelopeVersion = 3;
inline constexpr std::uint32_t kEnvelopeTtlMs = 86'400'000;
inline constexpr std::uint64_t kEpochStepAfterSends = 19;  // due once the send index exceeds this
inline constexpr std::uint64_t kEpochStepAfterSeconds = 43'200;
inline constexpr std::uint64_t kPendingStepResendSeconds = 300;
inline constexpr std::uint32_t kDesyncAfterFailures = 3;
inline constexpr std::uint64_t kResyncInFlightSeconds = 300;
inline constexpr std::uint64_t kResyncMinIntervalSeconds = 60;
inline constexpr std::size_t kRecentOpenedPerPeer = 64;

// The persisted and restorable part of a session. Move-only: the chain keys are wiped with it.
struct SessionSnapshot {
  std::uint64_t epoch = 0;
  std::uint64_t send_index = 0;
  std::uint64_t receive_index = 0;
  crypto::Key32 send_key;
  crypto::Key32 receive_key;
  std::array<std::uint8_t, 32> own_ephemeral{};
  std::optional<std::array<std::uint8_t, 32>> peer_ephemeral;

  SessionSnapshot clone() const;
};

// Where one seal moved the send chain, so that a message that cannot be queued takes back that
// step and nothing else. Move-only: the chain keys are wiped with it.
struct SendStep {
  std::uint64_t epoch = 0;
  std::uint64_t index = 0;   // the index the seal used; the chain stood there before it
  crypto::Key32 key_before;  // the chain key at `index`
  crypto::Key32 key_after;   // the chain key the step left, at `index` + 1
};

namespace seal_outcome {
struct Sealed {
  protocol::Envelope envelope;
  std::size_t size = 0;  // encoded bytes
  SendStep step;
};
struct TooLarge {
  std::size_t size = 0;
  std::size_t limit = 0;
};
}  // namespace seal_outcome
using SealOutcome = std::variant<seal_outcome::Sealed, seal_outcome::TooLarge>;

// A session row ready to be written: both chain keys already sealed under the master key, so the
// write itself needs no key-store access under the database lock.
struct SessionRowWrite {
  MailboxId peer{};
  std::uint64_t version = 0;  // of the snapshot it was made from; see the write order above
  bool purge_rows = false;    // a reset's purge of the peer's older rows goes with it
  std::int64_t epoch = 0;
  std::vector<std::uint8_t> my_ephemeral;
  std::vector<std::uint8_t> peer_ephemeral;
  std::vector<std::uint8_t> value;
  std::int64_t message_count = 0;
  std::int64_t created_at = 0;
};

// encrypt's envelope, with the session row it would have persisted (or the error preparing it).
struct SealedForStore {
  protocol::Envelope envelope;
  SendStep step;
  std::optional<SessionRowWrite> session_row;
  std::optional<AgentError> session_row_error;
};

namespace resync_outcome {
struct Opened {
  protocol::PlaintextPayload payload;
};
struct Failed {
  AgentError error;  // the error of the ratchet attempt (or of the refusal before it)
};
struct Desync {
  std::uint32_t failures = 0;
  std::uint64_t our_epoch = 0;
  std::uint64_t their_epoch = 0;
  MailboxId sender{};
};
}  // namespace resync_outcome
using ResyncDecryptOutcome = std::variant<resync_outcome::Opened, resync_outcome::Failed, resync_outcome::Desync>;

struct MailboxIdHash {
  std::size_t operator()(const MailboxId& id) const noexcept;
};

class CryptoService {
 public:
  CryptoService(std::shared_ptr<IdentityService> identity, std::shared_ptr<KeyStore> keystore,
                std::shared_ptr<Database> db, const base::Clock& clock = base::system_clock());
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // --- sealing and opening ---
  // Seals `payload` with the next send key of `peer`, signs the envelope and persists the session
  // (a failed persist is only logged). Crypto "no session for peer", Identity, Crypto "serialize
  // plaintext: ...", or the identity service's error.
  asio::awaitable<Result<protocol::Envelope>> encrypt(const MailboxId& peer, const protocol::PlaintextPayload& payload);
  // Opens `envelope` with the sender's receive chain of its epoch and persists the step; when the
  // persist fails the step is undone and the persist error returned. A payload that does not decode
  // was sealed with the sender's key all the same: its step is persisted and the envelope known as
  // opened before Crypto "deserialize plaintext: ..." is returned. Any other failed open moves nothing.
  asio::awaitable<Result<protocol::PlaintextPayload>> decrypt(const protocol::Envelope& envelope);
  // As encrypt, but an envelope whose encoding exceeds `limit` bytes is not kept: the step is undone.
  asio::awaitable<Result<SealOutcome>> encrypt_to_wire(const MailboxId& peer, const protocol::PlaintextPayload& payload,
                                                       std::size_t limit);

  // --- sealing inside a caller's store transaction (blocking: run on the blocking pool) ---
  // encrypt's step, seal and signature with a signing key the caller loaded, without the persist:
  // the caller writes `session_row` with write_session_row in the transaction that stores the
  // message, calls mark_row_written in that transaction's after-commit step and
  // session_row_committed once it returned, and logs a failure to prepare or write the row with
  // log_persist_failure, as encrypt does. `step` lets undo_send_step take the seal back.
  Result<SealedForStore> seal_for_store(const MailboxId& peer, const protocol::PlaintextPayload& payload,
                                        const SigningKey& signing_key);
  // The persist's statements on `c`, inside the caller's transaction; a purge and its new row
  // stand or fall together under a savepoint. A row older than the stored one is skipped as
  // written. Errors as encrypt's persist reports them.
  Result<void> write_session_row(Connection& c, const SessionRowWrite& row);
  // In the after-commit step of that transaction (still under the database mutex): from now on
  // writes of older states of the peer are skipped.
  void mark_row_written(const SessionRowWrite& row);
  // After that transaction returned: a purge that went with the row is done.
  void session_row_committed(const SessionRowWrite& row);
  void log_persist_failure(const MailboxId& peer, const AgentError& error);
  // needs_epoch_ratchet and session_snapshot without the coroutine.
  Result<bool> epoch_step_due(const MailboxId& peer);
  std::optional<SessionSnapshot> snapshot_now(const MailboxId& peer);

  // --- pre-shared keys and sessions ---
  // Derives the PSK of a new pairing, replaces the peer's stored rows and PSK in one transaction,
  // then installs a fresh session. NotFound "no contact for peer" without a contact row.
  asio::awaitable<Result<void>> install_psk(const MailboxId& own, const MailboxId& peer,
                                            std::span<const std::uint8_t, 32> shared_secret);
  // Rebuilds the sessions of `peers` from their PSK and newest stored row; the count of peers whose
  // loading did not fail. Never an error.
  asio::awaitable<Result<std::uint64_t>> load_session(std::vector<MailboxId> peers);
  // Epoch and receive index; NotFound "no session for peer".
  asio::awaitable<Result<std::pair<std::uint64_t, std::uint64_t>>> session_epoch(const MailboxId& peer);
  asio::awaitable<std::optional<SessionSnapshot>> session_snapshot(const MailboxId& peer);
  // Puts `snapshot` back (when a session exists) and persists it either way.
  asio::awaitable<void> restore_session(const MailboxId& peer, SessionSnapshot snapshot);
  // Takes back the step of a seal whose message could not be queued: the send chain only, and only
  // while it still stands where that seal left it (a later seal keeps its index: a gap costs the
  // peer a failed open, a reused index would reuse a message key). Persists the session as it is
  // then; does nothing when the chain has moved on.
  asio::awaitable<void> undo_send_step(const MailboxId& peer, SendStep step);
  // Resets the session from the PSK and `nonce`; both sides of a resync reach the same state.
  asio::awaitable<Result<void>> reset_session(const MailboxId& peer, const ResyncNonce& nonce);

  // --- epoch steps ---
  asio::awaitable<Result<bool>> needs_epoch_ratchet(const MailboxId& peer);
  // The own public key of this side's epoch step; while a step started here is pending, the same key.
  asio::awaitable<Result<std::array<std::uint8_t, 32>>> start_dh_ratchet(const MailboxId& peer);
  asio::awaitable<Result<void>> finish_dh_ratchet(const MailboxId& peer, const std::array<std::uint8_t, 32>& peer_key);
  asio::awaitable<Result<std::array<std::uint8_t, 32>>> pending_ratchet_pubkey(const MailboxId& peer);
  // Whether `key` is the peer key of the last completed step: a repeated EpochRatchet to drop.
  asio::awaitable<bool> epoch_ratchet_key_seen(const MailboxId& peer, const std::array<std::uint8_t, 32>& key);

  // --- resynchronisation ---
  // Opens any inbound envelope: the ratchet first, then (for an envelope without epoch) the
  // resynchronisation key; counts failures and reports a desynchronisation from the third.
  asio::awaitable<ResyncDecryptOutcome> decrypt_resync_envelope(const protocol::Envelope& envelope);
  asio::awaitable<Result<protocol::Envelope>> encrypt_resync_envelope(const MailboxId& peer,
                                                                      const protocol::PlaintextPayload& payload);
  asio::awaitable<bool> resync_in_flight(const MailboxId& peer);
  asio::awaitable<void> record_resync_sent(const MailboxId& peer, bool in_flight);
  asio::awaitable<bool> resync_allowed(const MailboxId& peer);
  // Keeps the nonce of the latest SessionResync sent to `peer`.
  asio::awaitable<void> remember_resync_nonce(const MailboxId& peer, const ResyncNonce& nonce);
  // Resets only when `nonce` is the kept one; else Ratchet "resync ack does not match our latest
  // request" and nothing changes.
  asio::awaitable<Result<void>> accept_resync_ack(const MailboxId& peer, const ResyncNonce& nonce);
  // Whether a reset with `nonce` was already applied for `peer` since its PSK was installed.
  asio::awaitable<bool> resync_nonce_applied(const MailboxId& peer, const ResyncNonce& nonce);

  // Test seam: runs on the blocking pool right before an open's persist.
  void set_before_open_persist_hook(std::function<void()> hook) { before_open_persist_ = std::move(hook); }

 private:
  struct SealedStep {
    protocol::Envelope envelope;
    SendStep step;
  };
  // The ratchet step, seal and signature of one outgoing envelope: the part encrypt and
  // seal_for_store share.
  Result<SealedStep> seal_envelope(const MailboxId& peer, const protocol::PlaintextPayload& payload,
                                   const SigningKey& signing_key);
  struct OpenedMark {
    protocol::MessageId message_id{};
    std::uint64_t epoch = 0;
    std::uint64_t index = 0;
    bool operator==(const OpenedMark&) const = default;
  };
  struct PeerState {
    crypto::RatchetSession ratchet;
    std::optional<std::uint64_t> own_step_since;  // an epoch step started here and not finished
    // The version of a reset whose row purge has not reached the table (0: none); every write
    // until one of this version or later lands carries the purge.
    std::uint64_t purge_from = 0;
    std::deque<OpenedMark> recent_opened;
  };
  // A snapshot on its way to the table, with its place in the peer's write order.
  struct PendingWrite {
    SessionSnapshot snapshot;
    std::uint64_t version = 0;
    bool purge_rows = false;
  };
  struct ResyncRecord {
    std::optional<std::uint64_t> last_sent_at;
    std::uint32_t failures = 0;
    bool in_flight = false;
  };
  struct OwnIdentity;
  struct OpenAttempt;

  std::uint64_t now() const { return clock_.unix_seconds_now(); }
  asio::awaitable<Result<OwnIdentity>> own_identity();
  // Blocking parts; run on the blocking pool.
  Result<crypto::Key32> load_psk_blocking(const MailboxId& peer);
  Result<SessionRowWrite> prepare_session_row(const MailboxId& peer, const PendingWrite& write);
  static Result<void> write_session_statements(Connection& c, const SessionRowWrite& row);
  // The row's statements unless it is older than the stored one; its own transaction with a purge.
  Result<void> write_in_order(const SessionRowWrite& row);
  Result<void> try_persist_blocking(const MailboxId& peer, const PendingWrite& write);
  asio::awaitable<Result<void>> try_persist_session_snapshot(const MailboxId& peer, const PendingWrite& write);
  asio::awaitable<void> persist_session_snapshot(const MailboxId& peer, const PendingWrite& write);
  // Under sessions_mutex_: the next version of `peer`, and a copy of `state` with it.
  std::uint64_t next_version_locked(const MailboxId& peer);
  PendingWrite capture_locked(const MailboxId& peer, const PeerState& state);
  // A purge-carrying write of `version` reached the table.
  void purge_landed(const MailboxId& peer, std::uint64_t version);
  // Under the database mutex: whether `row` is newer than the peer's stored state; once a write
  // of `version` stands, the last written version is raised to it.
  bool newer_than_written(const SessionRowWrite& row);
  void raise_written(const MailboxId& peer, std::uint64_t version);
  // Under the database mutex, once COMMIT succeeded: a new session replaces the peer's.
  void install_session_committed(const MailboxId& peer, PeerState state);
  // The ratchet attempt of decrypt; says whether a failure counts toward a desynchronisation.
  asio::awaitable<OpenAttempt> open_with_ratchet(const protocol::Envelope& envelope);
  asio::awaitable<Result<protocol::PlaintextPayload>> open_with_resync_key(const protocol::Envelope& envelope);
  asio::awaitable<Result<crypto::Key32>> derive_resync_key(const MailboxId& peer);
  void remember_opened(const MailboxId& peer, const protocol::Envelope& envelope);
  static SessionSnapshot snapshot_of(const PeerState& state);

  const std::shared_ptr<IdentityService> identity_;
  const std::shared_ptr<KeyStore> keystore_;
  const std::shared_ptr<Database> db_;
  const base::Clock& clock_;
  std::function<void()> before_open_persist_;

  std::mutex sessions_mutex_;
  std::unordered_map<MailboxId, PeerState, MailboxIdHash> sessions_;  // guarded by sessions_mutex_
  // The last version drawn per peer; apart from the sessions, so that a new or reloaded session
  // never starts the count again. Guarded by sessions_mutex_.
  std::unordered_map<MailboxId, std::uint64_t, MailboxIdHash> issued_versions_;

  // Taken only under the database mutex; no other lock is taken while it is held.
  std::mutex written_mutex_;
  std::unordered_map<MailboxId, std::uint64_t, MailboxIdHash> written_versions_;  // guarded by written_mutex_

  std::mutex resync_mutex_;
  std::unordered_map<MailboxId, ResyncRecord, MailboxIdHash> resync_records_;             // guarded by resync_mutex_
  std::unordered_map<MailboxId, ResyncNonce, MailboxIdHash> latest_resync_nonce_;         // guarded by resync_mutex_
  std::unordered_map<MailboxId, std::vector<ResyncNonce>, MailboxIdHash> applied_nonces_;  // guarded by resync_mutex_
};

// The 81 bytes that bind a ciphertext to its routing: version, sender, recipient, epoch, index.
std::array<std::uint8_t, 81> envelope_associated_data(std::uint8_t version, const MailboxId& sender,
                                                      const MailboxId& recipient, std::uint64_t epoch,
                                                      std::uint64_t index);

}  // namespace tavrel::agent
