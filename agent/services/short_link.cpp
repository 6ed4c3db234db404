#include "agent/services/short_link.hpp"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>

namespace tavrel::agent {

namespace {

bool read_expires(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  return false;
}

}  // namespace

base::Expected<ResolveBody, std::string> parse_resolve_body(std::string_view text) {
  // Duplicate members of the top-level object are refused; nlohmann would keep the last silently.
  std::set<std::string> seen;
  bool duplicate = false;
  const nlohmann::json::parser_callback_t callback = [&](int depth, nlohmann::json::parse_event_t event,
                                                          nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    return true;
  };
  const nlohmann::json body = nlohmann::json::parse(text.begin(), text.end(), callback, false);
  if (body.is_discarded()) return base::unexpected(std::string("invalid JSON"));
  ResolveBody out;
  const nlohmann::json* ciphertext = nullptr;
  const nlohmann::json* expires = nullptr;
  if (body.is_object()) {
    if (duplicate) return base::unexpected(std::string("duplicate field"));
    if (auto it = body.find("ciphertext"); it != body.end()) ciphertext = &*it;
    if (auto it = body.find("expires_at"); it != body.end()) expires = &*it;
    if (ciphertext == nullptr) return base::unexpected(std::string("missing field `ciphertext`"));
    if (expires == nullptr) return base::unexpected(std::string("missing field `expires_at`"));
  } else if (body.is_array()) {
    if (body.size() != 2) {
      return base::unexpected("invalid length " + std::to_string(body.size()) +
                              ", expected struct ResolveResponse with 2 elements");
    }
    ciphertext = &body[0];
    expires = &body[1];
  } else {
    return base::unexpected(std::string("invalid type, expected struct ResolveResponse"));
  }
  if (!ciphertext->is_string()) return base::unexpected(std::string("invalid type for `ciphertext`, expected a string"));
  if (!read_expires(*expires, out.expires_at)) {
    return base::unexpected(std::string("invalid value for `expires_at`, expected i64"));
  }
  out.ciphertext = ciphertext->get<std::string>();
  return out;
}

}  // namespace tavrel::agent
