// The message cryptography against its floors, each pair in one process on the same kind of file
// in a tmpfs directory, so that disk syncs do not hide the overhead.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "agent/services/crypto/primitives.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/storage/keystore.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/support/ratio.hpp"
#include "crypto/ratchet.hpp"
#include "tests/support/crypto_pair.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace {

using namespace tavrel;

const bench::RatioRegistration kStep({"BM_RatchetStep", "BM_RatchetStepFloor", 1.3});
const bench::RatioRegistration kEncrypt({"BM_Encrypt", "BM_EncryptFloor", 2.0});
const bench::RatioRegistration kDecrypt({"BM_Decrypt", "BM_DecryptFloor", 2.0});
// The same seal and durable write as BM_Encrypt, on the passphrase key store instead of the
// in-memory one (a seal does not repeat its Argon2id derivation); the two differ by the spread of
// the write itself. BM_Encrypt against itself (medians of five repetitions, two interleaved halves
// of ten) differed by up to 1.23 at load average 9-12 and up to 1.31 at 18, so the target is 1.35;
// this row's ratio was 0.81-1.04.
const bench::RatioRegistration kPassphrase({"BM_EncryptPassphraseKeyStore", "BM_Encrypt", 1.35});

protocol::PlaintextPayload kibibyte_text() {
  protocol::PlaintextPayload p;
  p.body.assign(1024, 'x');
  return p;
}

void BM_RatchetStep(benchmark::State& state) {
  crypto::Id32 low{}, high{};
  high.fill(1);
  crypto::Chain chain;
  std::uint64_t epoch = 0;
  for (auto _ : state) {
    crypto::Key32 key = crypto::ratchet_step(chain, "a", low, high, epoch);
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_RatchetStep);

// Four HMAC-SHA256 computations over the same key and info lengths as one step's two derivations.
void BM_RatchetStepFloor(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{}, out{};
  std::array<std::uint8_t, 94> message_info{};
  std::array<std::uint8_t, 85> step_info{};
  for (auto _ : state) {
    crypto_auth_hmacsha256(out.data(), key.data(), key.size(), key.data());
    crypto_auth_hmacsha256(out.data(), message_info.data(), message_info.size(), out.data());
    crypto_auth_hmacsha256(out.data(), key.data(), key.size(), key.data());
    crypto_auth_hmacsha256(out.data(), step_info.data(), step_info.size(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RatchetStepFloor);

struct Fixture {
  std::unique_ptr<test::AgentPair> pair;
  explicit Fixture(std::shared_ptr<agent::KeyStore> keys = nullptr) {
    pair = std::make_unique<test::AgentPair>(std::move(keys));
    // Warm the key stores and read the identities once, as a running daemon would have; the
    // receiver opens the warm-up message so that both chains stay in step.
    auto warm = pair->run(pair->a->crypto->encrypt(pair->b->id, kibibyte_text()));
    if (warm) (void)pair->run(pair->b->crypto->decrypt(*warm));
  }
};

Fixture& in_memory() {
  static Fixture f;
  return f;
}

void encrypt_loop(benchmark::State& state, Fixture& f) {
  auto& pair = *f.pair;
  const auto payload = kibibyte_text();
  for (auto _ : state) {
    auto e = pair.run(pair.a->crypto->encrypt(pair.b->id, payload));
    if (!e) state.SkipWithError("encrypt failed");
  }
}

void BM_Encrypt(benchmark::State& state) { encrypt_loop(state, in_memory()); }
BENCHMARK(BM_Encrypt)->UseRealTime();

void BM_EncryptPassphraseKeyStore(benchmark::State& state) {
  static test::TempDir keys;
  static const std::string passphrase = "benchmark passphrase";
  static Fixture f(std::make_shared<agent::PassphraseKeyStore>(
      keys / "master_key.enc",
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size())));
  encrypt_loop(state, f);
}
BENCHMARK(BM_EncryptPassphraseKeyStore)->UseRealTime();

// The bare work of a seal: one AEAD seal of the encoded payload, one signature of its signing
// bytes, one 164-byte row upserted in its own transaction on the same file, one empty round trip
// through the blocking pool.
void seal_or_open_floor(benchmark::State& state, bool sealing) {
  auto& pair = *in_memory().pair;
  auto& a = *pair.a;
  const auto encoded = *protocol::encode_plaintext_payload(kibibyte_text());
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 81> ad{};
  std::array<std::uint8_t, 32> seed{};
  const agent::SigningKey signer(seed);
  const auto sealed = *agent::aead_encrypt(key, encoded, ad);
  const agent::Blob row(164, 0x5a);
  protocol::Envelope envelope;
  envelope.ciphertext = sealed.ciphertext;
  for (auto _ : state) {
    if (sealing) {
      auto s = agent::aead_encrypt(key, encoded, ad);
      envelope.nonce = s->nonce;
      envelope.ciphertext = std::move(s->ciphertext);
      agent::sign_envelope(envelope, signer);
    } else {
      auto o = crypto::aead_open(key, sealed.nonce, sealed.ciphertext, ad);
      benchmark::DoNotOptimize(o->data());
    }
    auto written = a.db->with_transaction([&](agent::Connection& c) -> agent::Result<std::uint64_t> {
      const agent::SqlValue values[] = {a.contact_id_of_peer, std::int64_t{7}, agent::Blob(32, 1), agent::Blob{}, row,
                                        std::int64_t{1}, std::int64_t{2}, std::int64_t{3}};
      return c.execute(
          "INSERT OR REPLACE INTO forward_secrecy_sessions (contact_id, epoch, my_ephemeral, peer_ephemeral, "
          "session_key_encrypted, message_count, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          values);
    });
    if (!written) state.SkipWithError("insert failed");
    pair.runtime.block_on(base::spawn_blocking([] { return 0; }));
  }
}

void BM_EncryptFloor(benchmark::State& state) { seal_or_open_floor(state, true); }
BENCHMARK(BM_EncryptFloor)->UseRealTime();

void BM_Decrypt(benchmark::State& state) {
  // A pair of its own: the encrypt runs above leave the in-memory pair's receiver far behind its
  // sender, and an open only takes the next key of the chain.
  static Fixture f;
  auto& pair = *f.pair;
  const auto payload = kibibyte_text();
  for (auto _ : state) {
    state.PauseTiming();
    auto e = pair.run(pair.a->crypto->encrypt(pair.b->id, payload));
    state.ResumeTiming();
    auto p = pair.run(pair.b->crypto->decrypt(*e));
    if (!p) state.SkipWithError("decrypt failed");
  }
}
BENCHMARK(BM_Decrypt)->UseRealTime();

void BM_DecryptFloor(benchmark::State& state) { seal_or_open_floor(state, false); }
BENCHMARK(BM_DecryptFloor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  // Database files on tmpfs, so that syncs to a disk do not hide what the code costs.
  if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  // The two encrypt paths differ by a few per cent, less than a shared machine drifts between two
  // consecutive measurements: every ratio is taken between medians of five repetitions, run in
  // random order among each other.
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
