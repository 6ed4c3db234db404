#include "agent/storage/cipher_check.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <string_view>

namespace tavrel::agent {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Needs room for 69 characters and adds no terminator. The digit pair of byte i goes to offsets 3
// + 2i and 4 + 2i, so byte 31 ends at 66, just before the closing quotes; a byte 0xa7 is written
// as a7.
void write_literal(std::span<const std::uint8_t, 32> key, char* out) {
  out[0] = '"';
  out[1] = 'x';
  out[2] = '\'';
  for (std::size_t i = 0; i < key.size(); ++i) {
    out[3 + 2 * i] = kHex[key[i] >> 4];
    out[4 + 2 * i] = kHex[key[i] & 0x0f];
  }
  out[67] = '\'';
  out[68] = '"';
}

}  // namespace

std::string sqlcipher_key_literal(std::span<const std::uint8_t, 32> key) {
  std::string out;
  std::array<char, kKeyLiteralSize> buffer{};
  write_literal(key, buffer.data());
  out.assign(buffer.data(), buffer.size());
  sodium_memzero(buffer.data(), buffer.size());
  return out;
}

// "PRAGMA {key|rekey} = <literal>;" built in one buffer that is wiped afterwards.
static std::optional<std::string> apply_key_pragma(sqlite3* db, std::string_view prefix,
                                                   std::span<const std::uint8_t, 32> key) {
  // The copy below does not check the length, so a prefix must fit in 16 characters: the key form
  // has 13, the rekey form 15. The 2 extra bytes take the semicolon and the terminator.
  constexpr std::size_t kMaxPrefix = 16;
  std::array<char, kMaxPrefix + kKeyLiteralSize + 2> statement{};
  std::memcpy(statement.data(), prefix.data(), prefix.size());
  write_literal(key, statement.data() + prefix.size());
  statement[prefix.size() + kKeyLiteralSize] = ';';
  statement[prefix.size() + kKeyLiteralSize + 1] = '\0';
  char* message = nullptr;
  const int rc = sqlite3_exec(db, statement.data(), nullptr, nullptr, &message);
  sodium_memzero(statement.data(), statement.size());
  if (rc == SQLITE_OK) return std::nullopt;
  // The text is copied before message is freed; sqlite3_free accepts null.
  std::string text = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return text;
}

std::optional<std::string> apply_key(sqlite3* db, std::span<const std::uint8_t, 32> key) {
  return apply_key_pragma(db, "PRAGMA key = ", key);
}

std::optional<std::string> apply_rekey(sqlite3* db, std::span<const std::uint8_t, 32> key) {
  return apply_key_pragma(db, "PRAGMA rekey = ", key);
}

std::optional<std::string> key_and_verify_cipher(sqlite3* db, std::span<const std::uint8_t, 32> key) {
  if (auto failure = apply_key(db, key)) return failure;

  sqlite3_stmt* stmt = nullptr;
  bool has_version = false;
  if (sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &stmt, nullptr) == SQLITE_OK && stmt != nullptr &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    has_version = sqlite3_column_type(stmt, 0) != SQLITE_NULL && sqlite3_column_text(stmt, 0) != nullptr;
  }
  sqlite3_finalize(stmt);
  if (!has_version) return std::string(kSqlcipherMissing);
  return std::nullopt;
}

}  // namespace tavrel::agent
