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

// The last word of a member name ("file_path" → "path").
std::string_view last_word(std::string_view name) {
  const std::size_t underscore = name.rfind('_');
  return underscore == std::string_view::npos ? name : name.substr(underscore + 1);
}

bool has_word(std::string_view name, std::string_view word) {
  for (std::size_t start = 0;;) {
    const std::size_t end = name.find('_', start);
    if (name.substr(start, end - start) == word) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// A member whose texts the user acts on as they stand: a file path, a directory, a URL, a command
// or the steps to take. Every text under it, at any depth, keeps its wording.
bool carries_what_users_act_on(std::optional<std::string_view> name) {
  static constexpr std::array<std::string_view, 12> kWords = {"path", "paths",   "dir",     "dirs",
                                                               "url",  "urls",    "sidecar", "command",
                                                               "commands", "step", "steps",  "action"};
  return name && std::find(kWords.begin(), kWords.end(), last_word(*name)) != kWords.end();
}

// Guidance this system writes for the user: its narrative is put into plain words, but the
// commands, paths and URLs inside it stay as written.
bool is_guidance(std::optional<std::string_view> name) {
  if (!name) return false;
  return has_word(*name, "hint") || *name == "user_message" || *name == "display" || *name == "instructions";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool starts_token(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  return is_space(before) || before == '(' || before == '"' || before == '\'';
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of a URL starting at `at` (a scheme of letters, then "://", then all up to white space), or `at`.
std::size_t url_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && is_ascii_letter(text[i])) ++i;
  if (i == at || text.substr(i, 3) != "://") return at;
  i += 3;
  while (i < text.size() && !is_space(text[i])) ++i;
  return i;
}

// The end of a file path starting at `at` ("/…", "~/…", "%NAME%\…" or a drive "C:\…", up to white
// space, a comma, a semicolon or a closing parenthesis, as the rewrite's own path patterns end), or `at`.
std::size_t path_end(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  std::size_t i = at;
  if (rest.starts_with('/')) {
    i += 1;
  } else if (rest.starts_with("~/")) {
    i += 2;
  } else if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest.substr(1, 2) == ":\\") {
    i += 3;
  } else if (rest.starts_with('%')) {
    const std::size_t close = rest.find('%', 1);
    if (close == std::string_view::npos || close == 1 || rest.substr(close + 1, 1) != "\\") return at;
    for (std::size_t k = 1; k < close; ++k) {
      if (!((rest[k] >= 'A' && rest[k] <= 'Z') || rest[k] == '_')) return at;
    }
    i += close + 2;
  } else {
    return at;
  }
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != ';' && text[i] != ')') ++i;
  return i;
}

// The end of a span to keep as written that starts at `at`: a `quoted` command, a URL or a path;
// `at` when none starts there.
std::size_t kept_span_end(std::string_view text, std::size_t at) {
  if (text[at] == '`') {
    const std::size_t close = text.find('`', at + 1);
    return close == std::string_view::npos ? at : close + 1;
  }
  if (!starts_token(text, at)) return at;
  const std::size_t url = url_end(text, at);
  return url != at ? url : path_end(text, at);
}

// The rewrite of guidance: each stretch between kept spans rewritten on its own, the spans as they are.
std::string rewrite_guidance(std::string_view text) {
  std::string out;
  std::size_t narrative = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = kept_span_end(text, at);
    if (end == at) {
      ++at;
      continue;
    }
    out += security::plain_language_rewrite(text.substr(narrative, at - narrative));
    out.append(text.substr(at, end - at));
    narrative = at = end;
  }
  out += security::plain_language_rewrite(text.substr(narrative));
  return out;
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
  if (carries_what_users_act_on(name)) return;
  if (value.is_string()) {
    if (keeps_its_wording(name)) return;
    auto& current = value.get_ref<std::string&>();
    std::string rewritten =
        is_guidance(name) ? rewrite_guidance(current) : security::plain_language_rewrite(current);
    if (rewritten != current) current = std::move(rewritten);
  } else if (value.is_array()) {
    for (auto& element : value) rewrite_result_strings(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) rewrite_result_strings(it.value(), std::string_view(it.key()));
  }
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
