/*
 * Prepares blocklist changes for an operator to submit; it sends nothing itself. Both tools first
 * pass require_admin_token(), then validate their arguments, settle on the short hash that stands
 * for the mailbox, log the request and return a JSON payload naming the call to submit it with.
 * Because derive_mailbox_id_hash() depends on nothing but the id and fixed labels, adding and
 * removing the same mailbox name the same entry. No state is kept between calls.
 */
#include "agent/mcp/admin_tools.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/secret.hpp"
#include "crypto/kdf.hpp"

namespace tavrel::agent::mcp {
namespace {

constexpr std::string_view kAdminToolsTarget = "tavrel_agent::mcp::admin_tools";
constexpr std::size_t kMailboxIdBytes = 32;
constexpr std::size_t kMailboxIdHashBytes = 16;

AgentError security_blocked(std::string text) { return AgentError(AgentErrorKind::kSecurityBlocked, std::move(text)); }
AgentError messaging(std::string text) { return AgentError(AgentErrorKind::kMessaging, std::move(text)); }

// The member `name` of `args` when `args` is an object holding it as a string.
const std::string* string_member(const nlohmann::ordered_json& args, const char* name) {
  // A member of another type looks the same as a missing one, so a number is reported as
  // "required". The pointer leads into `args` and is good only while that lives unchanged.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// 16 bytes make 32 digits; uppercase digits are refused, not folded.
bool is_lower_hex_hash(const std::string& text) {
  if (text.size() != 2 * kMailboxIdHashBytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<void> require_admin_token(const nlohmann::ordered_json& args, const base::EnvReader& env) {
  auto configured = base::utf8_env(env, "TAVREL_AGENT_ADMIN_TOKEN");
  // The configured token is judged before the argument, so without one the call is refused
  // whatever the caller sends.
  if (!configured) return fail(security_blocked("admin tools require TAVREL_AGENT_ADMIN_TOKEN to be set in zizaru env"));
  const base::WipedText expected(std::move(*configured));  // the operator token's copy
  if (expected.view().empty()) {
    return fail(security_blocked("admin tools require non-empty TAVREL_AGENT_ADMIN_TOKEN (empty env value disabled)"));
  }
  const std::string* given = string_member(args, "admin_token");
  if (given == nullptr) return fail(security_blocked("admin_token arg is required for admin tools"));
  // The length test below would refuse an empty token too; this one only gives a clearer message.
  if (given->empty()) return fail(security_blocked("admin_token must be non-empty"));
  // sodium_memcmp reads every byte whatever it finds, so the time taken says nothing about how much
  // of a guess was right.
  if (given->size() != expected.view().size() ||
      sodium_memcmp(given->data(), expected.view().data(), given->size()) != 0) {
    return fail(security_blocked("admin_token does not match"));
  }
  return {};
}

Result<std::string> derive_mailbox_id_hash(std::string_view mailbox_id_hex) {
  // Decoded in place: the digits are checked before the length, so a wrong length means valid digits.
  std::array<std::uint8_t, kMailboxIdBytes> mailbox{};
  if (auto decoded = base::hex_decode_into(mailbox_id_hex, mailbox); !decoded) {
    // Bad digits get the decoder's message; a wrong length gets its own: 62 digits are reported as
    // 31 bytes.
    if (decoded.error().kind != base::HexErrorKind::kInvalidLength) {
      return fail(messaging("mailbox_id must be hex: " + decoded.error().message()));
    }
    return fail(messaging(
        fmt::format("mailbox_id must be 32 bytes (64 hex chars); got {} bytes", mailbox_id_hex.size() / 2)));
  }
  // HKDF in two steps: the fixed salt and the id give a pseudorandom key, which is then expanded
  // under the info label. The first 16 bytes of that block are kept, giving 32 hex digits, the
  // length is_lower_hex_hash() asks for.
  const crypto::Prk prk = crypto::hkdf_extract_salted(label_bytes(kBlocklistHashSalt), mailbox);
  std::array<std::uint8_t, crypto::kKeySize> block{};
  crypto::hkdf_expand_into(prk, label_bytes(kBlocklistHashInfo), block);
  return base::hex_encode(std::span<const std::uint8_t>(block).first(kMailboxIdHashBytes));
}

Result<nlohmann::ordered_json> admin_blocklist_add(const nlohmann::ordered_json& args, const base::EnvReader& env) {
  // Checked before the other arguments, so a caller without the token learns nothing about how
  // they would be judged.
  if (auto allowed = require_admin_token(args, env); !allowed) return fail(std::move(allowed).error());
  const std::string* mailbox_id = string_member(args, "mailbox_id");
  if (mailbox_id == nullptr) return fail(messaging("mailbox_id is required"));
  const std::string* reason = string_member(args, "reason");
  if (reason == nullptr) return fail(messaging("reason is required"));
  const std::string* proposed_by = string_member(args, "proposed_by");
  if (proposed_by == nullptr) return fail(messaging("proposed_by is required"));
  // size() counts bytes, not characters: 100 two-byte letters count as 200. An empty reason
  // passes, an empty proposed_by does not.
  if (reason->size() > kMaxBlocklistReasonBytes) {
    return fail(messaging(fmt::format("reason must be ≤256 bytes (got {})", reason->size())));
  }
  if (proposed_by->empty()) return fail(messaging("proposed_by must be non-empty"));
  // From here on the hash stands in for the id: neither the log line nor the result carries the
  // raw id.
  auto hash = derive_mailbox_id_hash(*mailbox_id);
  if (!hash) return fail(std::move(hash).error());

  base::log::info(kAdminToolsTarget, "admin_blocklist_add prepared (operator must submit via SubmitBlocklistAdd RPC)",
                  {{"proposed_by", *proposed_by}, {"mailbox_id_hash", *hash}});
  nlohmann::ordered_json result;
  result["ok"] = true;
  result["operation"] = "blocklist_add";
  result["mailbox_id_hash"] = *hash;
  result["reason"] = *reason;
  result["proposed_by"] = *proposed_by;
  result["submit_via"] = "ClusterHealthService.SubmitBlocklistAdd";
  result["next_step"] =
      "Submit this payload via grpcurl on the Global leader. The added_at field is set proposer-side at "
      "submission (do not pass it from this tool).";
  return result;
}

Result<nlohmann::ordered_json> admin_blocklist_remove(const nlohmann::ordered_json& args,
                                                      const base::EnvReader& env) {
  if (auto allowed = require_admin_token(args, env); !allowed) return fail(std::move(allowed).error());
  std::string hash;
  // The hash wins when both are given, and a malformed one is an error even beside a good
  // mailbox_id. A hash that is not a string counts as absent and falls through to mailbox_id.
  if (const std::string* given = string_member(args, "mailbox_id_hash")) {
    if (!is_lower_hex_hash(*given)) return fail(messaging("mailbox_id_hash must be 32 lowercase hex chars"));
    hash = *given;
  } else if (const std::string* mailbox_id = string_member(args, "mailbox_id")) {
    auto derived = derive_mailbox_id_hash(*mailbox_id);
    if (!derived) return fail(std::move(derived).error());
    hash = std::move(*derived);
  } else {
    return fail(messaging("either mailbox_id (raw hex) or mailbox_id_hash (derived hex) is required"));
  }

  base::log::info(kAdminToolsTarget,
                  "admin_blocklist_remove prepared (operator must submit via SubmitBlocklistRemove RPC)",
                  {{"mailbox_id_hash", hash}});
  // For a removal, reason and proposed_by are neither read nor returned.
  nlohmann::ordered_json result;
  result["ok"] = true;
  result["operation"] = "blocklist_remove";
  result["mailbox_id_hash"] = hash;
  result["submit_via"] = "ClusterHealthService.SubmitBlocklistRemove";
  return result;
}

}  // namespace tavrel::agent::mcp
