// The messaging pipeline's paths against floors built from the work they cannot avoid, each pair
// measured in the same run on agent.db files of the same settings in a tmpfs folder, with the
// master key held in memory as the cached key store holds it:
//   SendPath            send_message to a paired contact   vs one transaction inserting the envelope
//                                                             bytes, one session-sized row update,
//                                                             one body seal, one Ed25519 signature
//                                                          and, for information, vs the inserts into
//                                                             the real messages and outbox tables
//                                                             with the session row update in one
//                                                             transaction, one seal, one signature
//   HandleIncomingText  a 1 KiB text through the pipeline, vs one Ed25519 verify, one AEAD open, two
//                       run on the blocking pool as a         at-rest seals, the session upsert, the
//                       delivery from the relay is            message insert and the contact update,
//                                                             one side-database transaction
//   SafeText 1/64 KiB   sanitize_inbound_text              vs one cmark-gfm parse and render, one
//                                                             NFKC pass, one JIT match per pattern
//   Search2000          search_messages over 2000 texts    vs one SELECT of 2000 rows, 2000 opens
//   QueueAt999          queueing beside 999 outbox rows    vs queueing into an empty outbox
#include <benchmark/benchmark.h>
#include <cmark-gfm.h>
#include <sodium.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/alloc/process_allocator.hpp"
#include "agent/agent_core.hpp"
#include "agent/security/content_scan.hpp"
#include "agent/security/patterns.hpp"
#include "agent/services/messaging.hpp"
#include "agent/storage/delivery_state.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/handle_incoming.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/paired_agents.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/block_on.hpp"

namespace {

using namespace tavrel;
using test::block_on;

using Agent = test::MessagingAgent;
using Pair = bench::PairedAgents;
using bench::run_sql;

std::string text_of(std::size_t n) {
  static const std::string words =
      "Meeting moved to Thursday at ten; bring the **draft** and the figures from `report.pdf`. "
      "See [the notes](https://example.org/notes) and reply when you can.\n\n";
  std::string out;
  while (out.size() < n) out += words;
  out.resize(n);
  return out;
}

const std::string kBody1K = text_of(1024);

// The cost the send path cannot avoid: raw AEAD and signature calls, two statements on the same
// kind of file.
struct FloorKeys {
  FloorKeys() {
    randombytes_buf(aead_key.data(), aead_key.size());
    crypto_sign_keypair(sign_pk.data(), sign_sk.data());
  }
  std::array<std::uint8_t, 32> aead_key{};
  std::array<std::uint8_t, 32> sign_pk{};
  std::array<std::uint8_t, 64> sign_sk{};
};

std::vector<std::uint8_t> seal(const std::array<std::uint8_t, 32>& key, const std::uint8_t* plain, std::size_t n,
                               std::string_view ad) {
  std::vector<std::uint8_t> out(24 + n + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), 24);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &len, plain, n,
                                             reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                             out.data(), key.data());
  return out;
}

// The bytes of one envelope as the send path makes it (a real send, queued in A's outbox).
agent::Blob envelope_as_sent(Pair& pair) {
  auto sent = block_on(pair.runtime, agent::send_message(*pair.a.core, pair.b_at_a, kBody1K,
                                                         protocol::ContentKind::Text));
  return protocol::encode_envelope(sent.value()).value();
}

void BM_SendPath(benchmark::State& state) {
  Pair pair;
  std::size_t since_clear = 0;
  for (auto _ : state) {
    auto sent = block_on(pair.runtime, agent::send_message(*pair.a.core, pair.b_at_a, kBody1K,
                                                           protocol::ContentKind::Text));
    if (!sent) state.SkipWithError(sent.error().display().c_str());
    if (++since_clear == 256) {
      state.PauseTiming();
      run_sql(pair.a, "DELETE FROM outbox");
      since_clear = 0;
      state.ResumeTiming();
    }
  }
}

void BM_SendPathFloor(benchmark::State& state) {
  Pair pair;
  const agent::Blob envelope_bytes = envelope_as_sent(pair);
  run_sql(pair.a, "CREATE TABLE bench_envelopes (id INTEGER PRIMARY KEY, envelope BLOB NOT NULL)");
  run_sql(pair.a, "CREATE TABLE bench_session (peer TEXT PRIMARY KEY, state BLOB NOT NULL)");
  run_sql(pair.a, "INSERT INTO bench_session (peer, state) VALUES ('b', zeroblob(200))");
  const FloorKeys keys;
  const agent::Blob session(200, 0x11);
  std::array<std::uint8_t, 64> signature{};
  for (auto _ : state) {
    auto body = seal(keys.aead_key, reinterpret_cast<const std::uint8_t*>(kBody1K.data()), kBody1K.size(), "msg");
    crypto_sign_detached(signature.data(), nullptr, body.data(), body.size(), keys.sign_sk.data());
    auto inserted = pair.a.core->db->with_transaction([&](agent::Connection& c) -> agent::Result<void> {
      auto stmt = c.prepare("INSERT INTO bench_envelopes (envelope) VALUES (?1)");
      if (!stmt) return agent::fail(std::move(stmt).error());
      const agent::SqlValue v[] = {envelope_bytes};
      if (auto b = stmt->bind_all(v); !b) return agent::fail(std::move(b).error());
      if (auto r = stmt->step(); !r) return agent::fail(std::move(r).error());
      return {};
    });
    if (!inserted) state.SkipWithError("insert failed");
    if (!pair.a.core->db->execute("UPDATE bench_session SET state = ?1 WHERE peer = 'b'", {session})) {
      state.SkipWithError("update failed");
    }
    benchmark::DoNotOptimize(signature);
  }
}

// The durable minimum the schema itself makes a send write: the same two inserts into the real
// `messages` and `outbox` tables (the same columns, a sealed body and an envelope of the send's
// sizes, ids in rising order as the send's time-ordered ids are) and an update of the real session
// row to a value of its size, in one transaction, plus the body seal and the signature. Every index
// and foreign key of those tables is maintained, as for the send. The outbox is emptied outside the
// timing as often as the send path's is.
// A send is an awaitable whose database unit runs on the blocking pool (an I/O thread never waits
// on SQLite), so the floor's unit is awaited the same way: started on the runtime, run as one
// blocking job, its result handed back. Those two thread hands are the send's least; a wake-up
// costs tens of microseconds on a loaded machine, and a floor run in line on the calling thread
// would count them against the send.
void BM_SendPathSchemaFloor(benchmark::State& state) {
  Pair pair;
  const agent::Blob envelope_bytes = envelope_as_sent(pair);
  run_sql(pair.a, "DELETE FROM outbox");
  struct SessionRow {
    std::string contact_id;
    std::int64_t epoch = 0;
    std::int64_t size = 0;
  };
  const SessionRow row = pair.a.core->db->with_connection([](agent::Connection& c) {
    auto stmt = c.prepare(
        "SELECT contact_id, epoch, LENGTH(session_key_encrypted) FROM forward_secrecy_sessions ORDER BY epoch DESC "
        "LIMIT 1");
    if (!stmt || !stmt->step().value_or(false)) std::abort();
    return SessionRow{stmt->get<std::string>(0).value(), stmt->get<std::int64_t>(1).value(),
                      stmt->get<std::int64_t>(2).value()};
  });
  const FloorKeys keys;
  const agent::Blob session(static_cast<std::size_t>(row.size), 0x11);
  const std::int64_t now = static_cast<std::int64_t>(pair.clock.unix_seconds_now());
  std::array<std::uint8_t, 64> signature{};
  std::uint64_t n = 0;
  std::size_t since_clear = 0;
  for (auto _ : state) {
    ++n;
    auto unit = [&]() -> agent::Result<void> {
      auto body =
          seal(keys.aead_key, reinterpret_cast<const std::uint8_t*>(kBody1K.data()), kBody1K.size(), "msg-body");
      crypto_sign_detached(signature.data(), nullptr, envelope_bytes.data(), envelope_bytes.size(),
                           keys.sign_sk.data());
      // Above every id the setup's send stored, and rising: each lands where a new time-ordered id does.
      const std::string message_id = fmt::format("f{:031x}", n);
      const std::string outbox_id = fmt::format("f{:035x}", n);
      return pair.a.core->db->with_transaction([&](agent::Connection& c) -> agent::Result<void> {
        const agent::SqlValue m[] = {message_id, pair.b_at_a, std::string("Text"), agent::Blob(std::move(body)),
                                     now};
        if (auto r = c.execute_cached("INSERT OR IGNORE INTO messages (message_id, contact_id, direction, "
                                      "content_type, plaintext_body_encrypted, status, created_at) "
                                      "VALUES (?1, ?2, 'outgoing', ?3, ?4, 'sending', ?5)",
                                      m);
            !r) {
          return agent::fail(std::move(r).error());
        }
        const agent::SqlValue o[] = {outbox_id, message_id, envelope_bytes, now, std::int64_t{1}};
        if (auto r = c.execute_cached("INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, "
                                      "next_retry_at, max_retries, created_at, relay_drain_allowed) "
                                      "VALUES (?1, ?2, ?3, 0, ?4, 100, ?4, ?5)",
                                      o);
            !r) {
          return agent::fail(std::move(r).error());
        }
        const agent::SqlValue u[] = {session, static_cast<std::int64_t>(n), row.contact_id, row.epoch};
        if (auto r = c.execute_cached("UPDATE forward_secrecy_sessions SET session_key_encrypted = ?1, "
                                      "message_count = ?2 WHERE contact_id = ?3 AND epoch = ?4",
                                      u);
            !r || *r != 1) {
          return agent::fail(agent::AgentError::database("session row not updated"));
        }
        return {};
      });
    };
    auto stored = block_on(pair.runtime, agent::sql::blocking(unit));
    if (!stored) state.SkipWithError(stored.error().display().c_str());
    benchmark::DoNotOptimize(signature);
    if (++since_clear == 256) {
      state.PauseTiming();
      run_sql(pair.a, "DELETE FROM outbox");
      since_clear = 0;
      state.ResumeTiming();
    }
  }
}

// The pipeline as the relay connection and the mesh server run it: one unit on the blocking pool,
// its steps in place there, and the background tasks it starts on the caller's loop.
boost::asio::awaitable<agent::Result<void>> handle_as_delivered(agent::HandleIncoming& pipeline,
                                                                protocol::Envelope envelope) {
  const boost::asio::any_io_executor loop = co_await boost::asio::this_coro::executor;
  auto handled = base::run_on_pool(pipeline.handle_incoming(std::move(envelope), loop));
  co_return co_await std::move(handled);
}

// B's pipeline takes A's envelopes in the order A queued them; they are made in batches outside
// the timing (a few of them are A's epoch steps, as in real traffic).
void BM_HandleIncomingText(benchmark::State& state) {
  Pair pair;
  std::deque<protocol::Envelope> ready;
  for (auto _ : state) {
    if (ready.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 128; ++i) {
        auto sent = block_on(pair.runtime, agent::send_message(*pair.a.core, pair.b_at_a, kBody1K,
                                                               protocol::ContentKind::Text));
        if (!sent) std::abort();
      }
      // Everything A queued, in order: an epoch step rides among the texts and B must see it.
      auto blobs = pair.a.core->db->with_connection([](agent::Connection& c) -> agent::Result<std::vector<agent::Blob>> {
        auto stmt = c.prepare("SELECT envelope_blob FROM outbox ORDER BY rowid");
        if (!stmt) return agent::fail(std::move(stmt).error());
        std::vector<agent::Blob> out;
        for (;;) {
          auto row = stmt->step();
          if (!row) return agent::fail(std::move(row).error());
          if (!*row) return out;
          auto blob = stmt->get<agent::Blob>(0);
          if (!blob) return agent::fail(std::move(blob).error());
          out.push_back(std::move(*blob));
        }
      });
      if (!blobs) std::abort();
      for (const agent::Blob& blob : *blobs) ready.push_back(protocol::decode_envelope(blob).value());
      run_sql(pair.a, "DELETE FROM outbox");
      state.ResumeTiming();
    }
    auto handled = block_on(pair.runtime, handle_as_delivered(*pair.b.core->handle_incoming, std::move(ready.front())));
    ready.pop_front();
    if (!handled) state.SkipWithError(handled.error().display().c_str());
  }
}

void BM_HandleIncomingTextFloor(benchmark::State& state) {
  Pair pair;
  const FloorKeys keys;
  Agent& b = pair.b;
  auto side = agent::DeliveryStateStore::open_file(b.dir / "floor-state.sqlite").value();
  run_sql(b, "CREATE TABLE bench_session (peer TEXT PRIMARY KEY, state BLOB NOT NULL)");
  const std::string preview = kBody1K.substr(0, 300);
  // A sealed, signed 1 KiB message as it arrives.
  const auto wire = seal(keys.aead_key, reinterpret_cast<const std::uint8_t*>(kBody1K.data()), kBody1K.size(), "env");
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, wire.data(), wire.size(), keys.sign_sk.data());
  const agent::Blob session(200, 0x11);
  std::vector<std::uint8_t> plain(kBody1K.size());
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (crypto_sign_verify_detached(signature.data(), wire.data(), wire.size(), keys.sign_pk.data()) != 0) {
      state.SkipWithError("verify failed");
    }
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, wire.data() + 24, wire.size() - 24,
                                                   reinterpret_cast<const unsigned char*>("env"), 3, wire.data(),
                                                   keys.aead_key.data()) != 0) {
      state.SkipWithError("open failed");
    }
    auto sealed_preview =
        seal(keys.aead_key, reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size(), "msg-preview");
    auto sealed_body = seal(keys.aead_key, plain.data(), plain.size(), "msg-body");
    const std::string id = std::to_string(++n);
    bool ok = static_cast<bool>(b.core->db->execute(
        "INSERT INTO bench_session (peer, state) VALUES ('a', ?1) ON CONFLICT(peer) DO UPDATE SET state = ?1",
        {session}));
    ok = ok && b.core->db->execute(
                   "INSERT INTO messages (message_id, contact_id, direction, content_type, plaintext_preview, "
                   "plaintext_body_encrypted, status, created_at) VALUES (?1, ?2, 'incoming', 'Text', ?3, ?4, "
                   "'received', ?5)",
                   {id, pair.a_at_b, base::hex_encode(sealed_preview), sealed_body, static_cast<std::int64_t>(n)});
    ok = ok && b.core->db->execute("UPDATE contacts SET last_message_at = ?1 WHERE contact_id = ?2",
                                   {static_cast<std::int64_t>(n), pair.a_at_b});
    if (!ok) state.SkipWithError("statement failed");
    std::vector<std::uint8_t> message_id(16, 0);
    for (int i = 0; i < 8; ++i) message_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    const std::vector<std::uint8_t> sender(32, 7);
    auto checked = block_on(pair.runtime, side->check_or_insert(sender, message_id, id, 0));
    benchmark::DoNotOptimize(checked);
  }
}

// The sanitiser on Markdown with the kinds of text its patterns look at.
std::string safe_text_input(std::size_t n) {
  static const std::string words =
      "# Notes\n\nThe **draft** is in `~/docs/report.md`; ask at https://relay.example.org/ws or see "
      "[link](https://example.org). Ref 0123456789abcdef0123456789abcdef and the skill-sync job.\n\n"
      "- first item with _emphasis_\n- second item\n\n```\ncode block\n```\n\n";
  std::string out;
  while (out.size() < n) out += words;
  out.resize(n);
  return out;
}

void safe_text(benchmark::State& state, std::size_t n) {
  const std::string input = safe_text_input(n);
  for (auto _ : state) {
    auto out = agent::security::sanitize_inbound_text(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// The patterns the sanitiser runs, compiled here as it compiles them.
struct CompiledPatterns {
  CompiledPatterns() {
    std::vector<std::string_view> sources{agent::security::hex_id_pattern().source(),
                                          agent::security::relay_url_pattern().source()};
    for (const auto& entry : agent::security::banned_patterns()) sources.push_back(entry.pattern->source());
    for (std::string_view source : sources) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                       PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
      if (!code || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) std::abort();
      codes.push_back(code);
    }
    match = pcre2_match_data_create(32, nullptr);
  }
  ~CompiledPatterns() {
    pcre2_match_data_free(match);
    for (pcre2_code* code : codes) pcre2_code_free(code);
  }
  std::vector<pcre2_code*> codes;
  pcre2_match_data* match = nullptr;
};

void safe_text_floor(benchmark::State& state, std::size_t n) {
  const std::string input = safe_text_input(n);
  const CompiledPatterns patterns;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) std::abort();
  for (auto _ : state) {
    cmark_node* doc = cmark_parse_document(input.data(), input.size(), CMARK_OPT_DEFAULT);
    char* rendered = cmark_render_commonmark(doc, CMARK_OPT_DEFAULT, 0);
    const std::string_view text(rendered);
    status = U_ZERO_ERROR;
    icu::UnicodeString normalized =
        nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size()))),
                        status);
    benchmark::DoNotOptimize(normalized);
    for (pcre2_code* code : patterns.codes) {
      int rc = pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, patterns.match,
                               nullptr);
      benchmark::DoNotOptimize(rc);
    }
    std::free(rendered);
    cmark_node_free(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_SafeText1K(benchmark::State& state) { safe_text(state, 1024); }
void BM_SafeText1KFloor(benchmark::State& state) { safe_text_floor(state, 1024); }
void BM_SafeText64K(benchmark::State& state) { safe_text(state, 64 * 1024); }
void BM_SafeText64KFloor(benchmark::State& state) { safe_text_floor(state, 64 * 1024); }

// 2000 stored texts of one contact, none of them matching, so every row is read and opened.
struct SearchStore {
  SearchStore() : agent(clock, runtime) {
    contact = add_contact();
    auto master = agent.keystore->load_master_key().value();
    const std::string_view purpose = agent::kPurposeBody;
    auto rows = agent.core->db->with_transaction([&](agent::Connection& c) -> agent::Result<void> {
      for (int i = 0; i < 2000; ++i) {
        std::string body = kBody1K.substr(0, 200);
        body.append(std::to_string(i));
        std::array<std::uint8_t, 32> key{};
        std::copy(master.span().begin(), master.span().end(), key.begin());
        const agent::Blob sealed = seal(key, reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), purpose);
        auto stmt = c.prepare(
            "INSERT INTO messages (message_id, contact_id, direction, content_type, plaintext_body_encrypted, status, "
            "created_at) VALUES (?1, ?2, 'incoming', 'Text', ?3, 'received', ?4)");
        if (!stmt) return agent::fail(std::move(stmt).error());
        std::string id = std::to_string(i);
        id.insert(0, 1, 'm');
        const agent::SqlValue v[] = {std::move(id), contact, sealed, std::int64_t{i}};
        if (auto b = stmt->bind_all(v); !b) return agent::fail(std::move(b).error());
        if (auto r = stmt->step(); !r) return agent::fail(std::move(r).error());
      }
      return {};
    });
    if (!rows) std::abort();
  }
  std::string add_contact() {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    return block_on(runtime, agent.core->contacts->add_contact(pk, "peer", "bench")).value();
  }
  base::ManualClock clock;
  base::Runtime runtime{2};
  bench::BenchAgent agent;
  std::string contact;
};

void BM_Search2000(benchmark::State& state) {
  SearchStore store;
  for (auto _ : state) {
    auto found = block_on(store.runtime, store.agent.core->messaging->search_messages(store.contact, "needle", 2000,
                                                                                     std::nullopt, std::nullopt));
    if (!found || !found->hits.empty()) state.SkipWithError("search failed");
  }
}

void BM_Search2000Floor(benchmark::State& state) {
  SearchStore store;
  const std::string_view purpose = agent::kPurposeBody;
  std::vector<std::uint8_t> plain(4096);
  for (auto _ : state) {
    auto master = store.agent.keystore->load_master_key().value();
    auto opened = store.agent.core->db->with_connection([&](agent::Connection& c) -> agent::Result<int> {
      auto stmt = c.prepare(
          "SELECT message_id, contact_id, direction, content_type, plaintext_body_encrypted, created_at FROM messages "
          "WHERE contact_id = ?1 ORDER BY created_at DESC LIMIT ?2");
      if (!stmt) return agent::fail(std::move(stmt).error());
      const agent::SqlValue v[] = {store.contact, std::int64_t{2000}};
      if (auto b = stmt->bind_all(v); !b) return agent::fail(std::move(b).error());
      int count = 0;
      for (;;) {
        auto row = stmt->step();
        if (!row) return agent::fail(std::move(row).error());
        if (!*row) break;
        auto blob = stmt->get<agent::Blob>(4);
        if (!blob) return agent::fail(std::move(blob).error());
        unsigned long long len = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                plain.data(), &len, nullptr, blob->data() + 24, blob->size() - 24,
                reinterpret_cast<const unsigned char*>(purpose.data()), purpose.size(), blob->data(),
                master.span().data()) == 0) {
          ++count;
        }
      }
      return count;
    });
    if (!opened || *opened != 2000) state.SkipWithError("floor read failed");
  }
}

// Queueing one message; the row it adds is taken away outside the timing, so the outbox holds
// `present` rows before every call.
void queue_with(benchmark::State& state, int present) {
  Pair pair;
  Agent& a = pair.a;
  auto sent = block_on(pair.runtime, agent::send_message(*a.core, pair.b_at_a, kBody1K, protocol::ContentKind::Text));
  protocol::Envelope envelope = *sent;
  run_sql(a, "DELETE FROM outbox");
  run_sql(a, "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
        "VALUES ('filler', ?1, 'outgoing', 'Text', 'sending', 0)",
        {pair.b_at_a});
  if (present > 0) {
    run_sql(a, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
          "INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, next_retry_at, max_retries, created_at, "
          "relay_drain_allowed) SELECT 'fill-' || i, 'filler', ?2, 0, 0, 100, 0, 1 FROM n",
          {std::int64_t{present}, protocol::encode_envelope(envelope).value()});
  }
  // The row each call adds comes after the filler in rowid order; taking it away by rowid touches
  // only that row's pages. (A scan for it would read the whole filler between two timed calls and
  // push the pages the next insert needs out of the page cache: a cost of the clean-up, not of
  // queueing.)
  const std::int64_t last_filler = a.core->db->with_connection([](agent::Connection& c) {
    return c.query_value<std::int64_t>("SELECT COALESCE(MAX(rowid), 0) FROM outbox").value().value();
  });
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    for (int i = 0; i < 8; ++i) envelope.message_id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    auto queued = block_on(pair.runtime, a.core->messaging->queue_outgoing(pair.b_at_a, envelope, "Text", kBody1K));
    if (!queued) state.SkipWithError(queued.error().display().c_str());
    state.PauseTiming();
    run_sql(a, "DELETE FROM outbox WHERE rowid > ?1", {last_filler});
    state.ResumeTiming();
  }
}

void BM_QueueAt999(benchmark::State& state) { queue_with(state, 999); }
void BM_QueueAt999Floor(benchmark::State& state) { queue_with(state, 0); }

// By the wall clock: the send's work is on other threads, so the caller's processor time would
// choose ten times the iterations, and a table ten times the floor's size.
BENCHMARK(BM_SendPath)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendPathFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SendPathSchemaFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HandleIncomingText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandleIncomingTextFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SafeText1K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SafeText1KFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SafeText64K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SafeText64KFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search2000Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueAt999)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QueueAt999Floor)->Unit(benchmark::kMicrosecond);

// A send is judged against what the schema makes it write: the message and its outbox row, with
// every index of their tables, and the session row, in one transaction. The bare floor (one insert
// into a table without indexes) writes a fraction of those pages; the schema floor alone costs
// several times it, so the send's ratio to it is printed for reference only.
const tavrel::bench::RatioRegistration kSend({"BM_SendPath", "BM_SendPathSchemaFloor", 2.0});
const tavrel::bench::RatioRegistration kSendBare({"BM_SendPath", "BM_SendPathFloor", 2.0, true,
                                                  "BM_SendPath/bare floor"});
const tavrel::bench::RatioRegistration kSchemaOverBare({"BM_SendPathSchemaFloor", "BM_SendPathFloor", 2.0, true,
                                                        "schema floor/bare floor"});
const tavrel::bench::RatioRegistration kIncoming({"BM_HandleIncomingText", "BM_HandleIncomingTextFloor", 2.5});
const tavrel::bench::RatioRegistration kSafe1K({"BM_SafeText1K", "BM_SafeText1KFloor", 4.0});
const tavrel::bench::RatioRegistration kSafe64K({"BM_SafeText64K", "BM_SafeText64KFloor", 4.0});
const tavrel::bench::RatioRegistration kSearch({"BM_Search2000", "BM_Search2000Floor", 2.0});
// Queueing does the same dominant work beside 999 rows as into an empty outbox: one durable commit
// and its trips to the database's thread; the count of the cap walks a small index. At load
// average 11-16 the ratio came to 0.98-1.33 (medians of five interleaved repetitions, six runs), and
// the floor against itself (a second copy of it as a row) to 0.875-1.099: the target keeps its
// margin.
const tavrel::bench::RatioRegistration kQueue({"BM_QueueAt999", "BM_QueueAt999Floor", 1.5});

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  // The load of a shared machine drifts over seconds: each benchmark runs five times, in one random
  // order with the others, and each ratio is taken between medians, so that the drift falls on
  // subjects and floors alike.
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
