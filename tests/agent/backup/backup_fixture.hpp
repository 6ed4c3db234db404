#pragma once
// An agent database with data in every table the backup carries, the backup service over it, and
// the independent readers the archive tests use (unzip, zipinfo, sha256sum, a hand-made ZIP).

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/backup/archive.hpp"
#include "agent/backup/service.hpp"
#include "agent/services/messaging.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::backup_test {

namespace fs = std::filesystem;

// A strong password for every export of these tests.
inline constexpr std::string_view kPassword = "plum-river-otter-42-lantern";

// BLAKE2b of password and salt: keeps the properties the tests rely on (same inputs, same key)
// without 256 MiB Argon2 runs.
inline BackupKeyDeriver cheap_backup_deriver() {
  return [](std::string_view password, std::span<const std::uint8_t, 32> salt) -> Result<BackupKey> {
    BackupKey key;
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size(), salt.data(), salt.size());
    return key;
  };
}

inline PassphraseDeriver cheap_passphrase_deriver() {
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> Result<MasterKey> {
    MasterKey out;
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

inline std::optional<std::uint64_t> plenty_of_space(const fs::path&) { return std::uint64_t{1} << 50; }

inline std::span<const std::uint8_t> text_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  const std::string text = file_text(path);
  return {text.begin(), text.end()};
}

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Lines printed by a program run to its end (status checked).
inline std::vector<std::string> program_lines(const std::vector<std::string>& argv) {
  const auto result = testing::run_child(argv);
  EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
  std::vector<std::string> lines;
  std::string line;
  for (const char ch : result.out) {
    if (ch == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += ch;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The names of the files in `dir`.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A ZIP with stored (uncompressed) entries exactly as given, duplicates and odd names included: the
// restore must cope with archives our writer never makes.
std::vector<std::uint8_t> stored_zip(const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries);

// One entry of a hand-made ZIP: `data` as it lies in the file, under `method` (0 stored, 8 Deflate),
// with the unpacked size and CRC that both of its headers declare, true or not.
struct CraftedEntry {
  std::string name;
  std::vector<std::uint8_t> data;
  std::uint16_t method = 0;
  std::uint32_t unpacked = 0;
  std::uint32_t crc = 0;
};
std::vector<std::uint8_t> crafted_zip(const std::vector<CraftedEntry>& entries);
// `plain` as raw Deflate data, the form a ZIP entry of method 8 holds.
std::vector<std::uint8_t> raw_deflate(std::span<const std::uint8_t> plain);
std::uint32_t crc_of(std::span<const std::uint8_t> bytes);

// One agent: a keyed database file in a temp directory, its key store, and a backup service.
class BackupAgent {
 public:
  // With `key_file`, a PassphraseKeyStore on disk (cheap deriver); else an in-memory store.
  explicit BackupAgent(bool key_file = false, const fs::path& dir = {});

  const fs::path& dir() const { return dir_; }
  fs::path db_path() const { return dir_ / "agent.db"; }
  Database& db() { return *db_; }
  std::shared_ptr<Database> db_handle() { return db_; }
  std::shared_ptr<KeyStore> keystore() { return keystore_; }
  MasterKey master_key();
  BackupService service(BackupKeyDeriver deriver = cheap_backup_deriver());

  // Raw SQL on the live database.
  void sql(const std::string& statement);
  std::int64_t count(const std::string& table);
  // Every row of `table` as text, ordered by its first column: equal dumps mean equal rows.
  std::string dump(const std::string& table);

  // An identity, two contacts (one with a pairing key), three messages with sealed texts, memories,
  // profiles, events and tasks.
  void seed();
  void seed_identity();
  void seed_contact(const std::string& id, int pubkey_byte, bool with_pairing_key);
  void seed_message(const std::string& id, const std::string& contact_id, const std::string& body);
  // The body of a message opened with this agent's key store.
  std::string message_body(const std::string& id);

 private:
  std::unique_ptr<test::TempDir> owned_dir_;
  fs::path dir_;
  std::shared_ptr<KeyStore> keystore_;
  std::shared_ptr<Database> db_;
};

}  // namespace tavrel::agent::backup_test
