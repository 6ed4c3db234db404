/*
 * Converts invite tokens between 25 raw bytes and URL-safe Base64 text. parse() picks the token
 * out of its input, decodes it strictly and checks the size, then the version, before it fills a
 * ShortToken. encode() goes the other way with the same layout: version at offset 0, lookup id at
 * 1 to 8, link secret at 9 to 24. Both wipe the intermediate byte buffer that held the secret.
 */
#include "agent/services/short_token.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/random.hpp"
#include "base/secret.hpp"

namespace tavrel::agent {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  // libsodium's length counts the closing NUL: 25 bytes need 34 characters, so 35 are allocated
  // and the resize below drops the last one.
  std::string out(sodium_base64_encoded_len(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

base::Expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  // The description names the first offending character so that a user can find a typo.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!in_alphabet(text[i])) {
      return base::unexpected(std::string("invalid byte ") + std::to_string(static_cast<unsigned char>(text[i])) +
                              ", offset " + std::to_string(i));
    }
  }
  // Four characters carry three bytes, so one left over holds only 6 bits and cannot form a byte:
  // 33 characters fail here, 34 go on.
  if (text.size() % 4 == 1) return base::unexpected(std::string("invalid length ") + std::to_string(text.size()));
  // The extra byte keeps the buffer non-empty even for empty text; 34 characters give 26 bytes of
  // room for 25.
  std::vector<std::uint8_t> out(text.size() * 3 / 4 + 1);
  std::size_t written = 0;
  const char* end = nullptr;
  // After the checks above, this catches leftover bits that are not zero: 34 characters hold 204
  // bits, and the 4 beyond 200 must be clear.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end, kVariant) != 0 ||
      end != text.data() + text.size()) {
    base::wipe(out);  // what was decoded before the bad symbol may be a secret's start
    return base::unexpected(std::string("invalid last symbol, offset ") + std::to_string(text.empty() ? 0 : text.size() - 1));
  }
  out.resize(written);
  return out;
}

ShortToken ShortToken::generate() {
  ShortToken token;
  base::random_bytes(token.lookup_id);
  base::random_bytes(token.link_secret.span());
  return token;
}

Result<ShortToken> ShortToken::parse(std::string_view text) {
  const auto hash = text.rfind('#');
  // Text after a "#" is taken as it stands, so a trailing newline there fails as "invalid byte
  // 10"; only input without a "#" is trimmed.
  const std::string_view token_text = hash == std::string_view::npos ? trim_ascii(text) : text.substr(hash + 1);
  auto decoded = base64url_decode(token_text);
  if (!decoded) return fail(AgentError(AgentErrorKind::kInviteLink, "short token base64: " + decoded.error()));
  std::vector<std::uint8_t>& bytes = *decoded;
  // Declared after `decoded`, so it runs before that buffer is freed, on the error returns as well
  // as on success.
  const base::WipeOnExit wipe(bytes);
  // Must come before any indexing: empty text decodes without error to zero bytes.
  if (bytes.size() != kShortTokenSize) {
    return fail(AgentError(AgentErrorKind::kInviteLink,
                           "short token length: expected 25, got " + std::to_string(bytes.size())));
  }
  if (bytes[0] != kShortTokenVersion) {
    return fail(AgentError(AgentErrorKind::kInviteLink,
                           "short token version: expected 1, got " + std::to_string(bytes[0])));
  }
  ShortToken token;
  token.version = bytes[0];
  std::copy_n(bytes.begin() + 1, 8, token.lookup_id.begin());
  std::copy_n(bytes.begin() + 9, 16, token.link_secret.data());
  return token;
}

std::string ShortToken::encode() const {
  std::array<std::uint8_t, kShortTokenSize> bytes{};
  bytes[0] = version;
  std::copy(lookup_id.begin(), lookup_id.end(), bytes.begin() + 1);
  std::copy_n(link_secret.data(), 16, bytes.begin() + 9);
  std::string out = base64url_encode(bytes);
  base::wipe(bytes);
  return out;
}

// These must stay the same nine bytes that encode() puts first, since the sealed payload is bound
// to them.
std::array<std::uint8_t, 9> ShortToken::header() const {
  std::array<std::uint8_t, 9> out{};
  out[0] = version;
  std::copy(lookup_id.begin(), lookup_id.end(), out.begin() + 1);
  return out;
}

ShortToken ShortToken::clone() const {
  ShortToken copy;
  copy.version = version;
  copy.lookup_id = lookup_id;
  std::copy_n(link_secret.data(), 16, copy.link_secret.data());
  return copy;
}

}  // namespace tavrel::agent
