/*
 * Turns the JSON answer to a short-link lookup into a ResolveBody, or into a text naming the first
 * problem found. The object and array forms are both reduced to two pointers into the parsed
 * document, and shared type checks then copy the values out.
 */
#include "agent/services/short_link.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/strict_json.hpp"

namespace tavrel::agent {

namespace {

// nlohmann reports unsigned numbers as integers too, hence the double test. -5 takes the first
// branch and 1700000000, held as unsigned, the second; 9223372036854775808 is one too large and
// fails, as does 1.0.
bool read_expires(const nlohmann::ordered_json& v, std::int64_t& out) {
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
  // Duplicate members of the top-level object are refused; deeper ones keep their last value.
  auto document = base::json::read_strict(text, {.repeated = base::json::RepeatedMembers::kReport});
  if (!document) return base::unexpected(std::string("invalid JSON"));
  // Repeated names are told apart by where their object begins. In {"a":{"x":1,"x":2}} the repeat
  // belongs to the object at offset 5, not to the top one at 0, so it is let through.
  const std::size_t top = document->spans().front().span.begin;
  const bool duplicate = std::any_of(document->repeated().begin(), document->repeated().end(),
                                     [top](const base::json::RepeatedName& r) { return r.object_begin == top; });
  const nlohmann::ordered_json& body = document->json();
  ResolveBody out;
  const nlohmann::ordered_json* ciphertext = nullptr;
  const nlohmann::ordered_json* expires = nullptr;
  if (body.is_object()) {
    // Applies to any repeated top-level name, even one that is otherwise ignored, and is reported
    // ahead of missing fields.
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
