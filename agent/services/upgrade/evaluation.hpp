#pragma once
// What a verified release manifest means for this agent: up to date, security update, protocol
// compatibility and the staged rollout; and how version texts are read and ordered. Pure functions
// (the only effect is the sanity warning); callable from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/json_members.hpp"
#include "agent/services/upgrade/manifest.hpp"

namespace tavrel::agent {

// The version text of this build and the protocol version it speaks.
inline constexpr std::string_view kRunningVersion = "0.1.22";
inline constexpr std::uint8_t kUpgradeProtocolVersion = 2;

struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // empty for a release
};

// Lenient: one leading "v" dropped, build metadata dropped, missing or unreadable parts read as 0.
ParsedVersion parse_version(std::string_view text);
// Semantic-version precedence of the two readings: whether `a` orders before `b`.
bool version_is_older(std::string_view a, std::string_view b);

// The agent's rollout bucket, 0 to 99, for an identity key and a manifest's nonce.
std::uint8_t rollout_bucket(std::span<const std::uint8_t, 32> identity_public_key, std::string_view nonce);

// The four decisions for this build and identity. A manifest whose latest version is older than its
// minimum safe version logs a WARN and claims no security update. Cannot fail.
UpgradeCheckResult evaluate_manifest(const UpgradeManifest& manifest,
                                     std::span<const std::uint8_t, 32> identity_public_key);

}  // namespace tavrel::agent
