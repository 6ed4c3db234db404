// Both bearer checks on arbitrary headers: only the exact "Bearer <token>" passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zizaru/ipc/ipc.hpp"
#include "zizaru/ipc/metrics_prom.hpp"

// Builds the one acceptable header from a fixed token and compares each check's verdict with plain
// string equality on the fuzzed bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string header(reinterpret_cast<const char*>(data), size);
  const bool exact = header == "Bearer " + token;
  const auto metrics = tavrel::zizaru::check_metrics_bearer(token, header);
  // A value here means refusal, so equality with exact means a wrong header passed or the right
  // one was refused.
  if (metrics.has_value() == exact) std::abort();
  tavrel::zizaru::IpcRequest request{"GET", "/metrics", header};
  if (tavrel::zizaru::require_bearer_token(request, token).has_value() == exact) std::abort();
  return 0;
}
