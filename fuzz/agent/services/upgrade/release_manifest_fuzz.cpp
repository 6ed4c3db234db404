// Decoding never crashes, and a manifest is accepted only with a signature that verifies over its
// signed bytes under the test key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/services/upgrade/manifest.hpp"
#include "agent/services/upgrade/manifest_signature.hpp"

namespace {
// The public half of the test-only pair in tests/fixtures/release.
constexpr std::string_view kTestKey =
    "302a300506032b6570032100d376b6d086e1d93db86c8ac82068e2d43900c45cb21a931727f858a79c024e6e";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tavrel::agent::decode_upgrade_manifest(in);
  const auto accepted = tavrel::agent::parse_signed_manifest(in, kTestKey);
  if (!accepted) return 0;
  if (accepted->signature.empty()) std::abort();
  const auto again = tavrel::agent::verify_manifest_signature(tavrel::agent::split_manifest_signature(in),
                                                               accepted->signature, kTestKey);
  if (!again) std::abort();
  return 0;
}
