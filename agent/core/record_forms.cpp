/*
 * Maps small enums to and from their JSON strings. A reader passes its text and table to
 * read_enum, which looks the string up through read_json_enum_index and casts the position found
 * to the enum; json_text does the reverse by indexing the table. Errors are message strings and
 * pass up unchanged.
 */
#include "agent/core/record_forms.hpp"

#include <nlohmann/json.hpp>

#include "base/decode_error.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent {

namespace {

using json = nlohmann::json;

constexpr std::string_view kEof = "EOF while parsing a value";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses one whole JSON value, or says why it cannot.
ReadResult<json> parse_value(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_json_space(text[i])) ++i;
  // Empty or blank input gets its own message, while any failure of the parser below becomes
  // "invalid JSON".
  if (i == text.size()) return base::unexpected(std::string(kEof));
  auto tree = base::json::read_tree(text);
  if (!tree) return base::unexpected(std::string("invalid JSON"));
  return json(*tree);
}

template <class E, std::size_t N>
ReadResult<E> read_enum(std::string_view text, const std::string_view (&texts)[N]) {
  auto index = read_json_enum_index(text, texts);
  if (!index) return base::unexpected(std::move(index).error());
  // The position is taken as the enum value, so a table in another order than its enum would yield
  // the wrong enumerator without an error.
  return static_cast<E>(*index);
}

}  // namespace

ReadResult<std::size_t> read_json_enum_index(std::string_view text, std::span<const std::string_view> texts) {
  auto value = parse_value(text);
  if (!value) return base::unexpected(std::move(value).error());
  // Valid JSON that is not a string, such as 5, stops here; get_ref below would throw on it.
  if (!value->is_string())
    return base::unexpected(base::decode_invalid_type(base::json::describe_value(*value), "variant identifier"));
  const auto& s = value->get_ref<const std::string&>();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The comparison is exact, case included. The first match wins and its index is the result, so
    // the third text gives 2.
    if (s == texts[i]) return i;
  }
  return base::unexpected(base::decode_unknown_variant(s, texts));
}

ReadResult<ProfileMode> read_profile_mode(std::string_view j) { return read_enum<ProfileMode>(j, kProfileModeTexts); }
ReadResult<HostKind> read_host_kind(std::string_view j) { return read_enum<HostKind>(j, kHostKindTexts); }
ReadResult<ProfileScope> read_profile_scope(std::string_view j) { return read_enum<ProfileScope>(j, kProfileScopeTexts); }
ReadResult<ProofHostType> read_proof_host_type(std::string_view j) {
  return read_enum<ProofHostType>(j, kProofHostTypeTexts);
}
ReadResult<P2PSignalKind> read_p2p_signal_kind(std::string_view j) {
  return read_enum<P2PSignalKind>(j, kP2PSignalKindTexts);
}

// These lookups do not check the index, so the value must be a declared enumerator.
std::string_view json_text(ProfileMode v) { return kProfileModeTexts[static_cast<std::size_t>(v)]; }
std::string_view json_text(HostKind v) { return kHostKindTexts[static_cast<std::size_t>(v)]; }
std::string_view json_text(ProofHostType v) { return kProofHostTypeTexts[static_cast<std::size_t>(v)]; }
std::string_view json_text(P2PSignalKind v) { return kP2PSignalKindTexts[static_cast<std::size_t>(v)]; }

}  // namespace tavrel::agent
