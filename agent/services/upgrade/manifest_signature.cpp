#include "agent/services/upgrade/manifest_signature.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <array>
#include <cstdint>

#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kPattern = "\"signature\"";

// Unicode White_Space, as UTF-8: the length of the whitespace character at `i`, 0 when none.
std::size_t whitespace_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  std::uint32_t cp = 0;
  const std::size_t len = base::utf8_sequence_length(p, end, cp);
  if (len == 0) return 0;
  const bool ws = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                  (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                  cp == 0x205F || cp == 0x3000;
  return ws ? len : 0;
}

std::size_t skip_whitespace(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t len = whitespace_at(s, i);
    if (len == 0) break;
    i += len;
  }
  return i;
}

// The end of `s` without its trailing whitespace.
std::size_t trim_end(std::string_view s) {
  std::size_t end = s.size();
  for (;;) {
    // Whitespace characters are 1 to 3 bytes long; try each ending.
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
      if (whitespace_at(s, end - len) == len) {
        end -= len;
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return end;
  }
}

// Whether the 32 bytes decompress to a point of the Edwards curve: y (high bit cleared, reduced
// mod p) must give x^2 = (y^2 - 1) / (d*y^2 + 1) a square root mod p. Small-order and non-canonical
// encodings decompress; the strict verifier refuses them later. libsodium's own point check refuses
// small order as well, which would give those keys the wrong message.
bool decompresses(const std::array<std::uint8_t, 32>& key) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  using Ctx = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
  auto bn = [] { return Bn(BN_new(), &BN_free); };
  Ctx ctx(BN_CTX_new(), &BN_CTX_free);
  Bn p = bn(), d = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), one = bn(), t = bn();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !one || !t) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());

  std::array<std::uint8_t, 32> le = key;
  le[31] &= 0x7F;
  BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get());
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_is_zero(u.get())) return true;  // x = 0
  if (BN_is_zero(v.get())) return false;
  BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get());
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
  // Euler's criterion: w^((p-1)/2) == 1 for a non-zero square.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

// The curve check above costs about as much as the signature check itself, and a process verifies
// against one release key: the answer for the last key checked is kept (public keys only).
bool decompresses_cached(const std::array<std::uint8_t, 32>& key) {
  static std::mutex mutex;
  static std::optional<std::pair<std::array<std::uint8_t, 32>, bool>> last;  // guarded by mutex
  {
    std::lock_guard lock(mutex);
    if (last && last->first == key) return last->second;
  }
  const bool result = decompresses(key);
  std::lock_guard lock(mutex);
  last.emplace(key, result);
  return result;
}

AgentError upgrade_error(std::string text) { return AgentError(AgentErrorKind::kUpgrade, std::move(text)); }

}  // namespace

std::string split_manifest_signature(std::string_view manifest) {
  const std::size_t pattern = manifest.find(kPattern);
  if (pattern == std::string_view::npos) return std::string(manifest);
  const std::size_t colon = manifest.find(':', pattern + kPattern.size());
  if (colon == std::string_view::npos) return std::string(manifest);
  const std::size_t open = skip_whitespace(manifest, colon + 1);
  if (open >= manifest.size() || manifest[open] != '"') return std::string(manifest);
  const std::size_t close = manifest.find('"', open + 1);
  if (close == std::string_view::npos) return std::string(manifest);

  std::size_t cut_start = pattern;
  const std::size_t before_end = trim_end(manifest.substr(0, pattern));
  if (before_end > 0 && manifest[before_end - 1] == ',') cut_start = before_end - 1;

  std::size_t cut_end = close + 1;
  const std::size_t after = skip_whitespace(manifest, cut_end);
  if (after < manifest.size() && manifest[after] == ',') cut_end = after + 1;

  std::string out(manifest.substr(0, cut_start));
  out.append(manifest.substr(cut_end));
  return out;
}

Result<void> verify_manifest_signature(std::string_view message, std::string_view signature_hex,
                                       std::string_view public_key_hex) {
  auto key_bytes = base::hex_decode(public_key_hex);
  if (!key_bytes) return fail(upgrade_error("bad public key hex: " + key_bytes.error().message()));
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key{};
  if (key_bytes->size() == 32) {
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
  } else if (key_bytes->size() == 44) {
    std::copy(key_bytes->begin() + 12, key_bytes->end(), key.begin());
  } else {
    return fail(upgrade_error("public key must be 32 or 44 bytes"));
  }
  auto signature = base::hex_decode(signature_hex);
  if (!signature) return fail(upgrade_error("bad signature hex: " + signature.error().message()));
  if (signature->size() != crypto_sign_BYTES) return fail(upgrade_error("signature must be 64 bytes"));
  if (!decompresses_cached(key)) {
    return fail(upgrade_error("invalid public key"));
  }
  // libsodium's verifier is the strict form: S below the group order, small-order keys and R refused.
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.data()) != 0) {
    return fail(upgrade_error("E01: tavrel.json signature verification failed"));
  }
  return {};
}

}  // namespace tavrel::agent
