// Any JSON value as a tool's result, scrubbed as the tool-call entry does for an ordinary tool and
// for an admin blocklist tool (which is not rewritten): afterwards no secret member is left at any
// depth, no text of exactly 64 hex digits stands outside an identifier member, and the value still
// writes as valid UTF-8.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/confirmation/scrub.hpp"

namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 10> kSecretMembers = {
    "mailbox_id", "psk", "psk_encrypted", "private_key", "privkey_encrypted", "ephemeral_secret",
    "ephemeral_secret_encrypted", "auth_token", "session_key", "chain_key"};
constexpr std::array<std::string_view, 17> kIdentifierMembers = {
    "sha256", "link_id", "alert_id", "chain_id", "device_id", "lookup_id", "message_id", "contact_id", "proof_code",
    "install_id", "transfer_id", "skill_sha256", "signature_hex", "read_full_hint", "source_message_id",
    "original_message_id", "pending_confirmation_id"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

void check(const ordered_json& value, std::optional<std::string_view> name) {
  if (value.is_string()) {
    if (is_hex64(value.get_ref<const std::string&>()) && !(name && listed(kIdentifierMembers, *name))) std::abort();
  } else if (value.is_array()) {
    for (const auto& element : value) check(element, std::nullopt);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (listed(kSecretMembers, it.key())) std::abort();
      check(it.value(), std::string_view(it.key()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ordered_json parsed = ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return 0;
  for (const std::string_view tool : {"tavrel_status", "tavrel_admin_blocklist_add"}) {
    ordered_json result = parsed;
    tavrel::agent::mcp::scrub_tool_result(result, tool);
    check(result, std::nullopt);
    try {
      (void)result.dump();  // throws on text that is not UTF-8
    } catch (const nlohmann::json::exception&) {
      std::abort();
    }
  }
  return 0;
}
