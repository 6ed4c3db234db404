#pragma once
// Keying a freshly opened connection with the raw database key and proving that the SQLite library
// in use is SQLCipher. Kept apart from the rest of the handle so that a test can compile exactly
// these steps against a plain SQLite build and watch them refuse.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrel::agent {

inline constexpr const char* kSqlcipherMissing =
    "SQLCipher is not linked into this build \xE2\x80\x94 cipher_version PRAGMA returned no row. "
    "Check that the binary is built against the SQLCipher amalgamation (SQLITE_HAS_CODEC).";

// Double quote, x, apostrophe, the key's 64 lower-case hex digits, apostrophe, double quote.
inline constexpr std::size_t kKeyLiteralSize = 69;

// SQLCipher's raw-key form of `key` (the key is used as is, with no derivation inside SQLCipher).
// The caller wipes the returned text.
std::string sqlcipher_key_literal(std::span<const std::uint8_t, 32> key);

// Runs "PRAGMA key = <literal>;", its text built in one fixed buffer that is wiped afterwards.
// Returns SQLite's failure text, or none.
std::optional<std::string> apply_key(sqlite3* db, std::span<const std::uint8_t, 32> key);

// Runs "PRAGMA rekey = <literal>;" the same way. SQLCipher may answer success for a re-key that it
// rolled back (busy, disk full): only a fresh connection shows whether the file changed key.
std::optional<std::string> apply_rekey(sqlite3* db, std::span<const std::uint8_t, 32> key);

// apply_key, then "PRAGMA cipher_version;". Returns the failure text, or none when the connection
// is keyed by SQLCipher.
std::optional<std::string> key_and_verify_cipher(sqlite3* db, std::span<const std::uint8_t, 32> key);

}  // namespace tavrel::agent
