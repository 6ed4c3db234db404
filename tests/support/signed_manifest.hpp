#pragma once
// Release manifests signed with the test release key of tests/fixtures/release (test.key holds the
// hex of an Ed25519 seed, test.pub the hex of its SubjectPublicKeyInfo). The program's built-in key
// never verifies these; code under test is given test.pub through its key argument.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/services/upgrade/manifest_signature.hpp"
#include "base/hex.hpp"

namespace tavrel::test {

inline std::string release_fixture_text(const std::filesystem::path& fixtures, const std::string& name) {
  std::ifstream in(fixtures / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline std::string release_test_public_key(const std::filesystem::path& fixtures) {
  return release_fixture_text(fixtures, "test.pub");
}

// `object_text` (one JSON object without a "signature") with a "signature" member added before its
// closing brace, signed over exactly what the verifier cuts the member out of. Empty on failure.
inline std::string sign_release_manifest(const std::filesystem::path& fixtures, const std::string& object_text) {
  const auto seed = base::hex_decode(release_fixture_text(fixtures, "test.key"));
  const auto close = object_text.rfind('}');
  if (!seed || seed->size() != crypto_sign_SEEDBYTES || close == std::string::npos) return {};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed->data());
  const std::string placeholder = object_text.substr(0, close) + R"(,"signature":"")" + object_text.substr(close);
  const std::string message = agent::split_manifest_signature(placeholder);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_key.data());
  sodium_memzero(secret_key.data(), secret_key.size());
  return object_text.substr(0, close) + R"(,"signature":")" + base::hex_encode(signature) + "\"" +
         object_text.substr(close);
}

}  // namespace tavrel::test
