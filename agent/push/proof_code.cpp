/*
 * Issues random push codes and redeems them, with their expiry times in one map under a mutex:
 * generate() adds an entry and consume() takes it out. The free functions do the same on a single
 * store shared by the process.
 */
#include "agent/push/proof_code.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/log/no_destructor.hpp"
#include "base/random.hpp"

namespace tavrel::agent {
namespace {

constexpr auto kLifetime = std::chrono::seconds(300);

}  // namespace

std::string ProofCodeStore::generate() {
  std::array<std::uint8_t, 3> bytes{};
  base::random_bytes(bytes);
  std::string code = fmt::format("TR-PUSH-{:02X}{:02X}{:02X}", bytes[0], bytes[1], bytes[2]);
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  // Keeps unredeemed codes from piling up. A code swept here is later reported kInvalid rather
  // than kExpired, as consume() no longer finds it.
  std::erase_if(expiries_, [&](const auto& entry) { return entry.second <= now; });
  expiries_[code] = now + kLifetime;
  return code;
}

ProofCodeOutcome ProofCodeStore::consume(std::string_view code) {
  const base::SteadyTime now = clock_.steady_now();
  std::lock_guard lock(mutex_);
  const auto it = expiries_.find(std::string(code));
  if (it == expiries_.end()) return ProofCodeOutcome::kInvalid;
  // A code made at 0 s is valid at 299 s and expired at exactly 300 s.
  const bool valid = it->second > now;
  expiries_.erase(it);
  return valid ? ProofCodeOutcome::kValid : ProofCodeOutcome::kExpired;
}

std::size_t ProofCodeStore::size() const {
  std::lock_guard lock(mutex_);
  return expiries_.size();
}

ProofCodeStore& process_proof_code_store() {
  static base::log::NoDestructor<ProofCodeStore> store(base::system_clock());
  return store.get();
}

std::string generate_proof_code() { return process_proof_code_store().generate(); }

ProofCodeOutcome consume_proof_code(std::string_view code) { return process_proof_code_store().consume(code); }

}  // namespace tavrel::agent
