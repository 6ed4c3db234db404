/*
 * Keeps one ratchet session per peer in memory, seals and opens envelopes with it, and stores its
 * chains in the database sealed under the master key. A seal or open steps a chain under
 * sessions_mutex_, captures a snapshot with a per-peer version, and writes it after the lock is
 * released; a write older than one already landed is skipped, so writes may finish in any order.
 * Sessions begin in install_psk or load_session, change epoch in finish_dh_ratchet, and are
 * rebuilt from the PSK and a nonce in reset_session. Database commit hooks take sessions_mutex_,
 * so no database call may be made while holding it.
 */
#include "agent/services/crypto_service.hpp"

#include <sodium.h>

#include <cstring>
#include <string>

#include "agent/services/crypto/primitives.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kCryptoTarget = "tavrel_agent::services::crypto";
// Seconds added to created_at to fill expires_at: 2,592,000 / 86,400 is 30 days. Each persist sets
// both columns anew, so the period runs from the latest write.
constexpr std::uint64_t kSessionRowLifetime = 2'592'000;

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

}  // namespace

// Named rather than file-local: coroutine frames hold them across a wait.
namespace crypto_service_detail {

// A session row as load_session reads it back.
struct Stored {
  // The column is a signed 64-bit integer. The cast there and back keeps all 64 bits, so an epoch
  // with its top bit set comes back unchanged.
  std::uint64_t epoch = 0;
  std::uint64_t send_index = 0;
  std::uint64_t receive_index = 0;
  crypto::Key32 send_key;
  crypto::Key32 receive_key;
};
struct Loaded {
  std::optional<crypto::Key32> psk;  // none: no PSK row, nothing to install
  std::optional<Stored> stored;      // the newest readable row, if any
};

// What an open's ratchet step changed, so that a failed persist can take back exactly that and
// nothing else.
struct Rollback {
  // Used to look the chain up again after the wait. A pointer held across it could dangle, since
  // the session may be replaced or moved to another epoch meanwhile.
  std::uint64_t epoch = 0;
  crypto::Key32 key_before;
  std::uint64_t index_before = 0;
  // Where the chain stood right after this open's step. If the index differs when the persist
  // fails, another open has moved the chain and the rollback leaves it alone.
  std::uint64_t index_after = 0;
};

}  // namespace crypto_service_detail

namespace {

using base::WipeOnExit;

// Appends the low width bytes, least significant first: 258 with width 4 gives 02 01 00 00. Higher
// bytes are dropped without notice, so the value has to fit the width.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The inverse of put_le: it starts at the highest byte and shifts down to the first, so 02 01 00
// 00 gives 258. The caller checks that width bytes are there.
std::uint64_t get_le(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A PSK as stored at rest: the nonce, then the key sealed under the master key.
Result<crypto::Key32> open_psk_blob(const MasterKey& master, std::span<const std::uint8_t> blob) {
  // The size is checked before the blob is split, because taking the nonce from a shorter span is
  // undefined.
  if (blob.size() < crypto::kNonceSize) return fail(AgentError::crypto("corrupt PSK blob"));
  auto opened = aead_decrypt(master.span(), blob.first<crypto::kNonceSize>(), blob.subspan(crypto::kNonceSize),
                             label_bytes("psk-at-rest"));
  if (!opened) return fail(std::move(opened).error());
  // Set up before the length check, so the plaintext key is wiped on the error return as well as
  // on success.
  const WipeOnExit wipe(*opened);
  if (opened->size() != 32) return fail(AgentError::crypto("PSK length mismatch"));
  return crypto::Key32(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

crypto::Key32 copy_key(const crypto::Key32& key) { return crypto::Key32(key.span()); }

// Fills in what does not depend on the sealing. Nonce and ciphertext, and epoch and index where
// used, must be set before sign_envelope, whose signature covers them; an envelope left without an
// epoch is how a resync envelope is recognised. Each call draws a new message id, which later
// serves to spot duplicates.
protocol::Envelope envelope_shell(const MailboxId& own, const MailboxId& peer, std::uint64_t created_at) {
  protocol::Envelope e;
  e.protocol_version = kEnvelopeVersion;
  e.message_id = base::uuid_v7().bytes;
  e.sender_mailbox_id = own;
  e.recipient_mailbox_id = peer;
  e.created_at = created_at;
  e.ttl_ms = kEnvelopeTtlMs;
  e.encryption_scheme = protocol::EncryptionScheme::XChaCha20Poly1305;
  return e;
}

AgentError no_session_for_peer() { return AgentError::crypto("no session for peer"); }

}  // namespace

// Binds an envelope's routing and chain position to its ciphertext, so changing any of them makes
// opening fail. Offsets: version 0, sender 1, recipient 33, epoch 65, index 73, total 1 + 32 + 32
// + 8 + 8 = 81 bytes. Both sides must build the same bytes, so a change of layout breaks opening
// between old and new builds.
std::array<std::uint8_t, 81> envelope_associated_data(std::uint8_t version, const MailboxId& sender,
                                                      const MailboxId& recipient, std::uint64_t epoch,
                                                      std::uint64_t index) {
  std::array<std::uint8_t, 81> ad{};
  ad[0] = version;
  std::memcpy(ad.data() + 1, sender.data(), 32);
  std::memcpy(ad.data() + 33, recipient.data(), 32);
  // Both integers are big-endian: epoch 258 puts 1 in ad[71] and 2 in ad[72].
  for (int i = 0; i < 8; ++i) {
    ad[65 + i] = static_cast<std::uint8_t>(epoch >> (8 * (7 - i)));
    ad[73 + i] = static_cast<std::uint8_t>(index >> (8 * (7 - i)));
  }
  return ad;
}

std::size_t MailboxIdHash::operator()(const MailboxId& id) const noexcept {
  std::uint64_t h = 0;
  std::memcpy(&h, id.data(), sizeof h);  // ids are hashes already
  return static_cast<std::size_t>(h);
}

// Copies field by field, so a field added to the snapshot has to be added here and in snapshot_of,
// or it is silently left at its default.
SessionSnapshot SessionSnapshot::clone() const {
  SessionSnapshot s;
  s.epoch = epoch;
  s.send_index = send_index;
  s.receive_index = receive_index;
  s.send_key = copy_key(send_key);
  s.receive_key = copy_key(receive_key);
  s.own_ephemeral = own_ephemeral;
  s.peer_ephemeral = peer_ephemeral;
  return s;
}

// Holds a move-only signing key, so it is handed on by move and the key is wiped when its holder
// goes away.
struct CryptoService::OwnIdentity {
  MailboxId id{};
  SigningKey signing_key;
};

struct CryptoService::OpenAttempt {
  Result<protocol::PlaintextPayload> result;
  // False for refusals that say nothing about the session's state (a redelivered copy, an
  // envelope addressed elsewhere): they neither count toward a desynchronisation nor try the
  // resynchronisation key.
  bool counts = true;
};

CryptoService::CryptoService(std::shared_ptr<IdentityService> identity, std::shared_ptr<KeyStore> keystore,
                             std::shared_ptr<Database> db, const base::Clock& clock)
    : identity_(std::move(identity)), keystore_(std::move(keystore)), db_(std::move(db)), clock_(clock) {}

// Call with sessions_mutex_ held. It takes the current chains and the public ephemeral keys, but
// not the kept receive chains, the ephemeral secret or the epoch's start, so restoring from a
// snapshot brings back the chains alone.
SessionSnapshot CryptoService::snapshot_of(const PeerState& state) {
  const crypto::RatchetSession& r = state.ratchet;
  SessionSnapshot s;
  s.epoch = r.epoch;
  s.send_index = r.send.index;
  s.receive_index = r.receive.index;
  s.send_key = copy_key(r.send.key);
  s.receive_key = copy_key(r.receive.key);
  s.own_ephemeral = r.own_ephemeral_public;
  s.peer_ephemeral = r.peer_ephemeral_public;
  return s;
}

// Reads the identity row and the signing key in two calls and stops at the first failure. Only the
// resync path needs it; ordinary seals take the own id from the session.
asio::awaitable<Result<CryptoService::OwnIdentity>> CryptoService::own_identity() {
  auto row = co_await identity_->get_identity();
  if (!row) co_return fail(std::move(row).error());
  auto key = co_await identity_->load_signing_key();
  if (!key) co_return fail(std::move(key).error());
  auto id = parse_mailbox_id(row->mailbox_id);
  if (!id) co_return fail(std::move(id).error());
  co_return OwnIdentity{*id, std::move(*key)};
}

// ---------------------------------------------------------------------------------------------
// Pre-shared keys and persistence

Result<crypto::Key32> CryptoService::load_psk_blocking(const MailboxId& peer) {
  // Blocks on the database and the key store, so coroutines run it through spawn_blocking.
  const std::string peer_hex = hex(peer);
  auto stored = db_->with_connection([&](Connection& c) {
    const SqlValue params[] = {peer_hex};
    return c.query_value<Blob>(
        "SELECT psk_encrypted FROM pairing_keys pk JOIN contacts c ON pk.contact_id = c.contact_id "
        "WHERE c.mailbox_id = ?1",
        params);
  });
  // A failed query and a missing row both come back as not_found, so callers cannot tell them
  // apart here.
  if (!stored || !stored->has_value()) return fail(AgentError::not_found("no PSK for peer"));
  auto master = keystore_->load_master_key();
  if (!master) return fail(std::move(master).error());
  return open_psk_blob(*master, **stored);
}

// Needs sessions_mutex_ held, so that versions are drawn in the same order as the steps they
// describe. The first version of a peer is 1, because a new map entry starts at 0 and is raised
// before use.
std::uint64_t CryptoService::next_version_locked(const MailboxId& peer) { return ++issued_versions_[peer]; }

// Takes the state and its version under one hold of sessions_mutex_. Drawn apart, a higher version
// could carry an older state and overwrite the newer row. The write also carries the purge as long
// as an earlier reset's purge has not landed.
CryptoService::PendingWrite CryptoService::capture_locked(const MailboxId& peer, const PeerState& state) {
  return PendingWrite{snapshot_of(state), next_version_locked(peer), state.purge_from != 0};
}

// Ends the duty to purge once a write that carried it is stored. If a reset set purge_from to 7, a
// landed version 6 leaves it standing, while 7 or 8 clears it.
void CryptoService::purge_landed(const MailboxId& peer, std::uint64_t version) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) return;
  // A reset after this write drew a later version: its purge is still to come.
  if (it->second.purge_from != 0 && version >= it->second.purge_from) it->second.purge_from = 0;
}

// True when nothing newer, or equal, has been stored for the peer: with version 5 written, a late
// version 4 is refused and 6 goes ahead. The check has to run while the connection is held, or
// another write could land between it and the statement.
bool CryptoService::newer_than_written(const SessionRowWrite& row) {
  std::lock_guard lock(written_mutex_);
  auto it = written_versions_.find(row.peer);
  return it == written_versions_.end() || row.version > it->second;
}

// Taking the maximum means the mark does not fall back, whatever order the calls arrive in.
void CryptoService::raise_written(const MailboxId& peer, std::uint64_t version) {
  std::lock_guard lock(written_mutex_);
  std::uint64_t& last = written_versions_[peer];
  last = std::max(last, version);  // a skipped row leaves the newer mark as it is
}

void CryptoService::mark_row_written(const SessionRowWrite& row) { raise_written(row.peer, row.version); }

// Turns a captured write into a database row without touching the database. The two chain keys are
// sealed under different labels, so neither can be opened in the other's place. Failures are
// rewrapped as database errors that name the step that failed.
Result<SessionRowWrite> CryptoService::prepare_session_row(const MailboxId& peer, const PendingWrite& write) {
  const SessionSnapshot& snap = write.snapshot;
  auto master = keystore_->load_master_key();
  if (!master) return fail(AgentError::database("persist ratchet: master key: " + master.error().display()));
  auto send = aead_encrypt(master->span(), snap.send_key.span(), label_bytes("fs-send-chain"));
  if (!send) return fail(AgentError::database("persist ratchet: encrypt send: " + send.error().display()));
  auto recv = aead_encrypt(master->span(), snap.receive_key.span(), label_bytes("fs-recv-chain"));
  if (!recv) return fail(AgentError::database("persist ratchet: encrypt recv: " + recv.error().display()));

  const std::vector<std::uint8_t> send_sealed = send->joined();
  const std::vector<std::uint8_t> recv_sealed = recv->joined();
  SessionRowWrite row;
  row.peer = peer;
  row.version = write.version;
  row.purge_rows = write.purge_rows;
  // An epoch made by reset_session has its top bit set and so becomes a negative number here.
  row.epoch = static_cast<std::int64_t>(snap.epoch);
  // Layout, read back by load_session: send index (8 bytes), receive index (8), length of the
  // sealed send key (4), sealed send key, sealed receive key. The first three make the 20-byte
  // header; the receive key needs no length, as it runs to the end.
  row.value.reserve(20 + send_sealed.size() + recv_sealed.size());
  put_le(row.value, snap.send_index, 8);
  put_le(row.value, snap.receive_index, 8);
  put_le(row.value, send_sealed.size(), 4);
  row.value.insert(row.value.end(), send_sealed.begin(), send_sealed.end());
  row.value.insert(row.value.end(), recv_sealed.begin(), recv_sealed.end());
  row.message_count = static_cast<std::int64_t>(snap.send_index + snap.receive_index);
  row.created_at = static_cast<std::int64_t>(now());
  row.my_ephemeral.assign(snap.own_ephemeral.begin(), snap.own_ephemeral.end());
  if (snap.peer_ephemeral) row.peer_ephemeral.assign(snap.peer_ephemeral->begin(), snap.peer_ephemeral->end());
  return row;
}

Result<void> CryptoService::write_session_statements(Connection& c, const SessionRowWrite& row) {
  // The contact lookup rides inside each statement, so a plain persist is one statement and one
  // implicit transaction: it runs after every seal and every open.
  const std::string peer_hex = hex(row.peer);
  if (row.purge_rows) {
    // Rows of earlier epochs (or of an earlier reset) must not outlive the reset they precede.
    const SqlValue id[] = {peer_hex};
    // The purge also decides which row load_session finds. A reset epoch is stored as a negative
    // number and would sort below a leftover non-negative epoch under ORDER BY epoch DESC, so a
    // restart would bring back the old session.
    auto purged = c.execute_cached(
        "DELETE FROM forward_secrecy_sessions WHERE contact_id = "
        "(SELECT contact_id FROM contacts WHERE mailbox_id = ?1 LIMIT 1)",
        id);
    if (!purged) return fail(AgentError::database("persist ratchet: purge: " + purged.error().display()));
  }
  const SqlValue values[] = {peer_hex,
                             row.epoch,
                             row.my_ephemeral,
                             row.peer_ephemeral,
                             row.value,
                             row.message_count,
                             row.created_at,
                             static_cast<std::int64_t>(row.created_at + kSessionRowLifetime)};
  // The row of an existing (contact, epoch) is updated in place rather than deleted and inserted
  // again: the stored row is the same, and a send, which rewrites it every time, writes fewer pages.
  auto upserted = c.execute_cached(
      "INSERT INTO forward_secrecy_sessions (contact_id, epoch, my_ephemeral, peer_ephemeral, "
      "session_key_encrypted, message_count, created_at, expires_at) "
      // An empty blob binds as NULL; the column holds a zero-length blob when there is no peer key.
      "SELECT contact_id, ?2, ?3, COALESCE(?4, X''), ?5, ?6, ?7, ?8 FROM contacts WHERE mailbox_id = ?1 LIMIT 1 "
      "ON CONFLICT (contact_id, epoch) DO UPDATE SET my_ephemeral = excluded.my_ephemeral, "
      "peer_ephemeral = excluded.peer_ephemeral, session_key_encrypted = excluded.session_key_encrypted, "
      "message_count = excluded.message_count, created_at = excluded.created_at, expires_at = excluded.expires_at",
      values);
  if (!upserted) return fail(AgentError::database("persist ratchet: upsert: " + upserted.error().display()));
  // No row inserted: the contact is gone (and a purge before it had nothing to delete).
  if (*upserted == 0) return fail(AgentError::database("persist ratchet: no contact row for mailbox " + peer_hex));
  return {};
}

// The version check, the statements and the raised mark all run while the connection is held.
// Separated, an older row could pass the check and then overwrite a newer one.
Result<void> CryptoService::write_in_order(const SessionRowWrite& row) {
  // A write that lost the race to a newer one is done already: the stored row holds its step.
  auto body = [&](Connection& c) -> Result<void> {
    if (!newer_than_written(row)) return {};
    return write_session_statements(c, row);
  };
  auto written = [&] { mark_row_written(row); };
  // A purge is two statements and needs a transaction, with the mark raised in its commit hook. A
  // plain row is one statement that is committed once it succeeds, so the mark can follow
  // directly.
  if (row.purge_rows) return db_->with_transaction(body, written);
  return db_->with_connection([&](Connection& c) -> Result<void> {
    auto result = body(c);
    if (result) written();
    return result;
  });
}

Result<void> CryptoService::try_persist_blocking(const MailboxId& peer, const PendingWrite& write) {
  auto row = prepare_session_row(peer, write);
  if (!row) return fail(std::move(row).error());
  return write_in_order(*row);
}

// For a caller that already has a transaction open, so that the session row commits together with
// the caller's own rows. It leaves the written mark alone, because that transaction may still roll
// back; after the commit mark_row_written raises the mark and session_row_committed settles the
// purge.
Result<void> CryptoService::write_session_row(Connection& c, const SessionRowWrite& row) {
  if (!newer_than_written(row)) return {};
  if (!row.purge_rows) return write_session_statements(c, row);
  // The purge and the new row stand or fall together without ending the caller's transaction.
  if (auto opened = c.exec_batch("SAVEPOINT session_row"); !opened) return opened;
  auto written = write_session_statements(c, row);
  // SQLite ends the whole transaction itself on some errors, and the savepoint goes with it; hence
  // the check before naming it.
  if (!written && c.in_transaction()) (void)c.exec_batch("ROLLBACK TO session_row");
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE is needed after a
  // failure too.
  if (c.in_transaction()) (void)c.exec_batch("RELEASE session_row");
  return written;
}

// Call once the caller's transaction has committed. Earlier, a rollback would bring the old rows
// back with no later write left to purge them.
void CryptoService::session_row_committed(const SessionRowWrite& row) {
  if (row.purge_rows) purge_landed(row.peer, row.version);
}

void CryptoService::log_persist_failure(const MailboxId& peer, const AgentError& error) {
  const std::string peer_hex = hex(peer);
  const std::string text = error.display();
  base::log::warn(kCryptoTarget,
                  "persist_session_snapshot: silent-log fallback (FWD-AC-09 callers should use "
                  "try_persist_session_snapshot)",
                  {{"peer", peer_hex}, {"error", text}});
}

// Writes on a blocking thread and reports the result, for callers that must not go on without a
// stored row.
asio::awaitable<Result<void>> CryptoService::try_persist_session_snapshot(const MailboxId& peer,
                                                                         const PendingWrite& write) {
  // The job holds references to peer and write, so both must live until it has finished. The
  // caller ensures this by awaiting this coroutine directly.
  auto job = base::spawn_blocking([this, &peer, &write] { return try_persist_blocking(peer, write); });
  Result<void> result = co_await std::move(job);
  // A write skipped as outdated also counts as success here; the purge mark is cleared only if no
  // later reset has raised it above this version.
  if (result && write.purge_rows) purge_landed(peer, write.version);
  co_return result;
}

// For callers that go on when the write fails: the failure is logged, and the session in memory
// keeps its step, which the next write of this peer will store.
asio::awaitable<void> CryptoService::persist_session_snapshot(const MailboxId& peer, const PendingWrite& write) {
  Result<void> result = co_await try_persist_session_snapshot(peer, write);
  if (!result) log_persist_failure(peer, result.error());
}

// Starts a session from a new pairing. The PSK is derived from the shared secret and the chains
// are built before the job runs; the job then replaces the database rows and, in the commit hook,
// the session in memory. If the transaction fails, the live session and its rows stay as they
// were.
asio::awaitable<Result<void>> CryptoService::install_psk(const MailboxId& own, const MailboxId& peer,
                                                         std::span<const std::uint8_t, 32> shared_secret) {
  crypto::Key32 psk = hkdf_simple(shared_secret, "tavrel-psk-v1");
  PeerState fresh;
  fresh.ratchet = crypto::establish_chains(psk.span(), own, peer, now());

  auto job = base::spawn_blocking([this, &peer, &psk, &fresh]() -> Result<void> {
    auto master = keystore_->load_master_key();
    if (!master) return fail(std::move(master).error());
    // The label must match the one in open_psk_blob, or the stored PSK cannot be opened again.
    auto sealed = aead_encrypt(master->span(), psk.span(), label_bytes("psk-at-rest"));
    if (!sealed) return fail(std::move(sealed).error());
    const Blob stored = sealed->joined();
    const std::string peer_hex = hex(peer);
    const auto created_at = static_cast<std::int64_t>(now());
    // One transaction: a re-pairing must not leave rows of the earlier pairing (with larger epochs)
    // for the next start to restore, and a missing contact must not leave an orphan PSK row.
    auto replace_rows = [&](Connection& c) -> Result<void> {
      const SqlValue lookup[] = {peer_hex};
      auto contact = c.query_value_cached<std::string>("SELECT contact_id FROM contacts WHERE mailbox_id = ?1", lookup);
      if (!contact) return fail(std::move(contact).error());
      // Returning an error rolls back the transaction, so nothing is stored for a peer that has no
      // contact row.
      if (!contact->has_value()) return fail(AgentError::not_found("no contact for peer"));
      const SqlValue id[] = {**contact};
      if (auto d = c.execute_cached("DELETE FROM forward_secrecy_sessions WHERE contact_id = ?1", id); !d) {
        return fail(std::move(d).error());
      }
      const SqlValue row[] = {**contact, stored, created_at};
      auto upsert = c.execute_cached(
          "INSERT OR REPLACE INTO pairing_keys (contact_id, psk_encrypted, key_type, created_at) "
          "VALUES (?1, ?2, 'psk', ?3)",
          row);
      if (!upsert) return fail(std::move(upsert).error());
      return {};
    };
    // The fresh state is moved out only in the commit hook, so database and memory change
    // together.
    auto install = [&] { install_session_committed(peer, std::move(fresh)); };
    return db_->with_transaction(replace_rows, install);
  });
  Result<void> written = co_await std::move(job);
  if (!written) co_return written;

  {
    std::lock_guard lock(resync_mutex_);
    applied_nonces_.erase(peer);  // nonces of the earlier PSK say nothing about the new one
    latest_resync_nonce_.erase(peer);
  }
  co_return Result<void>{};
}

void CryptoService::install_session_committed(const MailboxId& peer, PeerState state) {
  // Still under the database mutex that committed the DELETE: every snapshot of the old session was
  // drawn before this version, so a write of one still on its way is skipped rather than bringing
  // a row of the old pairing back.
  std::uint64_t version = 0;
  {
    // Version and session change under one lock: a seal that captures its state after this sees
    // the new session and draws a higher version, so its write is not skipped.
    std::lock_guard lock(sessions_mutex_);
    version = next_version_locked(peer);
    sessions_.insert_or_assign(peer, std::move(state));  // the replaced session is wiped as it goes
  }
  // Raising the mark to a version that has no row of its own is what makes pending writes of the
  // old pairing count as outdated.
  raise_written(peer, version);
}

// Rebuilds sessions at start: chains fresh from the PSK, then overwritten by the stored row if one
// can be read. An error on one peer skips that peer, so the call itself reports no error and the
// count tells how many went through; peers without a PSK are included in it. The peers are taken
// by value because the jobs refer to them across waits.
asio::awaitable<Result<std::uint64_t>> CryptoService::load_session(std::vector<MailboxId> peers) {
  using crypto_service_detail::Loaded;
  using crypto_service_detail::Stored;

  std::uint64_t count = 0;
  std::optional<MailboxId> own;
  for (const MailboxId& peer : peers) {
    auto job = base::spawn_blocking([this, &peer]() -> Result<Loaded> {
      const std::string peer_hex = hex(peer);
      return db_->with_connection([&](Connection& c) -> Result<Loaded> {
        const SqlValue params[] = {peer_hex};
        auto psk_row = c.query_value<Blob>(
            "SELECT psk_encrypted FROM pairing_keys pk JOIN contacts c ON pk.contact_id = c.contact_id "
            "WHERE c.mailbox_id = ?1",
            params);
        if (!psk_row) return fail(std::move(psk_row).error());
        Loaded loaded;
        // An empty Loaded is not an error: it tells the loop below that this peer has never been
        // paired or has no PSK row.
        if (!psk_row->has_value()) return loaded;
        auto master = keystore_->load_master_key();
        if (!master) return fail(std::move(master).error());
        auto psk = open_psk_blob(*master, **psk_row);
        if (!psk) return fail(std::move(psk).error());
        loaded.psk = std::move(*psk);

        // Best effort from here: anything unreadable leaves the fresh session from the PSK.
        auto contact = c.query_value<std::string>("SELECT contact_id FROM contacts WHERE mailbox_id = ?1", params);
        if (!contact || !contact->has_value()) return loaded;
        auto stmt = c.prepare(
            "SELECT epoch, session_key_encrypted FROM forward_secrecy_sessions WHERE contact_id = ?1 "
            "ORDER BY epoch DESC LIMIT 1");
        if (!stmt) return loaded;
        const SqlValue id[] = {**contact};
        if (!stmt->bind_all(id)) return loaded;
        auto row = stmt->step();
        if (!row || !*row) return loaded;
        auto epoch = stmt->get<std::int64_t>(0);
        auto value = stmt->get<Blob>(1);
        if (!epoch || !value) return loaded;
        const Blob& v = *value;
        if (v.size() < 20) return loaded;
        // The length comes from the stored blob and is checked before it is used. It is at most 32
        // bits wide in a 64-bit variable, so 20 + l cannot overflow.
        const std::uint64_t l = get_le(v.data() + 16, 4);
        // Both sealed keys must at least hold their 24-byte nonce. The order matters: the
        // subtraction is reached only once v.size() is known to be 20 + l or more, as it would
        // wrap otherwise.
        if (l < 24 || v.size() < 20 + l || v.size() - (20 + l) < 24) return loaded;
        const auto all = std::span<const std::uint8_t>(v);
        // With l = 72, the send nonce is at bytes 20 to 43 and its ciphertext at 44 to 91; the
        // receive nonce is at 92 to 115 and its ciphertext runs from 116 to the end.
        auto send = aead_decrypt(master->span(), std::span<const std::uint8_t, 24>(v.data() + 20, 24),
                                 all.subspan(44, l - 24), label_bytes("fs-send-chain"));
        if (!send) return loaded;
        WipeOnExit wipe_send(*send);
        auto recv = aead_decrypt(master->span(), std::span<const std::uint8_t, 24>(v.data() + 20 + l, 24),
                                 all.subspan(44 + l), label_bytes("fs-recv-chain"));
        if (!recv) return loaded;
        WipeOnExit wipe_recv(*recv);
        // Checked before the fixed-size spans below are built, as they take 32 bytes on trust.
        if (send->size() != 32 || recv->size() != 32) return loaded;
        Stored s;
        s.epoch = static_cast<std::uint64_t>(*epoch);
        s.send_index = get_le(v.data(), 8);
        s.receive_index = get_le(v.data() + 8, 8);
        s.send_key = crypto::Key32(std::span<const std::uint8_t, 32>(send->data(), 32));
        s.receive_key = crypto::Key32(std::span<const std::uint8_t, 32>(recv->data(), 32));
        loaded.stored = std::move(s);
        return loaded;
      });
    });
    Result<Loaded> loaded = co_await std::move(job);
    if (!loaded) continue;
    if (!loaded->psk) {
      ++count;
      continue;
    }
    // The own mailbox id is read once, when the first peer with a PSK needs it, and reused for the
    // rest. If the read fails, this peer is skipped and the next one tries again.
    if (!own) {
      auto row = co_await identity_->get_identity();
      if (!row) continue;
      auto id = parse_mailbox_id(row->mailbox_id);
      if (!id) continue;
      own = *id;
    }
    PeerState state;
    state.ratchet = crypto::establish_chains(loaded->psk->span(), *own, peer, now());
    // Only epoch, indices and chain keys are restored. The ephemeral keys stay those that
    // establish_chains made, since the query does not read the stored ones.
    if (const auto& s = loaded->stored) {
      state.ratchet.set_chains(s->epoch, s->send_index, s->receive_index, s->send_key.span(), s->receive_key.span());
    }
    {
      std::lock_guard lock(sessions_mutex_);
      sessions_.insert_or_assign(peer, std::move(state));
    }
    ++count;
  }
  co_return count;
}

// The second number is the receive index, not the send index.
asio::awaitable<Result<std::pair<std::uint64_t, std::uint64_t>>> CryptoService::session_epoch(const MailboxId& peer) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) co_return fail(AgentError::not_found("no session for peer"));
  co_return std::pair{it->second.ratchet.epoch, it->second.ratchet.receive.index};
}

std::optional<SessionSnapshot> CryptoService::snapshot_now(const MailboxId& peer) {
  std::lock_guard lock(sessions_mutex_);
  if (auto it = sessions_.find(peer); it != sessions_.end()) return snapshot_of(it->second);
  return std::nullopt;
}

asio::awaitable<std::optional<SessionSnapshot>> CryptoService::session_snapshot(const MailboxId& peer) {
  co_return snapshot_now(peer);
}

// Puts the chains of an earlier snapshot back, both in memory and in the database. Kept receive
// chains and ephemeral keys of a live session stay as they are. With no session in memory only the
// row is written.
asio::awaitable<void> CryptoService::restore_session(const MailboxId& peer, SessionSnapshot snapshot) {
  PendingWrite write;
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(peer); it != sessions_.end()) {
      it->second.ratchet.set_chains(snapshot.epoch, snapshot.send_index, snapshot.receive_index,
                                    snapshot.send_key.span(), snapshot.receive_key.span());
      // A purge still owed by an earlier reset has to travel with this write as with any other.
      write.purge_rows = it->second.purge_from != 0;
    }
    // The restored state is older but gets a new version; under its former one the write would be
    // skipped as outdated.
    write.version = next_version_locked(peer);
  }
  write.snapshot = std::move(snapshot);
  co_await persist_session_snapshot(peer, write);
}

// Takes back a seal whose envelope is not going to be sent, so that the peer does not find a gap
// in the chain. It does nothing once anything else has moved or replaced the send chain, because
// later envelopes already depend on it.
asio::awaitable<void> CryptoService::undo_send_step(const MailboxId& peer, SendStep step) {
  std::optional<PendingWrite> write;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) co_return;
    crypto::Chain& send = it->second.ratchet.send;
    // A step taken at index 5 may be undone only while the chain stands at 6 in the same epoch
    // with the key that step left behind. The key comparison catches a replaced session that
    // happens to have the same epoch and index; it runs in constant time because it compares
    // secrets.
    const bool untouched = it->second.ratchet.epoch == step.epoch && send.index == step.index + 1 &&
                           sodium_memcmp(send.key.data(), step.key_after.data(), 32) == 0;
    if (!untouched) co_return;
    send.key = std::move(step.key_before);
    send.index = step.index;
    // Captured with a new version, so this write supersedes the one that stored the step now
    // undone.
    write = capture_locked(peer, it->second);
  }
  co_await persist_session_snapshot(peer, *write);
}

// Rebuilds the session from the PSK and the nonce alone, so two sides holding the same two values
// reach the same keys and epoch however far their chains had drifted apart. The PSK is loaded
// before anything changes, so a failure there leaves the session untouched. The later database
// write may fail without failing the reset.
asio::awaitable<Result<void>> CryptoService::reset_session(const MailboxId& peer, const ResyncNonce& nonce) {
  auto psk_job = base::spawn_blocking([this, &peer] { return load_psk_blocking(peer); });
  Result<crypto::Key32> psk = co_await std::move(psk_job);
  if (!psk) co_return fail(std::move(psk).error());

  const crypto::Prk prk = crypto::hkdf_extract(psk->span());
  // Sized for the longer label, 19 bytes plus the 32-byte nonce. The first use fills 16 + 32 = 48
  // bytes and passes only those.
  std::array<std::uint8_t, 19 + 32> info{};
  std::memcpy(info.data(), "tavrel-resync-v1", 16);
  std::memcpy(info.data() + 16, nonce.data(), 32);
  const crypto::Key32 k1 = crypto::hkdf_expand(prk, std::span<const std::uint8_t>(info.data(), 48));
  // Overwrites the buffer from the start, so none of the first info remains. The different label
  // makes k2 independent of k1.
  std::memcpy(info.data(), "tavrel-resync-epoch", 19);
  std::memcpy(info.data() + 19, nonce.data(), 32);
  const crypto::Key32 k2 = crypto::hkdf_expand(prk, info);
  std::uint64_t new_epoch = 0;
  // Takes the first eight bytes of k2 as a big-endian number, so the result does not depend on the
  // machine's byte order.
  for (int i = 0; i < 8; ++i) new_epoch = (new_epoch << 8) | k2.data()[i];
  // Puts the epoch at 2^63 or above: a first byte of 0x12 becomes 0x92.
  new_epoch |= std::uint64_t{1} << 63;

  std::optional<PendingWrite> write;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) co_return fail(AgentError::not_found("no session for peer"));
    PeerState& state = it->second;
    crypto::RatchetSession& r = state.ratchet;
    crypto::ChainPair chains = crypto::derive_chain_pair(k1.span(), r.own_id, r.peer_id, label_bytes("resync-step"));
    r.set_chains(new_epoch, 0, 0, chains.send.span(), chains.receive.span());
    // Receive chains kept from earlier epochs go too, so an envelope still under way from before
    // the reset no longer finds its chain.
    r.kept.clear();  // each kept key is wiped as it goes
    r.epoch_start = now();
    crypto::EphemeralKeyPair fresh = crypto::generate_ephemeral();
    r.own_ephemeral_public = fresh.public_key;
    r.own_ephemeral_secret = std::move(fresh.secret);
    // The pending epoch step belonged to the ephemeral key just replaced. Left set,
    // start_dh_ratchet would offer the new key as if it had already been sent.
    state.own_step_since.reset();
    // The DELETE and the new row go together: a failure leaves the old rows whole, and every later
    // write of this peer carries the purge until one of them lands.
    write = capture_locked(peer, state);
    write->purge_rows = true;
    // Stays set until a write with this version or a later one has landed, see purge_landed.
    state.purge_from = write->version;
  }
  co_await persist_session_snapshot(peer, *write);
  {
    std::lock_guard lock(resync_mutex_);
    // Failure count, in-flight mark and time of the last request go together, so the new session
    // starts without them.
    resync_records_.erase(peer);
    latest_resync_nonce_.erase(peer);
    // Recorded so that resync_nonce_applied can recognise this nonce. Applying it a second time
    // would derive the same keys and put both indices back to 0.
    applied_nonces_[peer].push_back(nonce);
  }
  const std::string short_peer = hex(std::span<const std::uint8_t>(peer.data(), 8));
  base::log::info(kCryptoTarget, "session reset applied", {{"peer", short_peer}, {"new_epoch", new_epoch}});
  co_return Result<void>{};
}

// ---------------------------------------------------------------------------------------------
// Sealing and opening

asio::awaitable<Result<protocol::Envelope>> CryptoService::encrypt(const MailboxId& peer,
                                                                   const protocol::PlaintextPayload& payload) {
  // The session already holds the own mailbox id (taken from the identity record when it was
  // installed or loaded), so a seal reads only the signing key: one identity call less per message.
  auto signing_key = co_await identity_->load_signing_key();
  if (!signing_key) co_return fail(std::move(signing_key).error());

  auto sealed = seal_envelope(peer, payload, *signing_key);
  if (!sealed) co_return fail(std::move(sealed).error());
  protocol::Envelope envelope = std::move(sealed->envelope);

  std::optional<PendingWrite> write;
  {
    std::lock_guard lock(sessions_mutex_);
    // The lock was free between the seal and here, so the snapshot may already hold a later seal's
    // step. That is harmless: it includes this step too, and versions settle the order of the
    // writes.
    if (auto it = sessions_.find(peer); it != sessions_.end()) write = capture_locked(peer, it->second);
  }
  // A failed write is logged and the envelope is still returned.
  if (write) co_await persist_session_snapshot(peer, *write);
  co_return envelope;
}

// Steps the send chain and seals with the message key. The caller has to persist the session
// afterwards; nothing is written here. The returned step lets undo_send_step take the seal back.
Result<CryptoService::SealedStep> CryptoService::seal_envelope(const MailboxId& peer,
                                                               const protocol::PlaintextPayload& payload,
                                                               const SigningKey& signing_key) {
  std::optional<crypto::Key32> message_key;
  SendStep step;
  MailboxId own_id{};
  {
    // Only the step needs the lock. Each caller leaves with its own index and message key, so
    // encoding, encryption and signing can run in parallel outside it.
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) return fail(no_session_for_peer());
    crypto::RatchetSession& r = it->second.ratchet;
    own_id = r.own_id;
    step.epoch = r.epoch;
    step.index = r.send.index;
    // Copied before ratchet_step, which overwrites the chain key in place.
    step.key_before = copy_key(r.send.key);
    message_key = crypto::ratchet_step(r.send, r.send_label, r.lower_id, r.higher_id, step.epoch);
    step.key_after = copy_key(r.send.key);
  }
  const std::uint64_t epoch = step.epoch;
  const std::uint64_t index = step.index;

  // Uses the epoch and index noted under the lock, not the session's present ones, which may have
  // moved on by now.
  const auto ad = envelope_associated_data(kEnvelopeVersion, own_id, peer, epoch, index);
  auto encoded = protocol::encode_plaintext_payload(payload);
  if (!encoded) return fail(AgentError::crypto("serialize plaintext: " + encoded.error().message));
  WipeOnExit wipe_plain(*encoded);
  auto sealed = aead_encrypt(message_key->span(), *encoded, ad);
  if (!sealed) return fail(std::move(sealed).error());

  protocol::Envelope envelope = envelope_shell(own_id, peer, now());
  envelope.nonce = sealed->nonce;
  envelope.ciphertext = std::move(sealed->ciphertext);
  envelope.epoch = epoch;
  envelope.message_index = index;
  sign_envelope(envelope, signing_key);
  return SealedStep{std::move(envelope), std::move(step)};
}

// A seal for callers that store the envelope themselves. The session row is prepared but not
// written, so it can go into the caller's transaction through write_session_row. It loads the
// master key and does not suspend.
Result<SealedForStore> CryptoService::seal_for_store(const MailboxId& peer, const protocol::PlaintextPayload& payload,
                                                     const SigningKey& signing_key) {
  auto sealed = seal_envelope(peer, payload, signing_key);
  if (!sealed) return fail(std::move(sealed).error());
  SealedForStore out;
  out.envelope = std::move(sealed->envelope);
  out.step = std::move(sealed->step);

  std::optional<PendingWrite> write;
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(peer); it != sessions_.end()) write = capture_locked(peer, it->second);
  }
  if (write) {
    auto row = prepare_session_row(peer, *write);
    if (row) {
      out.session_row = std::move(*row);
    } else {
      // A row that cannot be prepared does not fail the seal: the envelope is returned and the
      // error travels beside it for the caller to judge.
      out.session_row_error = std::move(row).error();
    }
  }
  return out;
}

// Seals and measures the encoded envelope, and takes the step back if it is larger than limit, so
// an oversized message uses up no index. A size equal to limit passes: with a limit of 1000, 1000
// bytes are sealed and 1001 give TooLarge.
asio::awaitable<Result<SealOutcome>> CryptoService::encrypt_to_wire(const MailboxId& peer,
                                                                    const protocol::PlaintextPayload& payload,
                                                                    std::size_t limit) {
  // As in encrypt: the own id comes from the session, only the signing key from the identity.
  auto signing_key = co_await identity_->load_signing_key();
  if (!signing_key) co_return fail(std::move(signing_key).error());
  // Encoded before the lock is taken and the chain stepped, so a payload that cannot be encoded
  // costs no key and the lock is held for less time.
  auto encoded = protocol::encode_plaintext_payload(payload);
  if (!encoded) co_return fail(AgentError::crypto("serialize plaintext: " + encoded.error().message));
  WipeOnExit wipe_plain(*encoded);

  std::optional<SealOutcome> outcome;
  std::optional<PendingWrite> write;
  {
    // Held from the step through the size decision, so nothing steps this chain between the step
    // and its undo.
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) co_return fail(no_session_for_peer());
    PeerState& state = it->second;
    crypto::RatchetSession& r = state.ratchet;
    // Serves both outcomes: the way back if the envelope is too large, and key_before of the
    // returned step if it is not.
    SessionSnapshot before = snapshot_of(state);
    const std::uint64_t epoch = r.epoch;
    const std::uint64_t index = r.send.index;
    crypto::Key32 message_key = crypto::ratchet_step(r.send, r.send_label, r.lower_id, r.higher_id, epoch);
    const auto ad = envelope_associated_data(kEnvelopeVersion, r.own_id, peer, epoch, index);
    auto sealed = aead_encrypt(message_key.span(), *encoded, ad);
    if (!sealed) co_return fail(std::move(sealed).error());
    protocol::Envelope envelope = envelope_shell(r.own_id, peer, now());
    envelope.nonce = sealed->nonce;
    envelope.ciphertext = std::move(sealed->ciphertext);
    envelope.epoch = epoch;
    envelope.message_index = index;
    sign_envelope(envelope, *signing_key);
    auto bytes = protocol::encode_envelope(envelope);
    if (!bytes) co_return fail(AgentError::crypto("measure envelope serialize: " + bytes.error().message));
    // Measured after signing, so the size includes the signature and is that of the finished
    // encoding.
    const std::size_t size = bytes->size();
    if (size > limit) {
      // The snapshot also holds the receive chain. Writing it back changes nothing there, because
      // the lock has been held since it was taken.
      r.set_chains(before.epoch, before.send_index, before.receive_index, before.send_key.span(),
                   before.receive_key.span());
      outcome = SealOutcome(seal_outcome::TooLarge{size, limit});
    } else {
      SendStep step{epoch, index, std::move(before.send_key), copy_key(r.send.key)};
      outcome = SealOutcome(seal_outcome::Sealed{std::move(envelope), size, std::move(step)});
    }
    // Captured in both outcomes. After an undo the row merely repeats the earlier chains under a
    // new version.
    write = capture_locked(peer, state);
  }
  co_await persist_session_snapshot(peer, *write);
  co_return std::move(*outcome);
}

// Notes an envelope as opened, so that open_with_ratchet refuses a second copy before touching a
// chain. The list drops its oldest entry beyond kRecentOpenedPerPeer. Without a session there is
// nowhere to keep the mark, and the call does nothing.
void CryptoService::remember_opened(const MailboxId& peer, const protocol::Envelope& envelope) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) return;
  auto& recent = it->second.recent_opened;
  // A missing epoch or index is noted as 0, exactly as open_with_ratchet builds its mark; the two
  // must agree or duplicates would not match.
  recent.push_back({envelope.message_id, envelope.epoch.value_or(0), envelope.message_index.value_or(0)});
  while (recent.size() > kRecentOpenedPerPeer) recent.pop_front();
}

// Opens with the receive chain of the envelope's epoch: step under the lock, persist without it,
// and only then hand out the payload. If the step cannot be stored, it is taken back in memory and
// an error returned, so that no message is acknowledged whose step a restart would forget.
asio::awaitable<CryptoService::OpenAttempt> CryptoService::open_with_ratchet(const protocol::Envelope& envelope) {
  const MailboxId& sender = envelope.sender_mailbox_id;
  const std::uint64_t epoch = envelope.epoch.value_or(0);
  const std::uint64_t index_claimed = envelope.message_index.value_or(0);

  using crypto_service_detail::Rollback;
  std::optional<protocol::PlaintextPayload> payload;
  std::optional<AgentError> undecodable;
  std::optional<PendingWrite> write;
  Rollback rollback;
  {
    std::lock_guard lock(sessions_mutex_);
    auto it = sessions_.find(sender);
    if (it == sessions_.end()) co_return OpenAttempt{fail(AgentError::crypto("no session for sender")), true};
    PeerState& state = it->second;
    crypto::RatchetSession& r = state.ratchet;
    if (envelope.recipient_mailbox_id != r.own_id) {
      co_return OpenAttempt{fail(AgentError::crypto("envelope not addressed to this agent")), false};
    }
    // Compared before any chain is stepped. A match does not count as a failure, so redelivered
    // copies cannot push the peer toward a desynchronisation.
    const OpenedMark mark{envelope.message_id, epoch, index_claimed};
    for (const OpenedMark& m : state.recent_opened) {
      if (m == mark) co_return OpenAttempt{fail(AgentError(AgentErrorKind::kDecryptionFailed)), false};
    }
    // Points into the session, so it is valid only while the lock is held.
    auto chain = r.receive_chain_for_epoch(epoch);
    if (!chain) co_return OpenAttempt{fail(convert_crypto_error(chain.error())), true};
    crypto::Chain& c = **chain;
    rollback.epoch = epoch;
    // Saved before the step, which overwrites key and index in place.
    rollback.key_before = copy_key(c.key);
    rollback.index_before = c.index;
    // Takes exactly one step, whatever index the envelope claims; that index enters only through
    // the associated data. With the chain at 3, an envelope sealed at 5 meets the wrong key,
    // fails, and leaves the chain at 3.
    crypto::Key32 message_key = crypto::ratchet_step(c, r.receive_label, r.lower_id, r.higher_id, epoch);
    rollback.index_after = c.index;

    // Built from the envelope's own fields, so a version, sender, epoch or index altered on the
    // way makes the open fail.
    const auto ad = envelope_associated_data(envelope.protocol_version, sender, envelope.recipient_mailbox_id, epoch,
                                             index_claimed);
    auto opened = crypto::aead_open(message_key.span(), envelope.nonce, envelope.ciphertext, ad);
    if (!opened) {
      // A duplicate, replay or forgery must not cost the sender its next message: the chain goes
      // back to where it stood.
      c.key = std::move(rollback.key_before);
      c.index = rollback.index_before;
      co_return OpenAttempt{fail(AgentError(AgentErrorKind::kDecryptionFailed)), true};
    }
    WipeOnExit wipe_plain(*opened);
    auto decoded = protocol::decode_plaintext_payload(*opened);
    if (decoded) {
      payload = std::move(*decoded);
    } else {
      // The key was the sender's, so the step stands and is stored like any other: left in memory
      // only, a restart would take the chain back one key and the sender's next message would fail.
      undecodable = AgentError::crypto("deserialize plaintext: " + decoded.error().message);
    }
    write = capture_locked(sender, state);
  }

  // If set, the hook runs after the step in memory and before its write, on a blocking thread and
  // with no lock held.
  if (before_open_persist_) {
    auto hook = base::spawn_blocking([this] { before_open_persist_(); });
    co_await std::move(hook);
  }
  // The lock is free during this wait, so other seals and opens may change the session; the
  // rollback below checks for that.
  Result<void> persisted = co_await try_persist_session_snapshot(sender, *write);
  if (persisted) {
    // Known as opened even when it does not decode: a copy of it is a duplicate, not a failure.
    remember_opened(sender, envelope);
    if (undecodable) co_return OpenAttempt{fail(std::move(*undecodable)), true};
    co_return OpenAttempt{std::move(*payload), true};
  }

  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(sender); it != sessions_.end()) {
      // Only the chain this open stepped, and only if nothing has moved it since.
      auto chain = it->second.ratchet.receive_chain_for_epoch(rollback.epoch);
      if (chain && (*chain)->index == rollback.index_after) {
        (*chain)->key = std::move(rollback.key_before);
        (*chain)->index = rollback.index_before;
      }
    }
  }
  const std::string peer_hex = hex(sender);
  const std::string error = persisted.error().display();
  base::log::error(kCryptoTarget, "FWD-AC-09: ratchet persist failed, rolled back in-memory advance; refusing to ACK",
                   {{"peer", peer_hex}, {"error", error}});
  // The caller gets the storage error and no payload. As the envelope was not noted as opened, a
  // redelivered copy can still be opened.
  co_return OpenAttempt{fail(std::move(persisted).error()), true};
}

// Opening by the ratchet alone: no resync key is tried and no failure is counted.
// Resynchronisation goes through decrypt_resync_envelope.
asio::awaitable<Result<protocol::PlaintextPayload>> CryptoService::decrypt(const protocol::Envelope& envelope) {
  OpenAttempt attempt = co_await open_with_ratchet(envelope);
  co_return std::move(attempt.result);
}

// ---------------------------------------------------------------------------------------------
// Epoch steps

Result<bool> CryptoService::epoch_step_due(const MailboxId& peer) {
  // Tells whether a new DH step should begin, by the number of sends in the epoch or by its age.
  // It changes nothing; start_dh_ratchet begins the step.
  const std::uint64_t t = now();
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) return fail(no_session_for_peer());
  const PeerState& state = it->second;
  // One outstanding step at a time: until the peer answers, or 300 s pass, no new one is due.
  if (state.own_step_since && state.ratchet.own_ephemeral_secret.has_value() &&
      t - *state.own_step_since < kPendingStepResendSeconds) {
    return false;
  }
  // The comparison is strict: an index equal to kEpochStepAfterSends is not yet due, the next one
  // is.
  if (state.ratchet.send.index > kEpochStepAfterSends) return true;
  return t - state.ratchet.epoch_start >= kEpochStepAfterSeconds;  // wrapping: a future start is due
}

asio::awaitable<Result<bool>> CryptoService::needs_epoch_ratchet(const MailboxId& peer) {
  co_return epoch_step_due(peer);
}

// Gives the public key to send to the peer as this side's half of an epoch step. The chains stay
// as they are until finish_dh_ratchet gets the peer's half, so messages go on under the current
// epoch.
asio::awaitable<Result<std::array<std::uint8_t, 32>>> CryptoService::start_dh_ratchet(const MailboxId& peer) {
  const std::uint64_t t = now();
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) co_return fail(no_session_for_peer());
  PeerState& state = it->second;
  crypto::RatchetSession& r = state.ratchet;
  // Both conditions are needed: finish_dh_ratchet leaves a fresh secret behind but clears
  // own_step_since, so a secret alone does not mean that a step is pending.
  if (state.own_step_since && r.own_ephemeral_secret.has_value()) {
    // Re-sending the pending key lets crossing and repeated steps converge on one secret.
    state.own_step_since = t;
    co_return r.own_ephemeral_public;
  }
  crypto::EphemeralKeyPair fresh = crypto::generate_ephemeral();
  r.own_ephemeral_public = fresh.public_key;
  r.own_ephemeral_secret = std::move(fresh.secret);  // the old secret is wiped as it goes
  state.own_step_since = t;
  co_return r.own_ephemeral_public;
}

// Completes an epoch step with the peer's public key: new chains from the shared secret, the epoch
// one higher, both indices at 0. This changes memory only; the next write captured for the peer
// carries the new epoch.
asio::awaitable<Result<void>> CryptoService::finish_dh_ratchet(const MailboxId& peer,
                                                               const std::array<std::uint8_t, 32>& peer_key) {
  const std::uint64_t t = now();
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) co_return fail(no_session_for_peer());
  PeerState& state = it->second;
  crypto::RatchetSession& r = state.ratchet;
  // A repeated key is accepted without another step. Stepping again would raise the epoch on this
  // side alone.
  if (r.peer_ephemeral_public == peer_key) co_return Result<void>{};
  if (!r.own_ephemeral_secret.has_value()) {
    co_return fail(convert_crypto_error(crypto::CryptoError(crypto::CryptoErrorKind::kRatchet,
                                                            "no ephemeral secret for ratchet")));
  }
  auto shared = crypto::ephemeral_dh(r.own_ephemeral_secret, peer_key);
  // Returned before anything is changed, so a key that the DH refuses leaves the session as it
  // was.
  if (!shared) co_return fail(convert_crypto_error(shared.error()));
  crypto::ChainPair chains = crypto::derive_chain_pair(shared->span(), r.own_id, r.peer_id, label_bytes("ratchet-step"));
  // Must come before set_chains, which overwrites the receive chain. The kept copy is what lets
  // envelopes sealed under the old epoch still open.
  r.keep_receive_chain(t);
  r.set_chains(r.epoch + 1, 0, 0, chains.send.span(), chains.receive.span());
  r.epoch_start = t;
  // The secret that went into this epoch is replaced at once, so it serves for one step and is not
  // left in memory.
  crypto::EphemeralKeyPair fresh = crypto::generate_ephemeral();
  r.own_ephemeral_public = fresh.public_key;
  r.own_ephemeral_secret = std::move(fresh.secret);
  r.peer_ephemeral_public = peer_key;
  state.own_step_since.reset();
  co_return Result<void>{};
}

// The public key that the next finish_dh_ratchet will use. That call replaces it, so a caller who
// has to tell the peer which key went into the step must read it first.
asio::awaitable<Result<std::array<std::uint8_t, 32>>> CryptoService::pending_ratchet_pubkey(const MailboxId& peer) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end()) co_return fail(no_session_for_peer());
  co_return it->second.ratchet.own_ephemeral_public;
}

// Recognises a repeat of the key used in the latest finished step. Earlier keys are not
// remembered, and an unknown peer gives false.
asio::awaitable<bool> CryptoService::epoch_ratchet_key_seen(const MailboxId& peer,
                                                            const std::array<std::uint8_t, 32>& key) {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(peer);
  co_return it != sessions_.end() && it->second.ratchet.peer_ephemeral_public == key;
}

// ---------------------------------------------------------------------------------------------
// Resynchronisation

asio::awaitable<Result<crypto::Key32>> CryptoService::derive_resync_key(const MailboxId& peer) {
  // Derived from the PSK rather than from a chain, so it still works when the two sides' chains no
  // longer match.
  auto job = base::spawn_blocking([this, &peer] { return load_psk_blocking(peer); });
  Result<crypto::Key32> psk = co_await std::move(job);
  if (!psk) co_return fail(std::move(psk).error());
  co_return hkdf_simple(psk->span(), "tavrel-resync-envelope-v1");
}

// Seals a payload under the resync key and steps no chain, so it needs no persisting and works
// without a session in memory. Epoch and index stay unset in the envelope, which is what makes the
// receiver try this key.
asio::awaitable<Result<protocol::Envelope>> CryptoService::encrypt_resync_envelope(
    const MailboxId& peer, const protocol::PlaintextPayload& payload) {
  auto own = co_await own_identity();
  if (!own) co_return fail(std::move(own).error());
  auto key = co_await derive_resync_key(peer);
  if (!key) co_return fail(std::move(key).error());
  auto encoded = protocol::encode_plaintext_payload(payload);
  if (!encoded) co_return fail(AgentError::crypto("serialize resync: " + encoded.error().message));
  WipeOnExit wipe_plain(*encoded);
  // The unset epoch and index count as 0 here, as they do in open_with_resync_key.
  const auto ad = envelope_associated_data(kEnvelopeVersion, own->id, peer, 0, 0);
  auto sealed = aead_encrypt(key->span(), *encoded, ad);
  if (!sealed) co_return fail(std::move(sealed).error());
  protocol::Envelope envelope = envelope_shell(own->id, peer, now());
  envelope.nonce = sealed->nonce;
  envelope.ciphertext = std::move(sealed->ciphertext);
  // Signed last, since the signature covers the nonce and ciphertext set just above.
  sign_envelope(envelope, own->signing_key);
  co_return envelope;
}

// The counterpart of encrypt_resync_envelope. It checks neither the recipient nor duplicates;
// decrypt_resync_envelope has done both before it calls this.
asio::awaitable<Result<protocol::PlaintextPayload>> CryptoService::open_with_resync_key(
    const protocol::Envelope& envelope) {
  auto key = co_await derive_resync_key(envelope.sender_mailbox_id);
  if (!key) co_return fail(std::move(key).error());
  const auto ad = envelope_associated_data(envelope.protocol_version, envelope.sender_mailbox_id,
                                           envelope.recipient_mailbox_id, 0, 0);
  auto opened = crypto::aead_open(key->span(), envelope.nonce, envelope.ciphertext, ad);
  if (!opened) co_return fail(AgentError(AgentErrorKind::kDecryptionFailed));
  WipeOnExit wipe_plain(*opened);
  auto decoded = protocol::decode_plaintext_payload(*opened);
  if (!decoded) co_return fail(AgentError::crypto("deserialize plaintext: " + decoded.error().message));
  // The resync key does not change from one message to the next, so it would open a copy again.
  // The mark is what makes the next copy stop in open_with_ratchet.
  remember_opened(envelope.sender_mailbox_id, envelope);
  co_return std::move(*decoded);
}

// Opens an envelope by the ratchet first and then, if it carries no epoch, by the resync key, and
// keeps count of failures in a row. Enough of them turn the answer from Failed into Desync, which
// gives both epochs and the sender for starting a resynchronisation.
asio::awaitable<ResyncDecryptOutcome> CryptoService::decrypt_resync_envelope(const protocol::Envelope& envelope) {
  const MailboxId& sender = envelope.sender_mailbox_id;

  // A misrouted or replayed envelope never reaches a chain and says nothing about our session.
  std::optional<MailboxId> own;
  {
    std::lock_guard lock(sessions_mutex_);
    if (auto it = sessions_.find(sender); it != sessions_.end()) own = it->second.ratchet.own_id;
  }
  // Without a session for the sender the own id comes from the identity record, so a resync
  // envelope is checked for its address in that case too.
  if (!own) {
    auto row = co_await identity_->get_identity();
    if (row) {
      if (auto id = parse_mailbox_id(row->mailbox_id)) own = *id;
    }
  }
  if (own && envelope.recipient_mailbox_id != *own) {
    co_return resync_outcome::Failed{AgentError::crypto("envelope not addressed to this agent")};
  }

  OpenAttempt attempt = co_await open_with_ratchet(envelope);
  std::optional<protocol::PlaintextPayload> payload;
  if (attempt.result) {
    payload = std::move(*attempt.result);
  } else if (!attempt.counts) {
    // Leaves before the failure count is touched.
    co_return resync_outcome::Failed{std::move(attempt.result).error()};
  } else if (!envelope.epoch) {
    // A failed ratchet attempt has put its chain back, so trying a second key costs nothing. If
    // this fails too, the error reported below is still the one from the ratchet.
    auto resync = co_await open_with_resync_key(envelope);
    if (resync) payload = std::move(*resync);
  }

  // Taken only after the last wait. Further down sessions_mutex_ is taken while this is held, so
  // code elsewhere must not take the two in the opposite order.
  std::lock_guard records_lock(resync_mutex_);
  if (payload) {
    // One success ends the run of failures. It also drops the in-flight mark and the time of the
    // last request, which live in the same record.
    resync_records_.erase(sender);
    co_return resync_outcome::Opened{std::move(*payload)};
  }
  ResyncRecord& record = resync_records_[sender];
  // Stops at the maximum instead of wrapping to 0, which would turn a lasting desynchronisation
  // back into a plain failure.
  if (record.failures != UINT32_MAX) ++record.failures;
  // The failure that reaches kDesyncAfterFailures gives Desync, and so does each one after it
  // until a success or a reset erases the record.
  if (record.failures < kDesyncAfterFailures) co_return resync_outcome::Failed{std::move(attempt.result).error()};
  std::uint64_t our_epoch = 0;
  {
    std::lock_guard sessions_lock(sessions_mutex_);
    if (auto it = sessions_.find(sender); it != sessions_.end()) our_epoch = it->second.ratchet.epoch;
  }
  co_return resync_outcome::Desync{record.failures, our_epoch, envelope.epoch.value_or(0), sender};
}

// Tells whether a resync request is still awaiting its answer. The mark is dropped here, on
// asking, once kResyncInFlightSeconds have passed, so a lost answer does not block later requests.
asio::awaitable<bool> CryptoService::resync_in_flight(const MailboxId& peer) {
  const std::uint64_t t = now();
  std::lock_guard lock(resync_mutex_);
  auto it = resync_records_.find(peer);
  if (it == resync_records_.end() || !it->second.in_flight) co_return false;
  ResyncRecord& record = it->second;
  // A clock reading of 0 is not taken as a time; the mark then stays as it is.
  if (t != 0 && record.last_sent_at) {
    // If the clock has gone back, the elapsed time counts as 0 and the request stays in flight:
    // sent at 100 and asked at 90, it has waited 0 seconds, not a huge wrapped number.
    const std::uint64_t elapsed = t >= *record.last_sent_at ? t - *record.last_sent_at : 0;
    if (elapsed >= kResyncInFlightSeconds) {
      record.in_flight = false;
      co_return false;
    }
  }
  co_return true;
}

// Creates the record if the peer has none, with a failure count that starts at its default.
asio::awaitable<void> CryptoService::record_resync_sent(const MailboxId& peer, bool in_flight) {
  const std::uint64_t t = now();
  std::lock_guard lock(resync_mutex_);
  ResyncRecord& record = resync_records_[peer];
  record.in_flight = in_flight;
  // Clearing the mark keeps the time of the last request, so resync_allowed still holds back the
  // next one.
  if (in_flight) record.last_sent_at = t;
  co_return;
}

// Limits how often requests go out, whether or not one is in flight. A peer with no request on
// record is allowed at once.
asio::awaitable<bool> CryptoService::resync_allowed(const MailboxId& peer) {
  const std::uint64_t t = now();
  std::lock_guard lock(resync_mutex_);
  auto it = resync_records_.find(peer);
  if (it == resync_records_.end() || !it->second.last_sent_at) co_return true;
  co_return t - *it->second.last_sent_at >= kResyncMinIntervalSeconds;  // wrapping: a future time is allowed
}

// Replaces any earlier nonce, so only an acknowledgement of the newest request will be accepted.
asio::awaitable<void> CryptoService::remember_resync_nonce(const MailboxId& peer, const ResyncNonce& nonce) {
  std::lock_guard lock(resync_mutex_);
  latest_resync_nonce_.insert_or_assign(peer, nonce);
  co_return;
}

// Resets the session when the peer acknowledges our latest request. The expected nonce is used up
// by the match, and put back if the reset fails so that the peer's acknowledgement can be tried
// again.
asio::awaitable<Result<void>> CryptoService::accept_resync_ack(const MailboxId& peer, const ResyncNonce& nonce) {
  {
    // Taken out at once, so that two copies of one acknowledgement cannot both reset.
    std::lock_guard lock(resync_mutex_);
    auto it = latest_resync_nonce_.find(peer);
    // A nonce that does not match leaves the expected one in place, so a stale acknowledgement
    // does not spoil the one still to come.
    if (it == latest_resync_nonce_.end() || sodium_memcmp(it->second.data(), nonce.data(), nonce.size()) != 0) {
      co_return fail(AgentError(AgentErrorKind::kRatchet, "resync ack does not match our latest request"));
    }
    latest_resync_nonce_.erase(it);
  }
  Result<void> reset = co_await reset_session(peer, nonce);
  if (!reset) {
    std::lock_guard lock(resync_mutex_);
    latest_resync_nonce_.try_emplace(peer, nonce);  // still our latest request unless a newer one came
  }
  co_return reset;
}

// Lets a caller recognise a resync request that has already been carried out. The list is per peer
// and in memory, and install_psk clears it when a new PSK arrives.
asio::awaitable<bool> CryptoService::resync_nonce_applied(const MailboxId& peer, const ResyncNonce& nonce) {
  std::lock_guard lock(resync_mutex_);
  auto it = applied_nonces_.find(peer);
  if (it == applied_nonces_.end()) co_return false;
  for (const ResyncNonce& n : it->second) {
    if (n == nonce) co_return true;
  }
  co_return false;
}

}  // namespace tavrel::agent
