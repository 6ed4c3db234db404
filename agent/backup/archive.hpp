#pragma once
// The backup archive: one ZIP file "<backup id>.tavrel-backup" holding `manifest.json` in clear text,
// the sealed entries ("*.enc") in the byte order of their names, and `checksum.sha256` over them.
// Every sealed entry is nonce 24 || XChaCha20-Poly1305 ciphertext || tag 16 under a key derived from
// the user's password, its own name bound as associated data, so bytes moved under another name no
// longer open.
//
// The archive is built in memory and written to the file in one go through a private temporary file
// that is renamed into place: a failed export never leaves a file that looks like a backup.
// Functions only; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "base/secret.hpp"

namespace tavrel::agent {

using BackupKey = base::SecretArray<32>;
// Entry name to sealed bytes; std::string's ordering is the byte order of the names.
using BackupEntries = std::map<std::string, std::vector<std::uint8_t>>;

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kChecksumEntry = "checksum.sha256";
inline constexpr std::string_view kIdentityEntry = "identity.enc";
inline constexpr std::string_view kMasterKeyEntry = "master_key.enc";
inline constexpr std::string_view kBackupExtension = ".tavrel-backup";
inline constexpr std::int32_t kBackupSchemaVersion = 17;
inline constexpr std::string_view kBackupFormatVersion = "1";
inline constexpr std::string_view kBackupAgentVersion = "0.1.22";
// A standard ZIP addresses its data with 32-bit offsets: an archive is smaller than 4 GiB, both
// when written and when read back.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{1} << 32;
// How many more bytes an entry may unpack to than it takes packed. Sealed entries are ciphertext,
// which Deflate cannot shrink, so only the small clear-text entries ever unpack larger, and by far
// less than this; the bound keeps what a restore holds in memory near the archive's own size.
inline constexpr std::uint64_t kMaxUnpackedSurplus = 65'536;

// "archive of {size} bytes; a backup archive is smaller than 4 GiB", for a size of
// kMaxArchiveBytes or more.
std::string oversized_archive_text(std::uint64_t size);

struct BackupManifest {
  std::string version;
  std::int32_t schema_version = 0;
  std::string agent_version;
  std::int64_t created_at = 0;
  std::string salt;  // 64 lower-case hex digits of the 32-byte salt

  bool operator==(const BackupManifest&) const = default;
};

// Pretty JSON, two-space indent, members in declaration order, no trailing newline.
std::string write_backup_manifest(const BackupManifest& manifest);
// Members by name (others ignored); a missing or repeated member, a wrong type or anything but white
// space after the object fails with the reader's message (no prefix).
base::Expected<BackupManifest, std::string> parse_backup_manifest(std::string_view text);

// Argon2id v0x13, 256 MiB, 3 passes, 4 lanes, over the password's bytes unchanged;
// Backup "argon2 kdf: {}".
Result<BackupKey> derive_backup_key(std::string_view password, std::span<const std::uint8_t, 32> salt);
// The deriver a BackupService uses; tests hand in a cheap one.
using BackupKeyDeriver = std::function<Result<BackupKey>(std::string_view, std::span<const std::uint8_t, 32>)>;

// nonce || ciphertext || tag under `key`, `name` as associated data; Backup "encrypt: {}".
Result<std::vector<std::uint8_t>> seal_backup_entry(std::span<const std::uint8_t, 32> key,
                                                    std::span<const std::uint8_t> plaintext, std::string_view name);

// SHA-256 over, per entry in map order: name bytes, u64 LE length, sealed bytes; lower-case hex.
std::string backup_archive_checksum(const BackupEntries& entries);

// The whole ZIP in memory: manifest, entries, checksum; Deflate, stamp 1980-01-01 00:00.
// Backup "serialize manifest: {}", "zip manifest: {}", "write manifest: {}", "zip {name}: {}",
// "write {name}: {}", "zip checksum: {}", "write checksum: {}", "finalize zip: {}".
Result<std::vector<std::uint8_t>> build_backup_archive(const BackupManifest& manifest, const BackupEntries& entries);

// Creates `<path>.tmp` (O_EXCL, O_NOFOLLOW, 0600; Backup "create archive: {}"), builds the ZIP,
// writes, syncs and renames it over `path` and syncs the folder ("finalize zip: {}" for the file
// steps, and for a ZIP of kMaxArchiveBytes or more, which is never written). On any failure the
// temporary file is removed and `path` is untouched.
Result<void> write_backup_archive(const BackupManifest& manifest, const BackupEntries& entries,
                                  const std::filesystem::path& path);

// What a restore takes out of an archive before opening anything.
struct GatheredArchive {
  BackupManifest manifest;
  std::string checksum;
  BackupEntries entries;  // every entry whose name ends in ".enc"
};

// Reads the ZIP held in `bytes` (the caller has refused a file of kMaxArchiveBytes or more). Before
// any entry is read, refuses an entry declaring more than kMaxUnpackedSurplus bytes beyond its
// packed size, and entries declaring more unpacked bytes in all than the archive's size plus
// kMaxUnpackedSurplus (entries may share packed data); while reading, an entry that inflates past
// its declared size.
// Backup "read zip: {}" (also "read zip: duplicate entry {name}" and the size refusals),
// "missing manifest.json: {}", "read manifest: {}", "parse manifest: {}",
// "missing checksum.sha256: {}", "read checksum: {}", "zip entry {i}: {}", "read {name}: {}".
Result<GatheredArchive> gather_backup_archive(std::span<const std::uint8_t> bytes);

}  // namespace tavrel::agent
