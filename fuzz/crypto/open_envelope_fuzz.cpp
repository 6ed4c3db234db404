// Per input, agent A seals a fresh genuine envelope G; the input edits G's encoded bytes (a list of
// (offset high, offset low, value) triples); the result is decoded and offered to B. If it opened,
// B's receive index rose by exactly one and A's next genuine envelope opens; if it was refused,
// B's session is unchanged and G itself opens. Any refusal that moved a chain breaks this.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "tests/support/crypto_pair.hpp"

namespace {

using tavrel::agent::SessionSnapshot;
using tavrel::test::AgentPair;

AgentPair& fixed_pair() {
  static const bool sodium_ready = sodium_init() >= 0;
  if (!sodium_ready) std::abort();
  static auto pair = std::make_unique<AgentPair>();
  return *pair;
}

tavrel::protocol::PlaintextPayload text() {
  tavrel::protocol::PlaintextPayload p;
  p.body = {'f', 'u', 'z', 'z'};
  return p;
}

SessionSnapshot b_state(AgentPair& pair) { return std::move(*pair.run(pair.b->crypto->session_snapshot(pair.a->id))); }

bool same(const SessionSnapshot& x, const SessionSnapshot& y) {
  return x.epoch == y.epoch && x.send_index == y.send_index && x.receive_index == y.receive_index &&
         std::equal(x.send_key.span().begin(), x.send_key.span().end(), y.send_key.span().begin()) &&
         std::equal(x.receive_key.span().begin(), x.receive_key.span().end(), y.receive_key.span().begin());
}

bool opens(AgentPair& pair, const tavrel::protocol::Envelope& e) {
  auto o = pair.run(pair.b->crypto->decrypt_resync_envelope(e));
  return std::holds_alternative<tavrel::agent::resync_outcome::Opened>(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  AgentPair& pair = fixed_pair();
  auto genuine = pair.run(pair.a->crypto->encrypt(pair.b->id, text()));
  if (!genuine) std::abort();
  auto bytes = *tavrel::protocol::encode_envelope(*genuine);
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    const std::size_t at = ((std::size_t{data[i]} << 8) | data[i + 1]) % bytes.size();
    bytes[at] = data[i + 2];
  }
  const SessionSnapshot before = b_state(pair);
  auto mutated = tavrel::protocol::decode_envelope(bytes);
  bool opened = false;
  if (mutated) opened = opens(pair, *mutated);
  const SessionSnapshot after = b_state(pair);
  if (opened) {
    if (after.receive_index != before.receive_index + 1) std::abort();
    auto next = pair.run(pair.a->crypto->encrypt(pair.b->id, text()));
    if (!next || !opens(pair, *next)) std::abort();
  } else {
    if (!same(before, after)) std::abort();
    if (!opens(pair, *genuine)) std::abort();
  }
  return 0;
}
