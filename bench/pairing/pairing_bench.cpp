// The pairing paths, each measured beside a floor that does the same irreducible work in the same
// run: the same SQL on one connection with statements prepared once, the same crypto calls, or the
// same HTTPS exchange written by hand. What the ratio then shows is the cost of the services'
// structure (coroutines, the blocking pool, per-call statement preparation, row mapping).

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/alloc/process_allocator.hpp"
#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/services/short_token.hpp"
#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "bench/support/prepared.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "crypto/ratchet.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/short_link_routes.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"
#include "zizaru/relay/short_link.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tavrel::agent::Connection;
using tavrel::agent::SigningKey;
using tavrel::test::PairingAgent;
using tavrel::test::run;

// Enough answers for one link (500 uses at most) with a margin.
constexpr int kPairingIterations = 300;
constexpr int kContactCount = 50'000;

void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "pairing_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

using tavrel::bench::Prepared;

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_blob(sqlite3_stmt* s, int i, std::span<const std::uint8_t> v) {
  sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void run_write(sqlite3_stmt* s) { check(sqlite3_step(s) == SQLITE_DONE, "write statement"); }

// Every column of the current row read as its stored type, as a row mapper must at least do.
std::size_t read_every_column(sqlite3_stmt* s) {
  std::size_t bytes = 0;
  const int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: bytes += static_cast<std::size_t>(sqlite3_column_int64(s, i)) & 1U; break;
      case SQLITE_FLOAT: bytes += sqlite3_column_double(s, i) > 0 ? 1 : 0; break;
      case SQLITE_TEXT:
        benchmark::DoNotOptimize(sqlite3_column_text(s, i));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        break;
      case SQLITE_BLOB:
        benchmark::DoNotOptimize(sqlite3_column_blob(s, i));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, i));
        break;
      default: break;
    }
  }
  return bytes;
}

tavrel::protocol::MailboxId base_hex_mailbox(const std::string& text) {
  auto bytes = tavrel::base::hex_decode(text);
  check(bytes.has_value() && bytes->size() == 32, "own mailbox");
  tavrel::protocol::MailboxId out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

sqlite3* raw_handle(tavrel::agent::Database& db) {
  return db.with_connection([](Connection& c) { return c.raw(); });
}

// How long one call holds the database lock, seen from outside: a probe thread asks for the lock
// continuously, so its longest wait during a call is that call's hold. The pause between calls lets
// the probe in, so one wait never spans two holds; the median over the calls keeps a descheduled
// probe from inflating the figure.
template <class F>
double lock_hold_ms(tavrel::agent::Database& db, F call, int rounds) {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> longest{0};
  std::thread probe([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const auto t0 = std::chrono::steady_clock::now();
      db.with_connection([](Connection&) { return 0; });
      const auto waited =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      if (waited > longest.load(std::memory_order_relaxed)) longest.store(waited, std::memory_order_relaxed);
    }
  });
  std::vector<std::int64_t> holds;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    longest = 0;
    call();
    // The probe's last wait ends with the call's hold; give it time to record that wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    holds.push_back(longest.load());
  }
  stop = true;
  probe.join();
  std::sort(holds.begin(), holds.end());
  return static_cast<double>(holds[holds.size() / 2]) / 1e6;
}

// ---------------------------------------------------------------------------------------------
// complete_invite_pairing

// An invitee's answer to a link: a fresh identity, its ephemeral key and its binding over the
// inviter's mailbox.
tavrel::protocol::PairingFrame make_answer(const std::string& token, const tavrel::protocol::MailboxId& inviter) {
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  const SigningKey key(seed);
  std::array<std::uint8_t, 32> eph_secret{};
  randombytes_buf(eph_secret.data(), eph_secret.size());
  tavrel::protocol::PublicKey eph_pub{};
  crypto_scalarmult_base(eph_pub.data(), eph_secret.data());
  const auto pubkey = key.public_key();
  const std::uint64_t timestamp = static_cast<std::uint64_t>(std::time(nullptr));
  const auto signature = tavrel::agent::sign_ephemeral_binding(key, eph_pub, inviter, timestamp);
  tavrel::protocol::PairingFrame frame;
  frame.pairing_code = token;
  frame.pubkey = pubkey;
  frame.mailbox_id = tavrel::agent::mailbox_id_from_pubkey(pubkey);
  frame.eph_pubkey = eph_pub;
  frame.eph_signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  frame.timestamp = timestamp;
  frame.chain_pubkey = pubkey;
  return frame;
}

// The inviter, one link that admits every iteration's answer, and the answers made in advance so
// only the completion is timed. Unpublished, so the relay delete never runs.
struct InviteSetup {
  PairingAgent inviter;
  std::string link_id;
  std::vector<tavrel::protocol::PairingFrame> answers;

  InviteSetup() {
    auto key = run(inviter.identity->load_signing_key());
    check(key.has_value(), "load signing key");
    auto link = run(inviter.links->create_link(tavrel::agent::kInviteMaxUses, std::nullopt, *key));
    check(link.has_value(), "create link");
    link_id = link->row.link_id;
    const auto mailbox = inviter.mailbox();
    for (int i = 0; i < kPairingIterations; ++i) answers.push_back(make_answer(link->row.token, mailbox));
  }
};

void BM_CompleteInvitePairing(benchmark::State& state) {
  InviteSetup setup;
  std::size_t next = 0;
  for (auto _ : state) {
    auto contact = run(setup.inviter.complete->complete_invite_pairing(setup.link_id, setup.answers[next++]));
    check(contact.has_value(), "complete_invite_pairing");
  }
}

// The same statements on the same kind of file and connection, prepared once, with the same crypto
// calls in the same order. The master key is in hand, as the key store's cache gives it.
void BM_CompleteInvitePairingFloor(benchmark::State& state) {
  using namespace tavrel::agent;
  InviteSetup setup;
  auto master = setup.inviter.keystore->load_master_key();
  check(master.has_value(), "master key");
  sqlite3* db = raw_handle(*setup.inviter.db);
  Prepared secret_q(db, "SELECT ephemeral_secret_encrypted FROM invite_links WHERE link_id = ?1");
  Prepared privkey_q(db, "SELECT privkey_encrypted FROM identity WHERE id = 1");
  Prepared identity_q(db,
                      "SELECT pubkey, mailbox_id, tavrel_id, display_name, device_id, device_chain_id FROM identity "
                      "WHERE id = 1");
  Prepared claim_u(db,
                   "UPDATE invite_links SET use_count = use_count + 1, state = CASE WHEN use_count + 1 >= max_uses "
                   "THEN 'exhausted' ELSE 'active' END, last_used_at = ?1 WHERE token = ?2 AND state = 'active' AND "
                   "expires_at > ?1 AND link_id = ?3");
  Prepared link_q(db, "SELECT * FROM invite_links WHERE token = ?1");
  Prepared by_pubkey_q(db, "SELECT * FROM contacts WHERE pubkey = ?1");
  Prepared count_q(db, "SELECT COUNT(*) FROM contacts");
  Prepared contact_i(db,
                     "INSERT INTO contacts (contact_id, pubkey, mailbox_id, display_name, tavrel_id, tavrel_id_short, "
                     "pairing_state, trust_level, created_at, pairing_source, chain_pubkey, device_chain_id) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6, 'paired', 'unverified', ?7, ?8, ?9, ?10)");
  Prepared begin_s(db, "BEGIN DEFERRED");
  Prepared commit_s(db, "COMMIT");
  Prepared contact_by_mailbox_q(db, "SELECT contact_id FROM contacts WHERE mailbox_id = ?1");
  Prepared sessions_d(db, "DELETE FROM forward_secrecy_sessions WHERE contact_id = ?1");
  Prepared psk_i(db,
                 "INSERT OR REPLACE INTO pairing_keys (contact_id, psk_encrypted, key_type, created_at) VALUES (?1, "
                 "?2, 'psk', ?3)");
  Prepared state_u(db, "UPDATE contacts SET pairing_state = ?1 WHERE contact_id = ?2");

  std::size_t next = 0;
  for (auto _ : state) {
    const tavrel::protocol::PairingFrame& answer = setup.answers[next++];
    const tavrel::protocol::PublicKey& pubkey = *answer.pubkey;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    setup.inviter.db->with_connection([&](Connection&) {
      // The link's sealed one-shot secret and the sealed identity seed.
      sqlite3_stmt* s = secret_q.begin();
      bind_text(s, 1, setup.link_id);
      check(sqlite3_step(s) == SQLITE_ROW, "secret row");
      const auto* sealed_secret = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
      std::vector<std::uint8_t> sealed_link(sealed_secret, sealed_secret + sqlite3_column_bytes(s, 0));
      // A finished read ends its statement, as the services' do, so no read stays open.
      sqlite3_reset(s);
      s = privkey_q.begin();
      check(sqlite3_step(s) == SQLITE_ROW, "privkey row");
      const auto* sealed_key = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
      std::vector<std::uint8_t> sealed_seed(sealed_key, sealed_key + sqlite3_column_bytes(s, 0));
      sqlite3_reset(s);
      const std::span<const std::uint8_t> seed_all(sealed_seed);
      auto seed = aead_decrypt(master->span(), seed_all.first<tavrel::crypto::kNonceSize>(),
                               seed_all.subspan(tavrel::crypto::kNonceSize), label_bytes("identity-privkey"));
      check(seed && seed->size() == 32, "open seed");
      const tavrel::crypto::Key32 sealing = hkdf_simple(std::span<const std::uint8_t, 32>(seed->data(), 32),
                                                "invite-link-secret-encryption");
      const std::span<const std::uint8_t> link_all(sealed_link);
      auto link_secret = aead_decrypt(sealing.span(), link_all.first<tavrel::crypto::kNonceSize>(),
                                      link_all.subspan(tavrel::crypto::kNonceSize), label_bytes("eph-secret"));
      check(link_secret && link_secret->size() == 32, "open link secret");

      // The own identity and the binding over the own mailbox.
      s = identity_q.begin();
      check(sqlite3_step(s) == SQLITE_ROW, "identity row");
      benchmark::DoNotOptimize(read_every_column(s));
      const std::string own_hex(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
      sqlite3_reset(s);
      auto own = base_hex_mailbox(own_hex);
      const auto statement = ephemeral_binding_statement(*answer.eph_pubkey, own, *answer.timestamp);
      check(crypto_sign_verify_detached(answer.eph_signature->data(), statement.data(), statement.size(),
                                        pubkey.data()) == 0,
            "binding");

      // The claimed use and the row read back.
      s = claim_u.begin();
      sqlite3_bind_int64(s, 1, now);
      bind_text(s, 2, answer.pairing_code);
      bind_text(s, 3, setup.link_id);
      run_write(s);
      check(sqlite3_changes(db) == 1, "claim");
      s = link_q.begin();
      bind_text(s, 1, answer.pairing_code);
      check(sqlite3_step(s) == SQLITE_ROW, "link row");
      benchmark::DoNotOptimize(read_every_column(s));
      sqlite3_reset(s);

      std::array<std::uint8_t, 32> shared{};
      check(crypto_scalarmult(shared.data(), link_secret->data(), answer.eph_pubkey->data()) == 0, "dh");

      // The contact: none yet, under the limit, inserted.
      s = by_pubkey_q.begin();
      bind_blob(s, 1, pubkey);
      check(sqlite3_step(s) == SQLITE_DONE, "no contact yet");
      s = count_q.begin();
      check(sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int64(s, 0) < kContactCount, "count");
      sqlite3_reset(s);
      const std::string contact_id = tavrel::base::uuid_v7().to_string();
      const auto peer_mailbox = mailbox_id_from_pubkey(pubkey);
      const std::string peer_hex = tavrel::base::hex_encode(peer_mailbox);
      const std::string tavrel_id = derive_tavrel_id(pubkey);
      s = contact_i.begin();
      bind_text(s, 1, contact_id);
      bind_blob(s, 2, pubkey);
      bind_text(s, 3, peer_hex);
      sqlite3_bind_null(s, 4);
      bind_text(s, 5, tavrel_id);
      bind_text(s, 6, tavrel_id_short(tavrel_id));
      sqlite3_bind_int64(s, 7, now);
      bind_text(s, 8, "invite_link");
      bind_blob(s, 9, pubkey);
      sqlite3_bind_null(s, 10);
      run_write(s);

      // The identity again, then the PSK, its chains and its sealed row in one transaction.
      s = identity_q.begin();
      check(sqlite3_step(s) == SQLITE_ROW, "identity row");
      benchmark::DoNotOptimize(read_every_column(s));
      sqlite3_reset(s);
      const tavrel::crypto::Key32 psk = hkdf_simple(shared, "tavrel-psk-v1");
      auto session = tavrel::crypto::establish_chains(psk.span(), own, peer_mailbox, static_cast<std::uint64_t>(now));
      benchmark::DoNotOptimize(session);
      auto sealed_psk = aead_encrypt(master->span(), psk.span(), label_bytes("psk-at-rest"));
      check(sealed_psk.has_value(), "seal psk");
      const std::vector<std::uint8_t> stored = sealed_psk->joined();
      run_write(begin_s.begin());
      s = contact_by_mailbox_q.begin();
      bind_text(s, 1, peer_hex);
      check(sqlite3_step(s) == SQLITE_ROW, "contact by mailbox");
      sqlite3_reset(s);
      s = sessions_d.begin();
      bind_text(s, 1, contact_id);
      run_write(s);
      s = psk_i.begin();
      bind_text(s, 1, contact_id);
      bind_blob(s, 2, stored);
      sqlite3_bind_int64(s, 3, now);
      run_write(s);
      run_write(commit_s.begin());
      s = state_u.begin();
      bind_text(s, 1, "paired");
      bind_text(s, 2, contact_id);
      run_write(s);
      sodium_memzero(seed->data(), seed->size());
      sodium_memzero(link_secret->data(), link_secret->size());
      sodium_memzero(shared.data(), shared.size());
      return 0;
    });
  }
}

// ---------------------------------------------------------------------------------------------
// list_contacts and search_contacts at the contact limit

constexpr std::string_view kSearchQuery = "mari";

// An agent holding the limit's worth of contacts: varied names, a tenth of them with an alias, and
// every third one never messaged (NULL last_message_at, listed last).
struct ContactsSetup {
  PairingAgent agent;

  ContactsSetup() {
    static constexpr std::string_view kNames[] = {"Maria", "Jonas", "Aiko", "Lena", "Omar",
                                                  "Chen",  "Sofia", "Ravi", "Ines", "Tomas"};
    auto inserted = agent.db->with_transaction([&](Connection& c) -> tavrel::agent::Result<void> {
      auto stmt = c.prepare(
          "INSERT INTO contacts (contact_id, pubkey, mailbox_id, alias, display_name, tavrel_id, tavrel_id_short, "
          "pairing_state, trust_level, created_at, last_message_at, pairing_source, chain_pubkey) VALUES (?1, ?2, ?3, "
          "?4, ?5, ?6, ?7, 'paired', 'unverified', ?8, ?9, 'invite_link', ?2)");
      check(stmt.has_value(), "prepare bulk insert");
      sqlite3_stmt* s = stmt->raw();
      for (int i = 0; i < kContactCount; ++i) {
        std::array<std::uint8_t, 32> pubkey{};
        randombytes_buf(pubkey.data(), pubkey.size());
        const std::string id = tavrel::base::uuid_v7().to_string();
        const std::string mailbox = tavrel::base::hex_encode(tavrel::agent::mailbox_id_from_pubkey(pubkey));
        const std::string tavrel_id = tavrel::agent::derive_tavrel_id(pubkey);
        const std::string name = std::string(kNames[i % 10]) + " " + std::to_string(i);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        bind_text(s, 1, id);
        bind_blob(s, 2, pubkey);
        bind_text(s, 3, mailbox);
        if (i % 10 == 0) bind_text(s, 4, "friend " + std::to_string(i));
        bind_text(s, 5, name);
        bind_text(s, 6, tavrel_id);
        bind_text(s, 7, tavrel::agent::tavrel_id_short(tavrel_id));
        sqlite3_bind_int64(s, 8, 1'700'000'000 + i);
        if (i % 3 != 0) sqlite3_bind_int64(s, 9, 1'700'100'000 + (i * 7919) % kContactCount);
        check(sqlite3_step(s) == SQLITE_DONE, "bulk insert");
      }
      return {};
    });
    check(inserted.has_value(), "bulk insert");
  }
};

ContactsSetup& contacts_setup() {
  static ContactsSetup setup;
  return setup;
}

std::size_t raw_rows(tavrel::agent::Database& db, std::string_view sql, const std::vector<std::string>& params) {
  return db.with_connection([&](Connection& c) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(c.raw(), sql.data(), static_cast<int>(sql.size()), &s, nullptr) == SQLITE_OK,
          "prepare");
    for (std::size_t i = 0; i < params.size(); ++i) bind_text(s, static_cast<int>(i + 1), params[i]);
    std::size_t rows = 0;
    int rc = 0;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(read_every_column(s));
      ++rows;
    }
    check(rc == SQLITE_DONE, "step");
    sqlite3_finalize(s);
    return rows;
  });
}

constexpr std::string_view kListSql = "SELECT * FROM contacts ORDER BY last_message_at DESC, created_at DESC";
constexpr std::string_view kSearchSql =
    "SELECT contact_id, pubkey, mailbox_id, alias, display_name, tavrel_id, tavrel_id_short, intro_text, "
    "pairing_state, trust_level, created_at, chain_pubkey, device_chain_id FROM contacts WHERE alias LIKE ?1 ESCAPE "
    "'\\' OR display_name LIKE ?1 ESCAPE '\\' OR tavrel_id LIKE ?1 ESCAPE '\\' OR tavrel_id_short LIKE ?1 ESCAPE "
    "'\\'";

// The listing and the search each time their floor beside them, side by side (see
// run_sides_in_pairs); each side also reports how long it holds the database's lock.
template <class Subject, class Floor>
void contacts_in_pairs(benchmark::State& state, const char* failure, Subject& subject, Floor& floor) {
  auto& setup = contacts_setup();
  tavrel::bench::time_sides_in_pairs(state, failure, subject, floor);
  state.counters["db_lock_held_ms"] = lock_hold_ms(*setup.agent.db, subject, 5);
  state.counters["floor_db_lock_held_ms"] = lock_hold_ms(*setup.agent.db, floor, 5);
}

void BM_ListContacts(benchmark::State& state) {
  auto& setup = contacts_setup();
  std::size_t rows = 0;
  std::size_t floor_rows = 0;
  auto list = [&] {
    auto listed = run(setup.agent.contacts->list_contacts());
    rows = listed ? listed->size() : 0;
    return listed.has_value();
  };
  auto floor = [&] {
    floor_rows = raw_rows(*setup.agent.db, kListSql, {});
    return true;
  };
  check(list() && floor(), "list_contacts");  // untimed, see the registration
  contacts_in_pairs(state, "list_contacts failed", list, floor);
  check(rows == static_cast<std::size_t>(kContactCount) && floor_rows == rows, "listed every contact");
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_SearchContacts(benchmark::State& state) {
  auto& setup = contacts_setup();
  std::size_t rows = 0;
  std::size_t floor_rows = 0;
  std::string pattern(1, '%');
  pattern.append(kSearchQuery).push_back('%');
  const std::vector<std::string> params = {pattern};
  auto search = [&] {
    auto found = run(setup.agent.contacts->search_contacts(std::string(kSearchQuery)));
    rows = found ? found->size() : 0;
    return found.has_value();
  };
  auto floor = [&] {
    floor_rows = raw_rows(*setup.agent.db, kSearchSql, params);
    return true;
  };
  contacts_in_pairs(state, "search_contacts failed", search, floor);
  check(rows > 0 && floor_rows == rows, "search found contacts");
  state.counters["rows"] = static_cast<double>(rows);
}

// ---------------------------------------------------------------------------------------------
// create_code

std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

void BM_CreateCode(benchmark::State& state) {
  tavrel::agent::PairingCodeService codes;
  const SigningKey key(random_seed());
  for (auto _ : state) {
    auto created = run(codes.create_code(key, std::nullopt, std::nullopt));
    benchmark::DoNotOptimize(created);
  }
}

// One Ed25519 signature over the 72-byte binding, one X25519 base multiplication, one BLAKE2b-256
// and 6 random bytes.
void BM_CreateCodeFloor(benchmark::State& state) {
  const auto seed = random_seed();
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  for (auto _ : state) {
    std::array<std::uint8_t, 6> random{};
    randombytes_buf(random.data(), random.size());
    std::array<std::uint8_t, 32> mailbox{};
    crypto_generichash(mailbox.data(), mailbox.size(), pk.data(), pk.size(), nullptr, 0);
    std::array<std::uint8_t, 32> eph_secret{};
    randombytes_buf(eph_secret.data(), eph_secret.size());
    std::array<std::uint8_t, 32> eph_pub{};
    crypto_scalarmult_base(eph_pub.data(), eph_secret.data());
    std::array<std::uint8_t, 72> statement{};
    std::copy(eph_pub.begin(), eph_pub.end(), statement.begin());
    std::copy(mailbox.begin(), mailbox.end(), statement.begin() + 32);
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, statement.data(), statement.size(), sk.data());
    benchmark::DoNotOptimize(random);
    benchmark::DoNotOptimize(signature);
    sodium_memzero(eph_secret.data(), eph_secret.size());
  }
}

// ---------------------------------------------------------------------------------------------
// ShortLinkClient::publish

// A loopback HTTPS relay serving the short-link routes, and a client context trusting its CA.
struct RelaySetup {
  tavrel::test::TestPki pki;
  tavrel::test::TestRelay relay{tavrel::test::TestRelayOptions{true, &pki, 0, nullptr}};
  tavrel::test::ShortLinkRoutes routes;
  std::shared_ptr<asio::ssl::context> tls = tavrel::zizaru::make_short_link_tls_context({pki.root().cert_pem});
  tavrel::protocol::MailboxId mailbox{};
  std::vector<std::uint8_t> ciphertext = std::vector<std::uint8_t>(180);

  RelaySetup() {
    relay.set_http_handler(routes.handler());
    routes.add_token("tok1");
    randombytes_buf(mailbox.data(), mailbox.size());
    randombytes_buf(ciphertext.data(), ciphertext.size());
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(relay.port()); }
};

RelaySetup& relay_setup() {
  static RelaySetup setup;
  return setup;
}

tavrel::agent::LookupId lookup_for(std::uint64_t n) {
  tavrel::agent::LookupId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  return id;
}

constexpr std::uint64_t kExpiresAt = 4'000'000'000;

void BM_ShortLinkPublish(benchmark::State& state) {
  auto& setup = relay_setup();
  tavrel::zizaru::ShortLinkClient client(setup.base_url(), "tok1", setup.mailbox, setup.tls);
  std::uint64_t n = 1;
  for (auto _ : state) {
    auto published = run(client.publish(lookup_for(n++), setup.mailbox, setup.ciphertext, kExpiresAt));
    check(published.has_value(), "publish");
  }
}

// The same POST written by hand: a new connection, the TLS handshake with the same trust and IP
// check, the same headers and body, the answer read whole.
asio::awaitable<unsigned> raw_post(RelaySetup& setup, std::string body) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto executor = co_await asio::this_coro::executor;
  beast::ssl_stream<beast::tcp_stream> stream(executor, *setup.tls);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), setup.relay.port());
  auto [connect_ec] = co_await beast::get_lowest_layer(stream).async_connect(endpoint, kTuple);
  check(!connect_ec, "connect");
  auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  check(!handshake_ec, "handshake");
  http::request<http::string_body> request(http::verb::post, "/api/v1/invite/publish", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(setup.relay.port()));
  request.set("x-tavrel-auth-token", "tok1");
  request.set("x-tavrel-mailbox-id", tavrel::base::hex_encode(setup.mailbox));
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.keep_alive(false);
  request.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  check(!write_ec, "write");
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_ec, read] = co_await http::async_read(stream, buffer, response, kTuple);
  check(!read_ec, "read");
  co_return response.result_int();
}

void BM_ShortLinkPublishFloor(benchmark::State& state) {
  auto& setup = relay_setup();
  const std::string mailbox_hex = tavrel::base::hex_encode(setup.mailbox);
  const std::string ciphertext = tavrel::agent::base64url_encode(setup.ciphertext);
  std::uint64_t n = 1ULL << 40;
  for (auto _ : state) {
    std::string body = R"({"lookup_id":")" + tavrel::base::hex_encode(lookup_for(n++)) + R"(","mailbox_id":")" +
                       mailbox_hex + R"(","ciphertext":")" + ciphertext +
                       R"(","expires_at":)" + std::to_string(kExpiresAt) + "}";
    const unsigned status = run(raw_post(setup, std::move(body)));
    check(status == 200, "raw publish status");
  }
}

}  // namespace

BENCHMARK(BM_CompleteInvitePairing)->Iterations(kPairingIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CompleteInvitePairingFloor)->Iterations(kPairingIterations)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Five listings a repetition, after one untimed listing: the library fixes the iteration count on
// the first repetition and keeps it for the others, and the process's first listing (the row vector
// grown from nothing, the allocator's pages touched for the first time) or one listing slowed by a
// loaded machine took over the half second that settles the count at one. Every repetition then
// timed a single listing, often on a pool thread that had never listed, on fresh pages.
// Listings and searches take eleven repetitions rather than five: on a shared machine one of them,
// the row's and the floor's alike, runs at about two thirds of its speed for spells of several
// seconds, longer than a repetition, and five repetitions often fell more on one side than the
// other. Listed in turn, each listing beside one of the floor's, the row came to 0.87-1.05 times its
// floor at load average 6-13; the medians of five interleaved repetitions came to 0.98-1.84 over
// the same hour.
// Since then each listing and each search is timed beside one of its floor's in the same benchmark.
BENCHMARK(BM_ListContacts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5)->Repetitions(11);
BENCHMARK(BM_SearchContacts)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(11);
BENCHMARK(BM_CreateCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CreateCodeFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShortLinkPublish)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ShortLinkPublishFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

static const tavrel::bench::RatioRegistration kCompleteRatio({"BM_CompleteInvitePairing", "BM_CompleteInvitePairingFloor", 1.5});
static const tavrel::bench::RatioRegistration kListRatio(tavrel::bench::paired_check("BM_ListContacts", 1.3));
// A search and its floor are the same scan of every contact through four LIKE patterns, which
// dominates both; the row adds the pool's two thread hand-overs and some 5,000 records. Searched in
// turn, each search beside one of the floor's, the row came to 1.055 and 1.059 times its floor at
// load average 15-17. The floor against itself (a second copy of it as a row, medians of eleven
// interleaved repetitions) came to 0.90-1.27 in six runs at load average 12-18 beside a parallel
// build: up to 1.27 apart, which is the target.
static const tavrel::bench::RatioRegistration kSearchRatio(tavrel::bench::paired_check("BM_SearchContacts", 1.27));
// A code and its floor are the same signature, X25519 multiplication, hash and random bytes, which
// dominate both; the row adds the code's text, the held pair and the frame. The floor against
// itself (a second copy of it as a row, medians of five interleaved repetitions) came to 0.94-1.03
// at load average 6-9 and 0.73-1.09 at 10-16 beside a parallel build: up to 1.37 apart, which is
// the target. The row's ratio was 0.75-1.29 over runs at the same loads; the service's synchronous
// body alone came to 1.02-1.12 of the floor.
static const tavrel::bench::RatioRegistration kCreateCodeRatio({"BM_CreateCode", "BM_CreateCodeFloor", 1.37});
// The publish and its floor are each a new TLS connection and handshake with the same POST, which
// dominate both. The floor against itself (medians of five repetitions, two interleaved halves of
// ten) differed by up to 1.28 at load average 7-15 (six runs: 1.01-1.28) and by 1.31-1.45 at 17-19,
// where the row's ratio was 1.00-1.01 (0.93-1.25 over all eight runs): that spread is the target.
static const tavrel::bench::RatioRegistration kPublishRatio({"BM_ShortLinkPublish", "BM_ShortLinkPublishFloor", 1.45});

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  // Every ratio is taken between medians of five repetitions, run in one random order so that a
  // spell of load falls on a row and its floor alike. Run in order instead, a row's five
  // repetitions and its floor's lay seconds apart, and the load of the time decided the ratio:
  // listing contacts, which takes a hundred milliseconds either way, came out 0.71 and 1.34 times
  // its floor in two runs a minute apart. Each listing row lists once untimed first (see the
  // registration), so a repetition does not begin on a pool thread left cold by the others.
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
