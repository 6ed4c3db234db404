/*
 * Decodes a release manifest strictly from JSON and, on the signed path, returns it only after its
 * signature verifies. Text passes through read_manifest_document, then a record reader, then
 * ManifestFieldReader, which fills an UpgradeManifest member by member. Reader failures travel as
 * plain strings until decode_upgrade_manifest turns them into upgrade errors.
 * parse_signed_manifest decodes first because the signature is itself a member, then checks it
 * against the original text without that member.
 */
#include "agent/services/upgrade/manifest.hpp"

#include <array>
#include <optional>

#include "agent/services/upgrade/manifest_signature.hpp"
#include "agent/site_config.hpp"
#include "base/decode_error.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace {

namespace json = base::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kRecord = "struct UpgradeManifest";
// One table serves both the record reader and the refusal of repeats. A member added to read() has
// to be added here too, or a repeated one would not be refused by name.
constexpr std::array<std::string_view, 12> kFields = {
    "latest_version",      "minimum_safe_version", "min_protocol_version", "download_urls",
    "plugin_tgz_url",      "plugin_tgz_sha256",    "rollout_percentage",   "rollout_nonce",
    "feedback_mailbox_id", "feedback_x25519_pub",  "feedback_agent_pubkey", "signature"};

AgentError upgrade_failure(std::string text) { return AgentError(AgentErrorKind::kUpgrade, std::move(text)); }

// Holds references to the reader, document and error text of decode_text, so it must not outlive
// that call. The helpers return false on failure, and the message is then taken from the shared
// error text.
class ManifestFieldReader {
 public:
  ManifestFieldReader(json::RecordReader& in, const json::StrictDocument& document, std::string& error)
      : in_(in), document_(document), error_(error) {}

  bool read(UpgradeManifest& out) {
    // The chain stops at the first failure, so with several bad members the one reported is the
    // first in this order, not in the text. Members already read stay in the output, which the
    // caller discards.
    return required_text("latest_version", out.latest_version) &&
           required_text("minimum_safe_version", out.minimum_safe_version) &&
           small_unsigned("min_protocol_version", out.min_protocol_version) && any_value(out.download_urls) &&
           optional_text("plugin_tgz_url", out.plugin_tgz_url) &&
           optional_text("plugin_tgz_sha256", out.plugin_tgz_sha256) &&
           small_unsigned("rollout_percentage", out.rollout_percentage) &&
           optional_text("rollout_nonce", out.rollout_nonce) &&
           optional_text("feedback_mailbox_id", out.feedback_mailbox_id) &&
           optional_text("feedback_x25519_pub", out.feedback_x25519_pub) &&
           optional_text("feedback_agent_pubkey", out.feedback_agent_pubkey) &&
           optional_text("signature", out.signature);
  }

 private:
  bool required_text(std::string_view field, std::string& out) {
    const auto value = in_.required(field);
    return value && take_text(*value, out);
  }

  // Absent gives the empty text; null is as wrong as any other non-string.
  bool optional_text(std::string_view field, std::string& out) {
    const auto value = in_.optional(field);
    return !value || take_text(*value, out);
  }

  bool take_text(json::ValueRef value, std::string& out) {
    if (!value.json().is_string()) return in_.mistyped(value, "a string");
    // Copies the text, so the manifest does not depend on the document or its source.
    out = value.json().get<std::string>();
    return true;
  }

  // An integer from 0 to 255 written without fraction or exponent; absent keeps the default.
  bool small_unsigned(std::string_view field, std::uint8_t& out) {
    const auto value = in_.optional(field);
    if (!value) return true;
    const ordered_json& v = value->json();
    // The range is tested on the 64-bit value before narrowing; a cast alone would turn 256 into
    // 0.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) {
      out = static_cast<std::uint8_t>(v.get<std::uint64_t>());
      return true;
    }
    // Integers outside the range, such as 256 or -1, are reported as invalid values with their
    // place. Something like 2.0 or "2" falls through to the type error.
    if (v.is_number_integer()) {
      error_ = base::decode_invalid_value(json::describe_json(v), "u8") + document_.after(value->place().span);
      return false;
    }
    return in_.mistyped(*value, "u8");
  }

  bool any_value(nlohmann::json& out) {
    const auto value = in_.optional("download_urls");
    // Converting from the ordered form gives an object sorted by key, so the member order of the
    // text is lost here.
    if (value) out = nlohmann::json(value->json());
    return true;
  }

  json::RecordReader& in_;
  const json::StrictDocument& document_;
  std::string& error_;
};

base::Expected<UpgradeManifest, std::string> decode_text(std::string_view text) {
  auto document = read_manifest_document(text);
  if (!document) return base::unexpected(std::move(document.error()));
  std::string error;
  auto in = json::RecordReader::open(document->root(), kRecord, kFields, error);
  if (!in) return base::unexpected(std::move(error));
  UpgradeManifest out;
  // The record reader works on the document, which therefore has to stay alive until this read
  // ends. The error text is moved out only once a step has failed.
  if (!ManifestFieldReader(*in, *document, error).read(out)) return base::unexpected(std::move(error));
  return out;
}

}  // namespace

base::Expected<json::StrictDocument, std::string> read_manifest_document(std::string_view text) {
  json::ReadOptions options;
  // Bounds the nesting accepted from the text, which is parsed before its signature has been
  // checked.
  options.max_depth = 128;
  options.repeated = json::RepeatedMembers::kRefuseListedAtTop;
  options.refused_at_top = kFields;
  return json::read_strict(text, options);
}

Result<UpgradeManifest> decode_upgrade_manifest(std::string_view text) {
  auto decoded = decode_text(text);
  if (!decoded) return fail(upgrade_failure("parse tavrel.json: " + decoded.error()));
  return std::move(*decoded);
}

Result<UpgradeManifest> parse_signed_manifest(std::string_view text, std::string_view public_key_hex) {
  auto manifest = decode_upgrade_manifest(text);
  if (!manifest) return manifest;
  // Checked ahead of the verifier, which would otherwise report an empty signature as one of the
  // wrong length.
  if (manifest->signature.empty()) return fail(upgrade_failure("E01: tavrel.json signature missing"));
  if (const auto bad = base::utf8_error(text)) {
    return fail(upgrade_failure("invalid UTF-8: " + base::utf8_error_text(*bad)));
  }
  // The signature covers the text as received, not a re-encoding of the decoded values. Whitespace
  // and member order therefore count, and the text must reach this point unaltered.
  auto verified = verify_manifest_signature(split_manifest_signature(text), manifest->signature, public_key_hex);
  if (!verified) return fail(std::move(verified.error()));
  return manifest;
}

Result<UpgradeManifest> parse_signed_manifest(std::string_view text) {
  return parse_signed_manifest(text, kReleasePublicKeyHex);
}

}  // namespace tavrel::agent
