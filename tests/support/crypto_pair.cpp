/*
 * Sets up two paired agents and moves sealed envelopes between them. Sending encrypts a payload,
 * encodes the envelope and puts it in the peer's queue; delivery takes bytes from a queue, decodes
 * and decrypts them, and acts on the outcome. Control messages may put an answer in the other
 * queue, so one delivery can cause more. The public calls block on the runtime while the
 * coroutines do the work, and the counters in CryptoAgent record what the receiving side met.
 */
#include "tests/support/crypto_pair.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "base/hex.hpp"
#include "base/random.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace tavrel::test {

using agent::CryptoService;
using protocol::ContentKind;
using protocol::PlaintextPayload;

namespace {

// Turns a failed setup or protocol step into an exception that names it. Outcomes a test may want
// to see, such as a failed decryption, are counted instead.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

std::array<std::uint8_t, 32> random32() {
  std::array<std::uint8_t, 32> out{};
  base::random_bytes(out);
  return out;
}

PlaintextPayload control(ContentKind kind, Bytes body) {
  PlaintextPayload p;
  p.content_type = kind;
  p.body = std::move(body);
  return p;
}

Bytes json_body(const nlohmann::json& j) {
  const std::string text = j.dump();
  return Bytes(text.begin(), text.end());
}

// The 32-byte nonce of a resync body, when it has one of that shape.
std::optional<agent::ResyncNonce> resync_nonce_of(const Bytes& body) {
  // Parsing with exceptions off yields a discarded value for malformed input, which is_object()
  // then refuses.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_object() || !j.contains("resync_nonce") || !j["resync_nonce"].is_array() || j["resync_nonce"].size() != 32) {
    return std::nullopt;
  }
  agent::ResyncNonce nonce{};
  for (std::size_t i = 0; i < 32; ++i) {
    const auto& n = j["resync_nonce"][i];
    // Negative numbers, fractions and strings are refused, and so is 256, which the cast below
    // would otherwise turn into 0.
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 255) return std::nullopt;
    nonce[i] = static_cast<std::uint8_t>(n.get<std::uint64_t>());
  }
  return nonce;
}

}  // namespace

// The steps depend on each other: the master key gives the database key, the open database holds
// the identity, and the crypto service needs all three.
std::unique_ptr<CryptoAgent> make_crypto_agent(std::string name, const base::Clock& clock,
                                               std::shared_ptr<agent::KeyStore> keystore) {
  auto agent = std::make_unique<CryptoAgent>();
  agent->name = std::move(name);
  if (!keystore) {
    const auto key = random32();
    keystore = std::make_shared<InMemoryKeyStore>(key);
  }
  agent->keystore = keystore;
  // A key store that already has a master key keeps it, since the database key is derived from it.
  if (!*agent->keystore->has_master_key()) {
    const auto key = random32();
    check(agent->keystore->store_master_key(key).has_value(), "store master key");
  }
  auto master = agent->keystore->load_master_key();
  check(master.has_value(), "load master key");
  auto db = agent::Database::open(agent->dir / "agent.db", agent::derive_db_key(master->span()).span());
  check(db.has_value(), "open agent.db");
  agent->db = *db;
  agent->identity = std::make_shared<TestIdentityService>(agent->db, agent->keystore);
  // The identity has to exist before its mailbox id is read on the next line.
  check(agent->identity->create_now().has_value(), "create identity");
  agent->id = agent->identity->mailbox_id();
  agent->crypto = std::make_unique<CryptoService>(agent->identity, agent->keystore, agent->db, clock);
  return agent;
}

void add_contact(CryptoAgent& self, const CryptoAgent& other) {
  self.contact_id_of_peer = "contact-" + other.name;
  const auto& pk = other.identity->public_key();
  auto added = self.db->execute(
      "INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES (?1, ?2, ?3, ?4)",
      {self.contact_id_of_peer, agent::Blob(pk.begin(), pk.end()), base::hex_encode(other.id), std::int64_t{1}});
  check(added.has_value(), "add contact");
}

// Each side gets the other's contact row, then both install the same random secret, each naming
// its own mailbox first and the peer's second.
AgentPair::AgentPair(std::shared_ptr<agent::KeyStore> a_keys, std::shared_ptr<agent::KeyStore> b_keys) {
  a = make_crypto_agent("a", clock, std::move(a_keys));
  b = make_crypto_agent("b", clock, std::move(b_keys));
  add_contact(*a, *b);
  add_contact(*b, *a);
  pairing_secret = random32();
  check(runtime.block_on(a->crypto->install_psk(a->id, b->id, pairing_secret)).has_value(), "install psk a");
  check(runtime.block_on(b->crypto->install_psk(b->id, a->id, pairing_secret)).has_value(), "install psk b");
}

// Runs before the members are destroyed. The agents are declared after the runtime and so go
// first, while its tasks may still refer to them.
AgentPair::~AgentPair() { runtime.shutdown(std::chrono::seconds(5)); }

void AgentPair::queue(CryptoAgent& from, std::string label, const protocol::Envelope& envelope) {
  auto bytes = protocol::encode_envelope(envelope);
  check(bytes.has_value(), "encode envelope");
  // The history gets a copy and the inbox the original, so a test may drop or change a waiting
  // envelope and still find what was sent.
  Sent sent{std::move(label), std::move(*bytes)};
  (&from == a.get() ? sent_by_a_ : sent_by_b_).push_back(sent);
  inbox(peer_of(from)).push_back(std::move(sent));
}

void AgentPair::send_text(CryptoAgent& from, const std::string& text) { runtime.block_on(send_text_async(from, text)); }

boost::asio::awaitable<void> AgentPair::send_text_async(CryptoAgent& from, std::string text) {
  CryptoAgent& to = peer_of(from);
  auto due = co_await from.crypto->needs_epoch_ratchet(to.id);
  check(due.has_value(), "needs_epoch_ratchet");
  // The EpochRatchet message carries our new public key and is queued ahead of the text, so in
  // order of arrival the peer meets it first. The ratchet is finished only when the peer's
  // EpochRatchetAck is delivered.
  if (*due) {
    auto key = co_await from.crypto->start_dh_ratchet(to.id);
    check(key.has_value(), "start_dh_ratchet");
    auto step = co_await from.crypto->encrypt(to.id, control(ContentKind::EpochRatchet, Bytes(key->begin(), key->end())));
    check(step.has_value(), "seal EpochRatchet");
    queue(from, "EpochRatchet", *step);
  }
  auto sealed = co_await from.crypto->encrypt(to.id, control(ContentKind::Text, Bytes(text.begin(), text.end())));
  check(sealed.has_value(), "seal text");
  queue(from, "Text", *sealed);
}

bool AgentPair::deliver_one(CryptoAgent& to) {
  auto& q = inbox(to);
  if (q.empty()) return false;
  Bytes bytes = std::move(q.front().bytes);
  // Taken off the queue before it is handled, so an envelope whose handling throws is not offered
  // again.
  q.pop_front();
  deliver_bytes(to, bytes);
  return true;
}

void AgentPair::deliver_all() {
  // `b` gets a turn only when nothing waits for `a`. Handling may queue answers, so the loop ends
  // only when both queues are found empty in one pass.
  while (deliver_one(*a) || deliver_one(*b)) {
  }
}

void AgentPair::deliver_bytes(CryptoAgent& to, const Bytes& bytes) { runtime.block_on(handle_incoming(to, bytes)); }

boost::asio::awaitable<void> AgentPair::handle_incoming(CryptoAgent& to, Bytes bytes) {
  auto envelope = protocol::decode_envelope(bytes);
  check(envelope.has_value(), "decode envelope");
  // The sender is taken to be the other agent of the pair and is not read from the envelope.
  CryptoAgent& from = peer_of(to);
  agent::ResyncDecryptOutcome outcome = co_await to.crypto->decrypt_resync_envelope(*envelope);
  if (const auto* failed = std::get_if<agent::resync_outcome::Failed>(&outcome)) {
    ++to.failures;
    to.last_failure = failed->error.display();
    co_return;
  }
  if (std::holds_alternative<agent::resync_outcome::Desync>(outcome)) {
    ++to.desyncs;
    // Asks for a resync only when none is in flight and the service allows another, so a run of
    // unreadable messages does not cause one request each. The envelope that showed the desync is
    // not tried again.
    if (!co_await to.crypto->resync_in_flight(from.id) && co_await to.crypto->resync_allowed(from.id)) {
      co_await send_session_resync(to);
    }
    co_return;
  }
  // Refers into `outcome`, which lives in the coroutine frame until the handler returns.
  const PlaintextPayload& p = std::get<agent::resync_outcome::Opened>(outcome).payload;
  switch (p.content_type.kind()) {
    case ContentKind::EpochRatchet: {
      // A key of the wrong size is ignored without an answer or a count.
      if (p.body.size() != 32) co_return;
      std::array<std::uint8_t, 32> key{};
      std::copy(p.body.begin(), p.body.end(), key.begin());
      // A repeated delivery of the same key must not start a second ratchet step.
      if (co_await to.crypto->epoch_ratchet_key_seen(from.id, key)) {
        ++to.control_dropped;
        co_return;
      }
      auto mine = co_await to.crypto->start_dh_ratchet(from.id);
      check(mine.has_value(), "start_dh_ratchet (answer)");
      // Sealed before finish_dh_ratchet below, because the peer can finish its own side only after
      // reading the key inside this message.
      auto ack = co_await to.crypto->encrypt(from.id, control(ContentKind::EpochRatchetAck, Bytes(mine->begin(), mine->end())));
      check(ack.has_value(), "seal EpochRatchetAck");
      check((co_await to.crypto->finish_dh_ratchet(from.id, key)).has_value(), "finish_dh_ratchet (answer)");
      queue(to, "EpochRatchetAck", *ack);
      co_return;
    }
    case ContentKind::EpochRatchetAck: {
      if (p.body.size() != 32) co_return;
      std::array<std::uint8_t, 32> key{};
      std::copy(p.body.begin(), p.body.end(), key.begin());
      // Completes the step this side began when sending. Nothing is sent back, so the exchange
      // ends after two messages.
      check((co_await to.crypto->finish_dh_ratchet(from.id, key)).has_value(), "finish_dh_ratchet");
      co_return;
    }
    case ContentKind::SessionResync: {
      auto nonce = resync_nonce_of(p.body);
      if (!nonce) co_return;
      // A repeated request would reset the session again and throw away what was built since the
      // first one.
      if (co_await to.crypto->resync_nonce_applied(from.id, *nonce)) {
        ++to.control_dropped;
        co_return;
      }
      check((co_await to.crypto->reset_session(from.id, *nonce)).has_value(), "SessionResync: reset");
      nlohmann::json body = {{"resync_nonce", *nonce}, {"acker_epoch", 0}, {"resync_version", 1}};
      // Sealed after the reset and with the same nonce, by which the requester matches the answer
      // to its request.
      auto ack = co_await to.crypto->encrypt_resync_envelope(from.id, control(ContentKind::SessionResyncAck, json_body(body)));
      check(ack.has_value(), "seal SessionResyncAck");
      queue(to, "SessionResyncAck", *ack);
      ++to.resyncs_completed;
      co_return;
    }
    case ContentKind::SessionResyncAck: {
      auto nonce = resync_nonce_of(p.body);
      if (!nonce) co_return;
      auto accepted = co_await to.crypto->accept_resync_ack(from.id, *nonce);
      if (accepted) {
        ++to.resyncs_completed;
      } else {
        ++to.acks_refused;
      }
      co_return;
    }
    // Any other kind lands here, so its body is recorded as text too.
    default:
      to.texts.emplace_back(p.body.begin(), p.body.end());
      co_return;
  }
}

boost::asio::awaitable<void> AgentPair::send_session_resync(CryptoAgent& from) {
  CryptoAgent& to = peer_of(from);
  // The request and its nonce are recorded before the envelope is queued, so they are already
  // known when the answer arrives.
  co_await from.crypto->record_resync_sent(to.id, true);
  const agent::ResyncNonce nonce = random32();
  co_await from.crypto->remember_resync_nonce(to.id, nonce);
  auto epoch = co_await from.crypto->session_epoch(to.id);
  check(epoch.has_value(), "session_epoch");
  nlohmann::json body = {{"resync_nonce", nonce},
                         {"sender_epoch", epoch->first},
                         {"sender_recv_count", epoch->second},
                         {"resync_version", 1}};
  auto sealed = co_await from.crypto->encrypt_resync_envelope(to.id, control(ContentKind::SessionResync, json_body(body)));
  check(sealed.has_value(), "seal SessionResync");
  queue(from, "SessionResync", *sealed);
}

std::uint64_t AgentPair::restart(CryptoAgent& agent) {
  // The identity, key store and database stay the same and only the service is new, so the
  // sessions it has afterwards come from load_session. Queues, histories and counters are left as
  // they were.
  agent.crypto = std::make_unique<CryptoService>(agent.identity, agent.keystore, agent.db, clock);
  auto loaded = block_on_value(runtime, agent.crypto->load_session({peer_of(agent).id}));
  check(loaded.has_value(), "load_session");
  return *loaded;
}

}  // namespace tavrel::test
