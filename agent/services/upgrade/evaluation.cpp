/*
 * Turns a release manifest into independent decisions for this build and identity, and supplies
 * the version ordering and rollout bucketing they rest on. evaluate_manifest passes the manifest's
 * version texts through parse_version and version_is_older, which compare numbers first and
 * pre-release identifiers last. The rollout decision hashes the identity key with the manifest's
 * nonce into a bucket and compares that with the percentage. No state is kept between calls, so
 * equal inputs give equal answers.
 */
#include "agent/services/upgrade/evaluation.hpp"

#include <sodium.h>

#include <array>
#include <optional>

#include "base/log/log.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kUpgradeLogTarget = "tavrel_agent::services::upgrade";

// Digits only after one optional "+"; nothing for empty, other characters or overflow.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // next digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Keeps empty pieces and returns at least one: "1..2" gives "1", "" and "2", and an empty text
// gives one empty piece. The pieces borrow the text.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto dot = text.find('.');
    pieces.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return pieces;
    text.remove_prefix(dot + 1);
  }
}

// Numeric identifiers order before textual ones; numbers by value, texts byte by byte.
int compare_identifiers(std::string_view a, std::string_view b) {
  // By value, "2" orders before "10", which a byte comparison would reverse. Digits too large for
  // 64 bits read as nothing and are therefore ordered as text.
  const auto na = read_decimal(a);
  const auto nb = read_decimal(b);
  if (na && nb) return *na < *nb ? -1 : (*na > *nb ? 1 : 0);
  if (na) return -1;
  if (nb) return 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

bool pre_release_is_older(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // An empty list means a release, which orders after its own pre-releases. This test comes first
  // so that two releases compare as equal, not older.
  if (a.empty()) return false;
  if (b.empty()) return true;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (const int order = compare_identifiers(a[i], b[i]); order != 0) return order < 0;
  }
  // When the shared identifiers are equal the shorter list is older: "rc" orders before "rc.1".
  return a.size() < b.size();
}

bool security_update_needed(const UpgradeManifest& manifest) {
  // If the latest release is itself below the minimum, installing it would not satisfy the
  // minimum, so the claim is dropped before the running version is looked at.
  if (version_is_older(manifest.latest_version, manifest.minimum_safe_version)) {
    base::log::warn(kUpgradeLogTarget, "manifest sanity check failed: minimum_safe_version > latest_version \u2014 ignoring",
                    {{"latest", manifest.latest_version}, {"min_safe", manifest.minimum_safe_version}});
    return false;
  }
  return version_is_older(kRunningVersion, manifest.minimum_safe_version);
}

bool in_rollout(std::uint8_t percentage, std::span<const std::uint8_t, 32> key, std::string_view nonce) {
  if (percentage >= 100) return true;
  if (percentage == 0) return false;
  // Strictly less, so 25 admits buckets 0 to 24, a quarter of the hundred.
  return rollout_bucket(key, nonce) < percentage;
}

}  // namespace

ParsedVersion parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata goes before the hyphen search, otherwise "1.2.3+a-b" would gain a pre-release
  // "b". As an example, "v1.4.0-rc.2+7" reads as 1, 4, 0 with "rc" and "2".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  ParsedVersion out;
  if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    core = text.substr(0, hyphen);
    for (const std::string_view piece : split_at_dots(text.substr(hyphen + 1))) out.pre_release.emplace_back(piece);
  }
  const auto pieces = split_at_dots(core);
  std::uint64_t* const parts[] = {&out.major, &out.minor, &out.patch};
  // Parts after the third are ignored, and "1.x" reads as 1.0.0.
  for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) *parts[i] = read_decimal(pieces[i]).value_or(0);
  return out;
}

bool version_is_older(std::string_view a, std::string_view b) {
  const ParsedVersion va = parse_version(a);
  const ParsedVersion vb = parse_version(b);
  if (va.major != vb.major) return va.major < vb.major;
  if (va.minor != vb.minor) return va.minor < vb.minor;
  if (va.patch != vb.patch) return va.patch < vb.patch;
  return pre_release_is_older(va.pre_release, vb.pre_release);
}

// Unkeyed BLAKE2b over the key followed by the nonce. With the nonce unchanged an agent keeps its
// bucket, so raising the percentage adds agents without dropping earlier ones; a different nonce
// redistributes them.
std::uint8_t rollout_bucket(std::span<const std::uint8_t, 32> identity_public_key, std::string_view nonce) {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, identity_public_key.data(), identity_public_key.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  std::uint64_t head = 0;
  // The first eight digest bytes are read big-endian, whatever the host's byte order. If they end
  // in 1, 5 after six zeros, head is 261 and the bucket 61.
  for (std::size_t i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  return static_cast<std::uint8_t>(head % 100);
}

UpgradeCheckResult evaluate_manifest(const UpgradeManifest& manifest,
                                     std::span<const std::uint8_t, 32> identity_public_key) {
  UpgradeCheckResult result;
  result.current_version = std::string(kRunningVersion);
  result.latest_version = manifest.latest_version;
  result.security_update = security_update_needed(manifest);
  // Equality of the texts, not precedence: "v0.1.22" does not count as equal to "0.1.22".
  result.up_to_date = manifest.latest_version == kRunningVersion;
  result.protocol_incompatible = manifest.min_protocol_version > kUpgradeProtocolVersion;
  result.in_rollout = in_rollout(manifest.rollout_percentage, identity_public_key, manifest.rollout_nonce);
  return result;
}

}  // namespace tavrel::agent
