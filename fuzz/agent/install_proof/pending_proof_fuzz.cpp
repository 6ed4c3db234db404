// Reading a pending install-proof record never crashes, and an accepted record carries a known host
// family and reads the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/install_proof/pending.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto first = tavrel::agent::install_proof::parse_pending_proof(in);
  if (!first) return 0;
  using tavrel::agent::install_proof::ProofHostType;
  if (first->host_type != ProofHostType::Openclaw && first->host_type != ProofHostType::Hermes &&
      first->host_type != ProofHostType::Unsupported) {
    std::abort();
  }
  const auto second = tavrel::agent::install_proof::parse_pending_proof(in);
  if (!second || second->token != first->token || second->chat_id != first->chat_id) std::abort();
  return 0;
}
