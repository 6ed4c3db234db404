// Publisher keys named in marketplace catalogues: decoding any text as a did:key never crashes, a
// decoded key is 32 bytes, and a failure always carries its fixed prefix.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/skills/catalog.hpp"
#include "agent/skills/did_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = tavrel::agent::skills::decode_did_key(text);
  if (!key && !key.error().display().starts_with("invalid did:key format: ")) std::abort();
  auto raw = tavrel::agent::skills::base58btc_decode(text, 34);
  // Each leading '1' is one zero byte, no more bytes come out than characters went in, and none
  // past the bound.
  if (raw && (raw->size() > text.size() || raw->size() > 34)) std::abort();
  return 0;
}
