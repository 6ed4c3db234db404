#pragma once
// Push proof codes: "TR-PUSH-" and six upper-case hex digits, redeemable once within 300 seconds
// of being made, known only to the process that made them. Thread-safe.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.hpp"

namespace tavrel::agent {

enum class ProofCodeOutcome { kValid, kExpired, kInvalid };

class ProofCodeStore {
 public:
  explicit ProofCodeStore(base::Clock& clock) : clock_(clock) {}

  // Draws a code, sweeps the codes whose time is over and keeps the new one for 300 s.
  std::string generate();
  // Removes the code when present: Valid before its expiry, Expired at or after it; Invalid when
  // the exact text was never issued or is already used.
  ProofCodeOutcome consume(std::string_view code);
  std::size_t size() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, base::SteadyTime> expiries_;  // guarded by mutex_
};

// The process's store, on the monotonic system clock: the one the codes of the process's tools go
// into, handed to whoever redeems them (the daemon's push routes). A test gives those its own store
// on a manual clock instead.
ProofCodeStore& process_proof_code_store();
std::string generate_proof_code();
ProofCodeOutcome consume_proof_code(std::string_view code);

}  // namespace tavrel::agent
