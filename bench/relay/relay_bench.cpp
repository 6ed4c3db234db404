// The relay path end to end, measured beside a floor that does the same irreducible work in the same
// run over the same loopback TLS relay.
//
// EndToEndDrain/200: agent A queues 200 messages for its paired contact B through the send use case
// while the manual clock stands still (each sealed, signed and stored in the sender's transaction,
// none sent); the clock is then moved past one outbox period. The time runs from the first send
// until all 200 are stored at B and 'delivered' at A. Moving the clock takes no real time, so the
// tick period itself is outside the measure. EndToEndDrainRound/1 is the same for a single message:
// one round, send → tick → stored at B → 'delivered' at A; the single-message rows are compared by
// their median round (counter median_round_ms).
//
// RawRelayFloor/200 and RawRelayFloorRound/1: Send frames of the same sizes, written by a bare Beast
// WSS client through the same TestRelay to a bare receiving client, plus for every message the
// durable minimum: a seal, a signature and a transaction inserting the envelope at the sender; a
// verification, an open and a transaction inserting it at the receiver; a transaction marking it
// when its receipt comes back. SQLCipher databases keyed and journalled as the agent's are.
//
// RawRelayFloorRealTables/200 and RawRelayFloorRealTablesRound/1: the same floor, but its durable
// writes are the agent's own, statement for statement, on the agent's migrated schema with every
// index it keeps. At the sender: one transaction per queued message (the session row, the message,
// its outbox row, its delivery key stamp); one transaction settling every row sent once the frames
// are out (the message 'sent', the outbox row's next attempt); one transaction per receipt (the
// message 'delivered', its outbox row deleted). At the receiver, per message: the session row on
// its own; one transaction storing the message and the contact's last-message time; one in the
// side file of delivery keys; after the message is stored, the extraction marker on its own.
//
// The path is judged against the floor on the real tables: the schema's indexes make each of those
// statements write several pages where the bare tables write one or two, so the bare floor leaves
// out durable work that no path keeping the schema can skip (the real-table floor alone takes about
// twice as long). The path's ratio to the bare floor is printed beside it for reference.
//
// Every subject and floor reports the database pages its transactions write to the WAL per
// message (wal_frames_a and wal_frames_b: sender and receiver side, the sender's including the
// transaction that queues each message; the agents' side file of delivery keys at the receiver is
// not counted).
//
// FailedReceipt/100000 and DeliveredReceipt/100000: one Receipt frame of 100,000 message ids that
// name no message of the agent, handled as the connection hands it over, Failed against Delivered.
//
// Ratio targets: each subject's time at most 3× its floor's; a failed receipt at most 1.5× the
// delivered receipt of the same size.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/alloc/process_allocator.hpp"
#include "agent/identity/tavrel_id.hpp"
#include "agent/memory/extraction.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/storage/delivery_state.hpp"
#include "base/hex.hpp"
#include "base/uuid.hpp"
#include "bench/support/prepared.hpp"
#include "bench/support/ratio.hpp"
#include "crypto/aead.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/relay_agent.hpp"
#include "tests/support/test_pki.hpp"
#include "tests/support/test_relay.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace tavrel;
using Steady = std::chrono::steady_clock;

const bench::RatioRegistration kDrainRatio({"EndToEndDrain", "RawRelayFloorRealTables", 3.0, false, ""});
const bench::RatioRegistration kRoundRatio(
    {"EndToEndDrainRound", "RawRelayFloorRealTablesRound", 3.0, false, "", "median_round_ms"});
const bench::RatioRegistration kDrainBareRatio(
    {"EndToEndDrain", "RawRelayFloor", 3.0, true, "EndToEndDrain/bare floor"});
const bench::RatioRegistration kRoundBareRatio(
    {"EndToEndDrainRound", "RawRelayFloorRound", 3.0, true, "EndToEndDrainRound/bare floor", "median_round_ms"});

const bench::RatioRegistration kReceiptRatio({"FailedReceipt", "DeliveredReceipt", 1.5, false, ""});

constexpr int kBatch = 200;
constexpr int kReceiptIds = 100000;
constexpr int kDrainIterations = 5;
// A single round takes a few milliseconds and goes through several threads of each side, so one
// that loses its processor on a busy machine takes several times as long: the ratio is taken
// between the median rounds, where the mean of 20 let two or three such rounds (and a cold first
// one) decide.
constexpr int kRoundIterations = 21;
// The outbox period. Its ticker keeps its phase, so once it has caught up, every move of the clock
// by exactly one period fires the outbox tick exactly once.
constexpr auto kOutboxTick = std::chrono::seconds(5);
constexpr auto kDeadline = std::chrono::seconds(60);
// Long enough for B's work after a message is stored (the background extraction) to end.
constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void check(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "relay_bench: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The text of the i-th message: a few hundred bytes, of varying lengths.
std::string message_text(int i) {
  std::string text = "relay bench message " + std::to_string(i) + ": ";
  text.append(static_cast<std::size_t>(160 + (i * 37) % 320), 'm');
  return text;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Pages a connection has written to its WAL since the last call (the first call counts from the
// opening): SQLite's count of dirty pages written, which in WAL mode is one frame each.
std::int64_t take_pages_written(sqlite3* db) {
  int current = 0;
  int highwater = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &current, &highwater, 1);
  return current;
}

std::int64_t take_pages_written(agent::Database& db) {
  return db.with_connection([](agent::Connection& c) { return take_pages_written(c.raw()); });
}

// ---------------------------------------------------------------------------------------------
// The two agents, paired through the relay once for the whole run.

struct Agents {
  test::TestPki pki;
  base::ManualClock clock;
  // Without Nagle at the relay: a Deliver written just after a Pong would otherwise wait for the
  // agent's delayed ACK of the Pong, some 40 ms, whenever a heartbeat falls into a round.
  test::TestRelay relay{test::TestRelayOptions{true, &pki, 0, &clock, true}};
  test::RelayAgent a{relay, pki, clock};
  test::RelayAgent b{relay, pki, clock};
  test::PairedIds ids;
  // The first batch A queued: the floor sends frames of these sizes.
  std::vector<protocol::Envelope> first_batch;
  int queued = 0;  // messages queued at A and not yet drained
  std::vector<std::string> queued_ids;  // their message ids, as A's messages table holds them

  Agents() {
    auto paired = test::pair_by_code(relay, clock, a, b);
    check(paired.has_value(), paired ? "" : paired.error());
    ids = *paired;
    // Whatever the pairing left to do (look-up back-off, answers) is done before anything is timed.
    test::pump_until(clock, [] { return false; }, 12, std::chrono::milliseconds(10));
    for (int i = 0; i < kBatch; ++i) first_batch.push_back(queue_one(i));
  }

  protocol::Envelope queue_one(int i) {
    auto sent = a.send(ids.b_at_a, message_text(i));
    check(sent.has_value(), sent ? "" : "send: " + sent.error());
    ++queued;
    queued_ids.push_back(base::hex_encode(sent->message_id));
    return std::move(*sent);
  }

  // How many of the queued messages are 'delivered' at A: one primary-key look-up each. A count
  // over the status of every message A ever sent scanned the whole table, which grows through the
  // run, inside A's database lock, as often as every 50 µs during a round: the waiting itself held
  // up the receipt's update it was waiting for, by more the longer the run.
  std::int64_t delivered_at_a() {
    std::string sql = "SELECT count(*) FROM messages WHERE status = 'delivered' AND message_id IN (";
    for (std::size_t i = 0; i < queued_ids.size(); ++i) {
      if (i != 0) sql += ',';
      sql += '\'';
      sql += queued_ids[i];
      sql += '\'';
    }
    sql += ')';
    return a.count(sql);
  }

  // Fires one outbox tick at A and waits until `n` more messages are stored at B (seen as B's
  // new-message notifications) and 'delivered' at A. Returns the round's time, from `began` (the
  // tick when not given) until both, and each message's time from the tick to its storage at B;
  // nothing when the deadline passed.
  struct Drained {
    Steady::duration total{};
    std::vector<double> stored_ms;
  };
  std::optional<Drained> drain(int n, std::optional<Steady::time_point> began = std::nullopt) {
    while (b.notifications->try_receive()) {
    }
    check(static_cast<int>(queued_ids.size()) == n, "a drain takes every queued message");
    const std::int64_t target = n;
    Drained out;
    int stored = 0;
    bool delivered = false;
    Steady::time_point last_stored{};
    Steady::time_point delivered_at{};
    Steady::time_point next_poll{};
    // One message is polled for as often as possible; a batch every millisecond, which is far
    // below its time and keeps the polling out of A's way.
    const auto poll_every = n == 1 ? std::chrono::microseconds(0) : std::chrono::microseconds(1000);
    const Steady::time_point start = Steady::now();
    clock.advance(kOutboxTick);
    for (;;) {
      while (auto event = b.notifications->try_receive()) {
        if (*event && std::holds_alternative<agent::NotificationNewMessage>(**event)) {
          last_stored = Steady::now();
          out.stored_ms.push_back(ms(last_stored - start));
          ++stored;
        }
      }
      const Steady::time_point now = Steady::now();
      if (!delivered && now >= next_poll) {
        if (delivered_at_a() >= target) {
          delivered = true;
          delivered_at = Steady::now();
        }
        next_poll = now + poll_every;
      }
      if (stored >= n && delivered) break;
      if (now - start > kDeadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    queued -= n;
    queued_ids.clear();
    out.total = std::max(last_stored, delivered_at) - began.value_or(start);
    return out;
  }
};

std::unique_ptr<Agents> g_agents;

Agents& agents() {
  if (!g_agents) g_agents = std::make_unique<Agents>();
  return *g_agents;
}

void end_to_end(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Agents& w = agents();
  // Messages queued outside a round (the set-up's first batch, or a batch another benchmark left)
  // are sent first, untimed.
  if (w.queued != 0) {
    check(w.drain(w.queued).has_value(), "earlier messages not drained");
    std::this_thread::sleep_for(kQuiet);
  }
  std::vector<double> stored_ms;
  std::vector<double> round_ms;
  double total_s = 0;
  std::int64_t pages_a = 0;
  // B writes nothing but what the drains bring, some of it (the background extraction) after a
  // message is stored: its count runs from the first drain to a quiet moment after the last.
  (void)take_pages_written(*w.b.core->db);
  for (auto _ : state) {
    (void)take_pages_written(*w.a.core->db);
    // Queued inside the time, as the floor seals, signs and stores each message inside its own;
    // the clock stands still, so nothing is sent before the tick.
    const Steady::time_point began = Steady::now();
    while (w.queued < n) w.queue_one(w.queued);
    check(w.queued == n, "queued more than one batch");
    auto drained = w.drain(n, began);
    if (!drained) {
      state.SkipWithError("messages not stored at B and delivered at A within the deadline");
      return;
    }
    pages_a += take_pages_written(*w.a.core->db);
    const double seconds = std::chrono::duration<double>(drained->total).count();
    state.SetIterationTime(seconds);
    total_s += seconds;
    round_ms.push_back(seconds * 1e3);
    stored_ms.insert(stored_ms.end(), drained->stored_ms.begin(), drained->stored_ms.end());
  }
  std::this_thread::sleep_for(kQuiet);
  const std::int64_t pages_b = take_pages_written(*w.b.core->db);
  const double messages = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = messages / total_s;
  state.counters["median_round_ms"] = percentile(round_ms, 0.50);
  state.counters["p50_stored_ms"] = percentile(stored_ms, 0.50);
  state.counters["p99_stored_ms"] = percentile(stored_ms, 0.99);
  state.counters["wal_frames_a"] = static_cast<double>(pages_a) / messages;
  state.counters["wal_frames_b"] = static_cast<double>(pages_b) / messages;
}

void EndToEndDrain(benchmark::State& state) { end_to_end(state); }
void EndToEndDrainRound(benchmark::State& state) { end_to_end(state); }

// ---------------------------------------------------------------------------------------------
// The floor: bare clients and the durable minimum.

using tavrel::bench::Prepared;

void run_sql(sqlite3* db, std::string_view sql) {
  check(sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, sqlite3_errmsg(db));
}

// One bound statement in its own implicit transaction.
void step_alone(sqlite3* db, sqlite3_stmt* statement) {
  check(sqlite3_step(statement) == SQLITE_DONE, sqlite3_errmsg(db));
}

// The statements, each bound already, in one transaction.
void run_transaction(sqlite3* db, std::initializer_list<sqlite3_stmt*> statements) {
  run_sql(db, "BEGIN");
  for (sqlite3_stmt* statement : statements) step_alone(db, statement);
  run_sql(db, "COMMIT");
}

// An encrypted database file like the agent's (same key derivation, WAL journal) with one table.
class FloorStore {
 public:
  // `table_sql` empty: the agent's whole schema, with the contact `kFloorContact` its message rows
  // name.
  FloorStore(const std::filesystem::path& dir, std::string_view table_sql) {
    std::array<std::uint8_t, 32> master{};
    randombytes_buf(master.data(), master.size());
    auto opened = agent::Database::open(dir / "floor.db", agent::derive_db_key(master).span());
    check(opened.has_value(), "floor database");
    db_ = *opened;
    raw_ = db_->with_connection([](agent::Connection& c) { return c.raw(); });
    exec("PRAGMA journal_mode=WAL");
    if (table_sql.empty()) {
      check(db_->create_schema().has_value(), "floor schema");
      // The agent's file is migrated when it opens: the columns and indexes the migrations add.
      test::InMemoryKeyStore keystore(master);
      check(db_->migrate(keystore, base::system_clock()).has_value(), "floor schema migration");
      std::array<std::uint8_t, 32> pubkey{};
      randombytes_buf(pubkey.data(), pubkey.size());
      exec("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('" + std::string(kFloorContact) +
           "', x'" + base::hex_encode(pubkey) + "', '" + std::string(kFloorMailbox) + "', 0)");
    } else {
      exec(table_sql);
    }
  }
  static constexpr std::string_view kFloorContact = "floor-contact";
  static constexpr std::string_view kFloorMailbox = "floor";
  sqlite3* raw() const { return raw_; }
  void exec(std::string_view sql) { run_sql(raw_, sql); }
  void transaction(std::initializer_list<sqlite3_stmt*> statements) { run_transaction(raw_, statements); }
  void alone(sqlite3_stmt* statement) { step_alone(raw_, statement); }

 private:
  std::shared_ptr<agent::Database> db_;
  sqlite3* raw_ = nullptr;
};

// The receiver's side file of delivery keys: created by the agent's own opening (schema, WAL
// journal), then written through a connection of the floor's own with the same settings.
class DeliveryKeyFile {
 public:
  explicit DeliveryKeyFile(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / agent::kDeliveryStateFileName;
    check(agent::DeliveryStateStore::open_file(path).has_value(), "floor delivery-key file");
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    db_.reset(raw);
    check(opened == SQLITE_OK, "floor delivery-key file open");
    sqlite3_busy_timeout(raw, 5000);
    run_sql(raw, "PRAGMA synchronous=NORMAL");
  }
  sqlite3* raw() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Close> db_;
};

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}
void bind_blob(sqlite3_stmt* s, int i, std::span<const std::uint8_t> v) {
  sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

using Wss = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A WSS client authenticated at the relay with its own Ed25519 identity, its I/O on a thread of
// its own.
class BareClient {
 public:
  BareClient(const test::TestPki& pki, test::TestRelay& relay) : ssl_(asio::ssl::context::tls_client) {
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    key.emplace(seed);
    pubkey = key->public_key();
    mailbox = agent::mailbox_id_from_pubkey(pubkey);
    ssl_.add_certificate_authority(asio::buffer(pki.root().cert_pem));
    ssl_.set_verify_mode(asio::ssl::verify_peer);
    ssl_.set_verify_callback(asio::ssl::host_name_verification("localhost"));
    ws.emplace(io, ssl_);
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().connect({asio::ip::make_address("127.0.0.1"), relay.port()}, ec);
    check(!ec, "floor client connect");
    check(SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "localhost") == 1, "floor client SNI");
    ws->next_layer().handshake(asio::ssl::stream_base::client, ec);
    check(!ec, "floor client TLS handshake");
    ws->handshake("localhost:" + std::to_string(relay.port()), "/ws", ec);
    check(!ec, "floor client WebSocket handshake");
    ws->binary(true);
    const protocol::Frame auth = protocol::Frame::auth(protocol::make_signed_auth_frame(
        mailbox, pubkey, static_cast<std::uint64_t>(relay.relay_now()), [this](std::span<const std::uint8_t> statement) {
          protocol::Signature signature{};
          crypto_sign_detached(signature.data(), nullptr, statement.data(), statement.size(), key->secret().data());
          return signature;
        }));
    auto bytes = protocol::encode_frame(auth);
    ws->write(asio::buffer(*bytes), ec);
    check(!ec, "floor client auth write");
    beast::flat_buffer buffer;
    ws->read(buffer, ec);
    check(!ec, "floor client auth read");
    const auto data = buffer.cdata();
    auto answer = protocol::decode_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    const auto* result = answer ? answer->get_if<protocol::AuthResultFrame>() : nullptr;
    check(result != nullptr && result->status == protocol::AuthStatus::Ok, "floor client not authenticated");
    thread = std::thread([this] { io.run(); });
  }
  ~BareClient() {
    guard.reset();
    asio::post(io, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(*ws).socket().close(ec);
    });
    thread.join();
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // Reads one frame; nothing on a read error or an undecodable message.
  asio::awaitable<std::optional<protocol::Frame>> read_frame() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws->async_read(buffer, kTuple);
    if (ec) co_return std::nullopt;
    const auto data = buffer.cdata();
    auto frame = protocol::decode_frame(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!frame) co_return std::nullopt;
    co_return std::move(*frame);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::optional<agent::SigningKey> key;
  protocol::PublicKey pubkey{};
  protocol::MailboxId mailbox{};
  std::optional<Wss> ws;
  std::thread thread;

 private:
  asio::ssl::context ssl_;
};

// The floor's statements: the bare tables' or the agent's own on its schema. The statements after
// store_message exist only on the agent's schema (none for the bare tables).
struct FloorSql {
  std::string_view sender_table;
  std::string_view receiver_table;
  std::string_view insert_outbox;   // ?1 message id, ?2 envelope, ?3 time
  std::string_view insert_message;  // at the sender, with insert_outbox
  std::string_view mark_message;    // ?1 message id, ?2 time
  std::string_view delete_outbox;   // with mark_message
  std::string_view store_message;   // ?1 message id, ?2 sender, ?3 body, ?4 time
  // The ratchet's session row, at the sender in the queueing transaction, at the receiver on its
  // own after the open: ?1 the peer's mailbox, ?2 epoch, ?3 own key, ?4 peer key, ?5 sealed chains,
  // ?6 message count, ?7 time, ?8 expiry.
  std::string_view write_session;
  std::string_view stamp_key;       // ?1 delivery key, ?2 message id; last in the queueing transaction
  std::string_view settle_message;  // ?1 message id; with settle_outbox, every row sent in one transaction
  std::string_view settle_outbox;   // ?1 next attempt, ?2 outbox id
  std::string_view touch_contact;   // ?1 time; with store_message
  std::string_view mark_extracted;  // ?1 marker key; on its own, once the message is stored
  std::string_view record_delivery; // ?1 sender key, ?2 message id, ?3 delivery key, ?4 time; side file
};

constexpr FloorSql kBareSql{
    "CREATE TABLE floor_outbox (message_id TEXT PRIMARY KEY, envelope BLOB NOT NULL, status TEXT NOT NULL)",
    "CREATE TABLE floor_messages (message_id TEXT PRIMARY KEY, sender TEXT NOT NULL, body BLOB NOT NULL, "
    "received_at INTEGER NOT NULL)",
    "INSERT INTO floor_outbox VALUES (?1, ?2, 'sent')",
    "",
    "UPDATE floor_outbox SET status = 'delivered' WHERE message_id = ?1",
    "",
    "INSERT INTO floor_messages VALUES (?1, ?2, ?3, ?4)",
    "", "", "", "", "", "", "",
};

// The agent's statements; the sealed body and preview columns get blobs of the body's size.
constexpr FloorSql kRealSql{
    "",
    "",
    "INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, next_retry_at, max_retries, created_at, "
    "relay_drain_allowed) VALUES ('o' || ?1, ?1, ?2, 0, ?3, 100, ?3, 1)",
    "INSERT OR IGNORE INTO messages (message_id, contact_id, direction, content_type, plaintext_body_encrypted, "
    "status, created_at) VALUES (?1, 'floor-contact', 'outgoing', 'text', ?2, 'sending', ?3)",
    "UPDATE messages SET delivered_via = 'relay', status = 'delivered', delivered_at = ?2 WHERE message_id = ?1",
    "DELETE FROM outbox WHERE message_id = ?1",
    "INSERT OR IGNORE INTO messages (message_id, contact_id, direction, content_type, ciphertext, "
    "plaintext_preview, plaintext_body_encrypted, status, created_at) "
    "VALUES (?1, 'floor-contact', 'incoming', 'text', ?2, ?3, ?3, 'received', ?4)",
    "INSERT INTO forward_secrecy_sessions (contact_id, epoch, my_ephemeral, peer_ephemeral, session_key_encrypted, "
    "message_count, created_at, expires_at) "
    "SELECT contact_id, ?2, ?3, COALESCE(?4, X''), ?5, ?6, ?7, ?8 FROM contacts WHERE mailbox_id = ?1 LIMIT 1 "
    "ON CONFLICT (contact_id, epoch) DO UPDATE SET my_ephemeral = excluded.my_ephemeral, "
    "peer_ephemeral = excluded.peer_ephemeral, session_key_encrypted = excluded.session_key_encrypted, "
    "message_count = excluded.message_count, created_at = excluded.created_at, expires_at = excluded.expires_at",
    "UPDATE messages SET delivery_idempotency_key = ?1 WHERE message_id = ?2",
    "UPDATE messages SET status = 'sent' WHERE message_id = ?1 AND status = 'sending'",
    "UPDATE outbox SET next_retry_at = ?1, defer_count = COALESCE(defer_count, 0) + 1 WHERE outbox_id = ?2",
    "UPDATE contacts SET last_message_at = ?1 WHERE contact_id = 'floor-contact'",
    "INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, 'done')",
    "INSERT INTO delivery_state (sender_pubkey, msg_id, delivery_idempotency_key, first_processed_at, "
    "receipt_sent_count) VALUES (?1, ?2, ?3, ?4, 1)",
};

// A statement prepared only when the floor has one.
std::unique_ptr<Prepared> maybe_prepare(sqlite3* db, std::string_view sql) {
  if (sql.empty()) return nullptr;
  return std::make_unique<Prepared>(db, sql);
}

// Appends `value` as `bytes` little-endian bytes.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A delivery key as long as the agent's (a UUID's text); it travels in the first bytes of the
// sealed plaintext, as the agent's travels inside its sealed payload.
constexpr std::size_t kDeliveryKeySize = 36;
// How long a session row is kept, and the delay of a sent row's next attempt, as the agent sets them.
constexpr std::int64_t kSessionRowLifetime = 2'592'000;
constexpr std::int64_t kResendAfterSend = 30;

struct Floor {
  const FloorSql& sql;
  test::TempDir sender_dir;
  test::TempDir receiver_dir;
  BareClient sender;
  BareClient receiver;
  FloorStore sender_store{sender_dir.path(), sql.sender_table};
  FloorStore receiver_store{receiver_dir.path(), sql.receiver_table};
  std::optional<DeliveryKeyFile> delivery_keys;
  Prepared insert_outbox{sender_store.raw(), sql.insert_outbox};
  std::unique_ptr<Prepared> insert_sent_message = maybe_prepare(sender_store.raw(), sql.insert_message);
  Prepared mark_outbox{sender_store.raw(), sql.mark_message};
  std::unique_ptr<Prepared> delete_outbox = maybe_prepare(sender_store.raw(), sql.delete_outbox);
  Prepared insert_message{receiver_store.raw(), sql.store_message};
  std::unique_ptr<Prepared> sender_session = maybe_prepare(sender_store.raw(), sql.write_session);
  std::unique_ptr<Prepared> stamp_key = maybe_prepare(sender_store.raw(), sql.stamp_key);
  std::unique_ptr<Prepared> settle_message = maybe_prepare(sender_store.raw(), sql.settle_message);
  std::unique_ptr<Prepared> settle_outbox = maybe_prepare(sender_store.raw(), sql.settle_outbox);
  std::unique_ptr<Prepared> receiver_session = maybe_prepare(receiver_store.raw(), sql.write_session);
  std::unique_ptr<Prepared> touch_contact = maybe_prepare(receiver_store.raw(), sql.touch_contact);
  std::unique_ptr<Prepared> mark_extracted = maybe_prepare(receiver_store.raw(), sql.mark_extracted);
  std::unique_ptr<Prepared> record_delivery;
  // The key both ends share, as a ratchet step would give them.
  std::array<std::uint8_t, 32> message_key{};
  // What each side's session row holds: its own ratchet key and two chains, sealed at rest.
  std::array<std::uint8_t, 32> own_ephemeral{};
  std::array<std::uint8_t, 32> send_chain{};
  std::array<std::uint8_t, 32> receive_chain{};
  std::uint64_t sent_count = 0;
  std::uint64_t received_count = 0;
  // The sender's receipts wait for the settling of the rows sent, as the agent handles no frame
  // while its outbox tick runs: a receipt never overtakes the settling of its row.
  bool settled = true;
  asio::steady_timer settled_signal{sender.io, Steady::time_point::max()};

  Floor(Agents& w, const FloorSql& statements) : sql(statements), sender(w.pki, w.relay), receiver(w.pki, w.relay) {
    for (auto* key : {&message_key, &own_ephemeral, &send_chain, &receive_chain}) randombytes_buf(key->data(), key->size());
    if (!sql.record_delivery.empty()) {
      delivery_keys.emplace(receiver_dir.path());
      record_delivery = std::make_unique<Prepared>(delivery_keys->raw(), sql.record_delivery);
    }
  }

  // The session row after a step, bound: both indices, the sealed send chain's length, then both
  // chains sealed under the store's key (the shared key stands in for it).
  sqlite3_stmt* session_row(Prepared& statement, std::uint64_t send_index, std::uint64_t receive_index,
                            std::int64_t now) {
    auto send = crypto::aead_seal(message_key, send_chain, {});
    auto receive = crypto::aead_seal(message_key, receive_chain, {});
    check(send.has_value() && receive.has_value(), "floor: session chains not sealed");
    const std::vector<std::uint8_t> send_sealed = send->joined();
    const std::vector<std::uint8_t> receive_sealed = receive->joined();
    std::vector<std::uint8_t> value;
    value.reserve(20 + send_sealed.size() + receive_sealed.size());
    put_le(value, send_index, 8);
    put_le(value, receive_index, 8);
    put_le(value, send_sealed.size(), 4);
    value.insert(value.end(), send_sealed.begin(), send_sealed.end());
    value.insert(value.end(), receive_sealed.begin(), receive_sealed.end());
    sqlite3_stmt* s = statement.begin();
    bind_text(s, 1, FloorStore::kFloorMailbox);
    sqlite3_bind_int64(s, 2, 0);
    bind_blob(s, 3, own_ephemeral);
    sqlite3_bind_null(s, 4);  // no peer key before the first epoch step
    bind_blob(s, 5, value);
    sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(send_index + receive_index));
    sqlite3_bind_int64(s, 7, now);
    sqlite3_bind_int64(s, 8, now + kSessionRowLifetime);
    return s;
  }

  // The queueing transaction of one sealed message: the session row, the message, its outbox row
  // and its delivery key; the bare tables' floor has the outbox row alone.
  void queue(const protocol::Envelope& e, std::span<const std::uint8_t> blob, std::span<const std::uint8_t> plain) {
    const std::string id = base::hex_encode(e.message_id);
    const auto now = static_cast<sqlite3_int64>(e.created_at);
    sqlite3_stmt* o = insert_outbox.begin();
    bind_text(o, 1, id);
    bind_blob(o, 2, blob);
    sqlite3_bind_int64(o, 3, now);
    if (!insert_sent_message) {
      sender_store.transaction({o});
      return;
    }
    sqlite3_stmt* session = session_row(*sender_session, ++sent_count, 0, now);
    sqlite3_stmt* m = insert_sent_message->begin();
    bind_text(m, 1, id);
    bind_blob(m, 2, plain);
    sqlite3_bind_int64(m, 3, now);
    sqlite3_stmt* k = stamp_key->begin();
    sqlite3_bind_text(k, 1, reinterpret_cast<const char*>(plain.data()), kDeliveryKeySize, SQLITE_TRANSIENT);
    bind_text(k, 2, id);
    sender_store.transaction({session, m, o, k});
  }

  // Every row just sent marked 'sent' and its next attempt put off, in one transaction.
  void settle(const std::vector<protocol::Envelope>& sent) {
    if (settle_message) {
      sender_store.exec("BEGIN");
      for (const protocol::Envelope& e : sent) {
        const std::string id = base::hex_encode(e.message_id);
        sqlite3_stmt* m = settle_message->begin();
        bind_text(m, 1, id);
        sender_store.alone(m);
        sqlite3_stmt* o = settle_outbox->begin();
        sqlite3_bind_int64(o, 1, static_cast<sqlite3_int64>(e.created_at) + kResendAfterSend);
        bind_text(o, 2, "o" + id);
        sender_store.alone(o);
      }
      sender_store.exec("COMMIT");
    }
    settled = true;
    settled_signal.cancel();
  }

  // The receipt of one message: the bare tables' mark, or the agent's update and outbox delete.
  void mark(const protocol::MessageId& id, std::uint64_t timestamp) {
    const std::string hex = base::hex_encode(id);
    sqlite3_stmt* s = mark_outbox.begin();
    bind_text(s, 1, hex);
    sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(timestamp));
    if (!delete_outbox) {
      sender_store.transaction({s});
      return;
    }
    sqlite3_stmt* d = delete_outbox->begin();
    bind_text(d, 1, hex);
    sender_store.transaction({s, d});
  }

  // One opened message stored: on the agent's schema, the session row on its own, then the
  // message with its contact's last-message time, then its delivery key in the side file.
  void store(const protocol::Envelope& e, std::span<const std::uint8_t> opened) {
    const auto now = static_cast<sqlite3_int64>(e.created_at);
    sqlite3_stmt* s = insert_message.begin();
    bind_text(s, 1, base::hex_encode(e.message_id));
    sqlite3_bind_int64(s, 4, now);
    if (!delete_outbox) {
      bind_text(s, 2, base::hex_encode(e.sender_mailbox_id));
      bind_blob(s, 3, opened);
      receiver_store.transaction({s});
      return;
    }
    receiver_store.alone(session_row(*receiver_session, 0, ++received_count, now));
    bind_blob(s, 2, e.ciphertext);
    bind_blob(s, 3, opened);
    sqlite3_stmt* t = touch_contact->begin();
    sqlite3_bind_int64(t, 1, now);
    receiver_store.transaction({s, t});
    sqlite3_stmt* d = record_delivery->begin();
    bind_blob(d, 1, sender.pubkey);
    bind_blob(d, 2, e.message_id);
    sqlite3_bind_text(d, 3, reinterpret_cast<const char*>(opened.data()), kDeliveryKeySize, SQLITE_TRANSIENT);
    sqlite3_bind_int64(d, 4, now);
    run_transaction(delivery_keys->raw(), {d});
  }

  // The marker that the stored message's memories were extracted, written after it is stored.
  void mark_extraction(const protocol::Envelope& e, std::span<const std::uint8_t> opened) {
    if (!mark_extracted) return;
    const std::vector<agent::memory::LlmMessage> batch{
        {"user", std::string(opened.begin(), opened.end()), std::string(FloorStore::kFloorContact), e.created_at}};
    sqlite3_stmt* s = mark_extracted->begin();
    bind_text(s, 1, agent::memory::extraction_marker_key(batch));
    receiver_store.alone(s);
  }

  // After a first round of `n` messages on the agent's schema: every write of the round landed, so a
  // statement that matched no row (a contact look-up that found none) cannot make the floor cheap.
  void check_first_round(std::int64_t n) const {
    if (!sender_session) return;
    auto count = [](sqlite3* db, const char* sql) {
      Prepared query(db, sql);
      check(sqlite3_step(query.get()) == SQLITE_ROW, sqlite3_errmsg(db));
      return sqlite3_column_int64(query.get(), 0);
    };
    const char* sessions = "SELECT count(*) FROM forward_secrecy_sessions WHERE message_count > 0";
    check(count(sender_store.raw(), sessions) == 1, "floor: no session row at the sender");
    check(count(receiver_store.raw(), sessions) == 1, "floor: no session row at the receiver");
    check(count(sender_store.raw(),
                "SELECT count(*) FROM messages WHERE status = 'delivered' AND delivery_idempotency_key IS NOT NULL") ==
              n,
          "floor: sent messages not stamped and delivered");
    check(count(sender_store.raw(), "SELECT count(*) FROM outbox") == 0, "floor: outbox rows left");
    check(count(receiver_store.raw(), "SELECT count(*) FROM contacts WHERE last_message_at IS NOT NULL") == 1,
          "floor: contact not touched");
    check(count(receiver_store.raw(), "SELECT count(*) FROM metadata WHERE key LIKE 'extraction:%'") == n,
          "floor: extraction markers missing");
    check(count(delivery_keys->raw(), "SELECT count(*) FROM delivery_state") == n, "floor: delivery keys missing");
  }

  // One round of `templates.size()` messages; its time, from the first seal until every message is
  // stored at the receiver and marked at the sender.
  // The coroutines hold references into this frame, so a round that cannot finish stops the program.
  Steady::duration round(const std::vector<protocol::Envelope>& templates) {
    const int n = static_cast<int>(templates.size());
    // Prepared outside the time: fresh message ids and plaintexts of the templates' lengths, each
    // beginning with its delivery key.
    std::vector<protocol::Envelope> envelopes;
    std::vector<std::vector<std::uint8_t>> plaintexts;
    for (const protocol::Envelope& t : templates) {
      protocol::Envelope e = t;
      randombytes_buf(e.message_id.data(), e.message_id.size());
      e.sender_mailbox_id = sender.mailbox;
      e.recipient_mailbox_id = receiver.mailbox;
      std::vector<std::uint8_t> plain(t.ciphertext.size() - crypto::kTagSize);
      check(plain.size() >= kDeliveryKeySize, "floor: a message shorter than its delivery key");
      randombytes_buf(plain.data(), plain.size());
      const std::string key = base::uuid_v4().to_string();
      check(key.size() == kDeliveryKeySize, "floor: a delivery key of another length");
      std::copy(key.begin(), key.end(), plain.begin());
      envelopes.push_back(std::move(e));
      plaintexts.push_back(std::move(plain));
    }
    settled = !settle_message;
    settled_signal.expires_at(Steady::time_point::max());

    const Steady::time_point start = Steady::now();
    auto send_all = [](Floor& f, std::vector<protocol::Envelope>& out,
                       const std::vector<std::vector<std::uint8_t>>& plain) -> asio::awaitable<bool> {
      for (std::size_t i = 0; i < out.size(); ++i) {
        protocol::Envelope& e = out[i];
        auto sealed = crypto::aead_seal(f.message_key, plain[i], e.message_id);
        if (!sealed) co_return false;
        e.nonce = sealed->nonce;
        e.ciphertext = std::move(sealed->ciphertext);
        agent::sign_envelope(e, *f.sender.key);
        auto blob = protocol::encode_envelope(e);
        if (!blob) co_return false;
        f.queue(e, *blob, plain[i]);
        auto frame = protocol::encode_frame(protocol::Frame::send(e));
        if (!frame) co_return false;
        auto [ec, written] = co_await f.sender.ws->async_write(asio::buffer(*frame), kTuple);
        if (ec) co_return false;
      }
      f.settle(out);
      co_return true;
    };
    auto mark_all = [](Floor& f, int count) -> asio::awaitable<Steady::time_point> {
      int marked = 0;
      while (marked < count) {
        std::optional<protocol::Frame> frame = co_await f.sender.read_frame();
        if (!frame) co_return Steady::time_point::max();
        const auto* receipt = frame->get_if<protocol::ReceiptFrame>();
        if (receipt == nullptr || receipt->receipt_type != protocol::ReceiptType::Delivered) continue;
        while (!f.settled) (void)co_await f.settled_signal.async_wait(kTuple);
        for (const protocol::MessageId& id : receipt->message_ids) {
          f.mark(id, receipt->timestamp);
          ++marked;
        }
      }
      co_return Steady::now();
    };
    auto store_all = [](Floor& f, int count) -> asio::awaitable<Steady::time_point> {
      int stored = 0;
      Steady::time_point last_stored{};
      while (stored < count) {
        std::optional<protocol::Frame> frame = co_await f.receiver.read_frame();
        if (!frame) co_return Steady::time_point::max();
        const auto* e = frame->get_if<protocol::Envelope>();
        if (e == nullptr || frame->kind() != protocol::FrameKind::Deliver) continue;
        if (!agent::verify_envelope_signature(*e, f.sender.pubkey)) co_return Steady::time_point::max();
        auto opened = crypto::aead_open(f.message_key, e->nonce, e->ciphertext, e->message_id);
        if (!opened) co_return Steady::time_point::max();
        f.store(*e, *opened);
        last_stored = Steady::now();
        ++stored;
        // After the time is taken, as the agent extracts in the background once it has signalled
        // the stored message.
        f.mark_extraction(*e, *opened);
      }
      co_return last_stored;
    };
    auto stored_at = asio::co_spawn(receiver.io, store_all(*this, n), asio::use_future);
    auto marked_at = asio::co_spawn(sender.io, mark_all(*this, n), asio::use_future);
    auto sent = asio::co_spawn(sender.io, send_all(*this, envelopes, plaintexts), asio::use_future);
    check(stored_at.wait_for(kDeadline) == std::future_status::ready, "floor: messages not stored within the deadline");
    check(marked_at.wait_for(kDeadline) == std::future_status::ready, "floor: messages not marked within the deadline");
    check(sent.get(), "floor: a message could not be sealed, stored or written");
    const Steady::time_point end = std::max(stored_at.get(), marked_at.get());
    check(end != Steady::time_point::max(), "floor: a frame could not be read, verified or opened");
    return end - start;
  }
};

std::unique_ptr<Floor> g_floor;
std::unique_ptr<Floor> g_real_floor;

void raw_floor(benchmark::State& state, std::unique_ptr<Floor>& floor, const FloorSql& sql) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Agents& w = agents();
  const std::vector<protocol::Envelope> templates(w.first_batch.begin(),
                                                  w.first_batch.begin() + static_cast<std::ptrdiff_t>(n));
  if (!floor) {
    floor = std::make_unique<Floor>(w, sql);
    // One round untimed, as the path's first timed round follows a drain of earlier messages: a
    // fresh floor's first round (new connections' first frames, empty page caches) took several
    // times the next one's.
    (void)floor->round(templates);
    floor->check_first_round(static_cast<std::int64_t>(n));
  }
  double total_s = 0;
  std::vector<double> round_ms;
  (void)take_pages_written(floor->sender_store.raw());
  (void)take_pages_written(floor->receiver_store.raw());
  for (auto _ : state) {
    const double seconds = std::chrono::duration<double>(floor->round(templates)).count();
    state.SetIterationTime(seconds);
    total_s += seconds;
    round_ms.push_back(seconds * 1e3);
  }
  const double messages = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = messages / total_s;
  state.counters["median_round_ms"] = percentile(round_ms, 0.50);
  state.counters["wal_frames_a"] = static_cast<double>(take_pages_written(floor->sender_store.raw())) / messages;
  state.counters["wal_frames_b"] = static_cast<double>(take_pages_written(floor->receiver_store.raw())) / messages;
}

void RawRelayFloor(benchmark::State& state) { raw_floor(state, g_floor, kBareSql); }
void RawRelayFloorRound(benchmark::State& state) { raw_floor(state, g_floor, kBareSql); }
void RawRelayFloorRealTables(benchmark::State& state) { raw_floor(state, g_real_floor, kRealSql); }
void RawRelayFloorRealTablesRound(benchmark::State& state) { raw_floor(state, g_real_floor, kRealSql); }

BENCHMARK(RawRelayFloor)->Arg(kBatch)->UseManualTime()->Iterations(kDrainIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(RawRelayFloorRealTables)->Arg(kBatch)->UseManualTime()->Iterations(kDrainIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(EndToEndDrain)->Arg(kBatch)->UseManualTime()->Iterations(kDrainIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(RawRelayFloorRound)->Arg(1)->UseManualTime()->Iterations(kRoundIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(RawRelayFloorRealTablesRound)->Arg(1)->UseManualTime()->Iterations(kRoundIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(EndToEndDrainRound)->Arg(1)->UseManualTime()->Iterations(kRoundIterations)->Unit(benchmark::kMillisecond);

// One agent alone, for the receipt rows: no connection, the frame handed to the handler directly.
struct ReceiptAgent {
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay{test::TestRelayOptions{false, &pki, 0, &clock}};
  test::RelayAgent agent{relay, pki, clock};
};
std::unique_ptr<ReceiptAgent> g_receipt_agent;

void run_receipt(benchmark::State& state, protocol::ReceiptType type) {
  if (!g_receipt_agent) g_receipt_agent = std::make_unique<ReceiptAgent>();
  test::RelayAgent& agent = g_receipt_agent->agent;
  for (auto _ : state) {
    state.PauseTiming();
    protocol::ReceiptFrame receipt;
    receipt.receipt_type = type;
    receipt.message_ids.resize(static_cast<std::size_t>(state.range(0)));
    randombytes_buf(receipt.message_ids.data(), receipt.message_ids.size() * sizeof(protocol::MessageId));
    protocol::Frame frame = protocol::Frame::receipt(std::move(receipt));
    state.ResumeTiming();
    test::run(zizaru::handle_relay_frame(std::move(frame), *agent.core, agent.mailbox));
  }
  state.counters["ids"] = static_cast<double>(state.range(0));
}

void FailedReceipt(benchmark::State& state) { run_receipt(state, protocol::ReceiptType::Failed); }
void DeliveredReceipt(benchmark::State& state) { run_receipt(state, protocol::ReceiptType::Delivered); }

BENCHMARK(DeliveredReceipt)->Arg(kReceiptIds)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FailedReceipt)->Arg(kReceiptIds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  // Database files on tmpfs, so that syncs to a shared disk neither hide what the code costs nor
  // swamp both sides with noise.
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  // The load of a shared machine drifts over seconds, more than a round or a drain lasts: each
  // benchmark runs five times, in one random order with the others, and each ratio is taken
  // between medians, so that the drift falls on subjects and floors alike.
  const int status = bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
  std::fflush(stdout);
  g_floor.reset();
  g_real_floor.reset();
  g_agents.reset();
  g_receipt_agent.reset();
  return status;
}
