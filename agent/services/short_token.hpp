#pragma once
// ShortToken: the 25 bytes in the fragment of a short invite URL (version 1, an 8-byte lookup id
// that keys the sealed payload on the relay, a 16-byte link secret that keys its sealing), and the
// strict URL-safe Base64 (no padding) that carries it and the plain-form fragment.
// Pure functions; any thread. The link secret is wiped with the token.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "base/expected.hpp"
#include "base/secret.hpp"

namespace tavrel::agent {

inline constexpr std::size_t kShortTokenSize = 25;
inline constexpr std::uint8_t kShortTokenVersion = 1;

// Base64 with the URL-safe alphabet, no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Strict decoding of the whole text: padding, characters outside the alphabet (whitespace too), a
// dangling character and non-zero leftover bits all fail; the error is a description for "{}".
base::Expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

struct ShortToken {
  std::uint8_t version = kShortTokenVersion;
  std::array<std::uint8_t, 8> lookup_id{};
  base::SecretArray<16> link_secret;

  // Version 1 with a fresh random lookup id and link secret.
  static ShortToken generate();
  // The last "#"-separated part of `text` (untrimmed), or the whole text trimmed of whitespace;
  // InviteLink "short token base64: {}", "short token length: expected 25, got N" or
  // "short token version: expected 1, got N".
  static Result<ShortToken> parse(std::string_view text);
  // The 34-character text form.
  std::string encode() const;
  // Version || lookup id: the associated data of the sealed payload.
  std::array<std::uint8_t, 9> header() const;
  ShortToken clone() const;
};

}  // namespace tavrel::agent
