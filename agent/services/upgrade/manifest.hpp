#pragma once
// The release manifest: its strict decoding and the only way a manifest is accepted, with a signature
// that verifies against the release key built into the program. Stateless; callable from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "base/expected.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent {

struct UpgradeManifest {
  std::string latest_version;
  std::string minimum_safe_version;
  std::uint8_t min_protocol_version = 2;
  nlohmann::json download_urls;  // uninterpreted; null when absent
  std::string plugin_tgz_url;
  std::string plugin_tgz_sha256;
  std::uint8_t rollout_percentage = 100;
  std::string rollout_nonce;
  std::string feedback_mailbox_id;
  std::string feedback_x25519_pub;
  std::string feedback_agent_pubkey;
  std::string signature;
};

// The one reading of a manifest's text, for every judge of a manifest (the upgrade, its checksum
// check, `verify-manifest`): the table's members repeated at the top level are refused, so that no
// two readers can take a different one of two values. The error is the reader's message with its
// place. The document borrows `text`.
base::Expected<base::json::StrictDocument, std::string> read_manifest_document(std::string_view text);

// The manifest text decoded strictly: one object, the table's members each at most once and of their
// type, others skipped. The error is the reader's message with its " at line L column C".
Result<UpgradeManifest> decode_upgrade_manifest(std::string_view text);

// Decodes and verifies against the built-in release key. An unsigned manifest (no or an empty
// "signature") is refused with "E01: tavrel.json signature missing": no caller ever acts on an
// unverified one. Errors (kUpgrade): "parse tavrel.json: {reader message}", "invalid UTF-8: {where}",
// and the verification texts of verify_manifest_signature.
Result<UpgradeManifest> parse_signed_manifest(std::string_view text);
// The same against `public_key_hex`, for tests and the fuzzer's own key.
Result<UpgradeManifest> parse_signed_manifest(std::string_view text, std::string_view public_key_hex);

}  // namespace tavrel::agent
