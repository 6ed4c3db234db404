#include "agent/mcp/confirmation/scrub.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "agent/mcp/json_object.hpp"
#include "agent/security/patterns.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 10> kSecretMembers = {
    "mailbox_id",   "psk",         "psk_encrypted",   "private_key", "privkey_encrypted", "ephemeral_secret",
    "ephemeral_secret_encrypted", "auth_token", "session_key", "chain_key"};

constexpr std::array<std::string_view, 17> kIdentifierMembers = {
    "sha256",        "link_id",       "alert_id",       "chain_id",          "device_id",
    "lookup_id",     "message_id",    "contact_id",     "proof_code",        "install_id",
    "transfer_id",   "skill_sha256",  "signature_hex",  "read_full_hint",    "source_message_id",
    "original_message_id", "pending_confirmation_id"};

bool is_identifier_member(std::optional<std::string_view> name) {
  return name && std::find(kIdentifierMembers.begin(), kIdentifierMembers.end(), *name) != kIdentifierMembers.end();
}

bool keeps_its_wording(std::optional<std::string_view> name) {
  return is_identifier_member(name) || name == "setup_state" || name == "canonical_state";
}

bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Calls `visit(text, member name)` for every text reachable from `value`, depth first in order.
template <class Visit>
void for_each_text(ordered_json& value, std::optional<std::string_view> name, Visit& visit) {
  if (value.is_string()) {
    visit(value, name);
  } else if (value.is_array()) {
    for (auto& element : value) for_each_text(element, std::nullopt, visit);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) for_each_text(it.value(), std::string_view(it.key()), visit);
  }
}

}  // namespace

void scrub_secret_keys(ordered_json& value) {
  if (value.is_array()) {
    for (auto& element : value) scrub_secret_keys(element);
  } else if (value.is_object()) {
    for (const auto name : kSecretMembers) json_object::swap_remove(value, name);
    for (auto& [key, member] : value.items()) scrub_secret_keys(member);
  }
}

void contains_stray_hex64(ordered_json& value, std::optional<std::string_view> name) {
  auto redact = [](ordered_json& text, std::optional<std::string_view> member) {
    if (!is_identifier_member(member) && is_hex64(text.get_ref<const std::string&>())) text = "[redacted-id]";
  };
  for_each_text(value, name, redact);
}

void rewrite_result_strings(ordered_json& value, std::optional<std::string_view> name) {
  auto rewrite = [](ordered_json& text, std::optional<std::string_view> member) {
    if (keeps_its_wording(member)) return;
    auto& current = text.get_ref<std::string&>();
    std::string rewritten = security::plain_language_rewrite(current);
    if (rewritten != current) current = std::move(rewritten);
  };
  for_each_text(value, name, rewrite);
}

bool rewrites_result_of(std::string_view tool_name) {
  return tool_name != "tavrel_admin_blocklist_add" && tool_name != "tavrel_admin_blocklist_remove";
}

void scrub_tool_result(ordered_json& result, std::string_view tool_name) {
  scrub_secret_keys(result);
  contains_stray_hex64(result);
  if (!rewrites_result_of(tool_name)) return;
  rewrite_result_strings(result);
  // A rewrite can strip the words around a key and leave it bare ("<64 hex>MEMORY.md" loses its
  // file name): judge the texts once more, so no such key reaches the host.
  contains_stray_hex64(result);
}

}  // namespace tavrel::agent::mcp
