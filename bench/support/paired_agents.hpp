#pragma once
// Agent cores with an identity, each on its own agent.db in a fresh tmpfs folder with a fixed master
// key held in memory as the cached key store holds it, and two of them paired: the ground of the
// pipeline rows that send from one agent to another.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/scratch.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace tavrel::bench {

inline std::shared_ptr<agent::KeyStore> fixed_keys() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return std::make_shared<test::InMemoryKeyStore>(std::span<const std::uint8_t, 32>(key));
}

// One agent core with an identity on its own agent.db.
struct BenchAgent {
  BenchAgent(const std::string& name, base::ManualClock& clock, base::Runtime& runtime)
      : runtime(runtime), dir("bench-" + name), keys(fixed_keys()) {
    auto opened = agent::AgentCore::open(dir / "agent.db", keys, false, {std::nullopt, &clock});
    check(opened.has_value(), "open an agent");
    core = std::move(*opened);
    check(test::block_on(runtime, core->identity->create_identity(std::nullopt)).has_value(), "create an identity");
  }
  protocol::PublicKey public_key() {
    auto row = test::block_on(runtime, core->identity->get_identity());
    check(row.has_value(), "read the identity");
    protocol::PublicKey out{};
    std::copy(row->pubkey.begin(), row->pubkey.end(), out.begin());
    return out;
  }
  // A statement outside the timing; the program ends when it fails.
  void sql(const std::string& text, std::vector<agent::SqlValue> values = {}) {
    check(core->db->execute(text, std::move(values)).has_value(), "a set-up statement");
  }

  base::Runtime& runtime;
  ScratchDir dir;  // before the core: removed after it has closed its files
  std::shared_ptr<agent::KeyStore> keys;
  std::unique_ptr<agent::AgentCore> core;
};

// Two agents paired with one shared secret, on one clock and one runtime.
struct PairedAgents {
  explicit PairedAgents(const std::string& name) : a(name + "-a", clock, runtime), b(name + "-b", clock, runtime) {
    std::array<std::uint8_t, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    auto ab = test::block_on(runtime, a.core->accept_pairing->accept_pairing(b.public_key(), secret, std::string("B"),
                                                                           std::nullopt, "pairing_code", std::nullopt));
    auto ba = test::block_on(runtime, b.core->accept_pairing->accept_pairing(a.public_key(), secret, std::string("A"),
                                                                           std::nullopt, "pairing_code", std::nullopt));
    check(ab.has_value() && ba.has_value(), "pair the two agents");
    b_at_a = *ab;
    a_at_b = *ba;
  }
  base::ManualClock clock;
  base::Runtime runtime{2};
  BenchAgent a;
  BenchAgent b;
  std::string b_at_a;  // B's contact id at A
  std::string a_at_b;  // A's contact id at B
};

}  // namespace tavrel::bench
