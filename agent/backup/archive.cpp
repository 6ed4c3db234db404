/*
 * Packs a backup's manifest, sealed entries and checksum into a ZIP in memory, and unpacks such a
 * ZIP again. Writing goes from the manifest and the entry map through a libzip archive over a
 * memory source, whose bytes are read back after the close and then go to disk through a temporary
 * file, fsync and rename. Reading runs its checks on names and declared sizes first and unpacks
 * data only after them. Gathering opens no sealed entry and does not compare the checksum.
 * Failures come back as Backup errors whose text starts with the failed step.
 */
#include "agent/backup/archive.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/services/sealed_blob.hpp"
#include "agent/storage/keystore.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/strict_json.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEncSuffix = ".enc";
// A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day in the low five
// bits: 0x0021 is year 0, month 1, day 1, so 1980-01-01. A fixed stamp keeps the time of the
// export out of the ZIP.
constexpr std::uint16_t kDosDate1980 = 0x0021;

// The length test comes first because the subtraction is unsigned and would wrap for a name
// shorter than four characters. A name that is just ".enc" passes.
bool ends_with_enc(std::string_view name) {
  return name.size() >= kEncSuffix.size() && name.substr(name.size() - kEncSuffix.size()) == kEncSuffix;
}

// Drops an archive without writing its pending changes, which is what an early return needs. After
// a successful zip_close the pointer has to be released instead, since the close has already freed
// the archive.
struct ZipDiscard {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

// Gives up one reference; libzip destroys the source when the last one goes.
struct ZipSourceFree {
  void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

struct ZipFileClose {
  void operator()(zip_file_t* file) const noexcept { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// Copies the message before zip_error_fini, because the text may live inside the error object. The
// error is spent afterwards, so call this once per failure.
std::string zip_error_text(zip_error_t& error) {
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Adds one stored buffer as a Deflate entry with the fixed 1980 stamp. The buffer must outlive the
// archive's close, which is when libzip reads it.
Result<void> add_entry(zip_t* archive, std::string_view name, std::span<const std::uint8_t> bytes,
                       std::string_view zip_label, std::string_view write_label) {
  // The final 0 tells libzip not to free the buffer, which stays the caller's.
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return fail(AgentError::backup(fmt::format("{}: {}", zip_label, zip_strerror(archive))));
  // A string_view need not end in a null byte, and libzip expects a C string.
  const std::string entry_name(name);
  // On success the archive takes over the source. Without an overwrite flag, a name that is
  // already in the archive makes the call fail.
  const zip_int64_t index = zip_file_add(archive, entry_name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // A failed add leaves the source with the caller, so it is freed here. The later failure below
    // must not do so, because by then the archive owns it.
    zip_source_free(source);
    return fail(AgentError::backup(fmt::format("{}: {}", zip_label, zip_strerror(archive))));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // Compression flag 0 means the default Deflate level; DOS time 0 is midnight.
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(archive, at, 0, kDosDate1980, 0) != 0) {
    return fail(AgentError::backup(fmt::format("{}: {}", write_label, zip_strerror(archive))));
  }
  return {};
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes an in-memory source holds once its archive is closed.
Result<std::vector<std::uint8_t>> source_bytes(zip_source_t* source) {
  const auto finalize_error = [source] {
    return AgentError::backup(fmt::format("finalize zip: {}", zip_error_strerror(zip_source_error(source))));
  };
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size may be used only when its valid bit is set, as it decides how much is allocated and
  // read.
  if (zip_source_stat(source, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return fail(finalize_error());
  if (zip_source_open(source) != 0) return fail(finalize_error());
  std::vector<std::uint8_t> out(stat.size);
  const zip_int64_t got = zip_source_read(source, out.data(), out.size());
  zip_source_close(source);
  // Fewer bytes than the stated size count as a failure, so a truncated ZIP is never returned.
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size) return fail(finalize_error());
  return out;
}

// write may take only part of the data: after 4,096 of 10,000 bytes the next call starts at offset
// 4,096. An interrupted call moved nothing and is repeated. An empty span makes no call at all.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AgentError::backup("finalize zip: " + base::os_error_message(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes a rename durable: fsync on the file covers its contents, while its name lives in the
// folder. A bare file name has no parent path, so the current folder is used.
Result<void> sync_folder(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return fail(AgentError::backup("finalize zip: " + base::os_error_message(errno)));
  return {};
}

// Removes the temporary file unless the rename took it.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(fs::path path) : path_(std::move(path)) {}
  ~TemporaryArchive() {
    if (!kept_) ::unlink(path_.c_str());
  }
  // Two copies would both unlink the same path.
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;
  // Call it once the rename has succeeded: from then on the temporary name is free, and a file
  // found there could be another export's.
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// The entry's size as the central directory declares it.
Result<zip_uint64_t> declared_size(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return fail(AgentError::backup(zip_strerror(archive)));
  if ((stat.valid & ZIP_STAT_SIZE) == 0) return fail(AgentError::backup("entry size unknown"));
  return stat.size;
}

// Reads the entry to its end, refusing a byte past `declared`: the declaration was bounded before
// any entry was read, and an entry's data must not outgrow it.
Result<std::vector<std::uint8_t>> read_whole(zip_file_t* file, zip_uint64_t declared) {
  std::vector<std::uint8_t> out;
  // This allocates what the archive declares, so refuse_inflating_entries has to run before the
  // first call.
  out.reserve(declared);
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    // With 100,000 bytes declared, the first read asks for 65,536, the second has room for 34,465
    // and gets 34,464, and the third asks for a single byte. A result of 0 there ends the entry; a
    // result of 1 fills the room and is refused.
    const zip_uint64_t room = declared - out.size() + 1;  // one byte more shows an overrun
    const zip_int64_t n = zip_fread(file, chunk.data(), std::min<zip_uint64_t>(chunk.size(), room));
    if (n < 0) return fail(AgentError::backup(zip_file_strerror(file)));
    // Reading on until libzip reports the end also lets it check the entry's CRC.
    if (n == 0) return out;
    if (static_cast<zip_uint64_t>(n) >= room) {
      return fail(AgentError::backup(fmt::format("entry inflates past its declared {} bytes", declared)));
    }
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
}

// The whole entry `name`, or "{missing}: {}" when it cannot be opened, "{read}: {}" when it
// cannot be read.
Result<std::vector<std::uint8_t>> read_named(zip_t* archive, std::string_view name, std::string_view missing,
                                             std::string_view read_label) {
  const std::string entry_name(name);
  // Flags of 0 ask for an exact, case-sensitive match. A missing name and an entry that cannot be
  // opened both lead to the null file below and share one message, completed by libzip's own
  // reason.
  const zip_int64_t index = zip_name_locate(archive, entry_name.c_str(), 0);
  ZipFilePtr file(index < 0 ? nullptr : zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) return fail(AgentError::backup(fmt::format("{}: {}", missing, zip_strerror(archive))));
  auto size = declared_size(archive, static_cast<zip_uint64_t>(index));
  auto bytes = size ? read_whole(file.get(), *size) : fail(std::move(size).error());
  if (!bytes) return fail(AgentError::backup(fmt::format("{}: {}", read_label, bytes.error().detail())));
  return bytes;
}

// Two entries named "contacts.enc" would make the outcome depend on which one a lookup or the map
// happens to keep. Names are compared as raw bytes, the same form read_sealed_entries uses for its
// keys.
Result<void> refuse_duplicate_names(zip_t* archive, zip_int64_t count) {
  std::set<std::string, std::less<>> seen;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;  // reported when the entry is opened
    if (!seen.emplace(name).second) return fail(AgentError::backup(fmt::format("read zip: duplicate entry {}", name)));
  }
  return {};
}

// Refuses, from the central directory alone, entries that would unpack to much more than the
// archive holds: each one alone, and all together, since entries may point at the same packed data.
Result<void> refuse_inflating_entries(zip_t* archive, zip_int64_t count, std::uint64_t archive_size) {
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) continue;  // reported when opened
    // Without both sizes there is nothing to compare; an entry whose unpacked size is unknown is
    // refused by declared_size if it is read.
    if ((stat.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) != (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) continue;
    const char* name = (stat.valid & ZIP_STAT_NAME) != 0 && stat.name != nullptr ? stat.name : "";
    // Testing against the surplus first keeps the unsigned subtraction from wrapping. An entry of
    // 70,000 bytes leaves 4,464 after the surplus, so it passes when packed in 5,000 bytes and is
    // refused when packed in 4,000.
    if (stat.size > kMaxUnpackedSurplus && stat.size - kMaxUnpackedSurplus > stat.comp_size) {
      return fail(AgentError::backup(fmt::format("read zip: entry {} declares {} bytes unpacked from {} packed", name,
                                                 stat.size, stat.comp_size)));
    }
    total += stat.size;  // a wrap-around leaves the total below the size just added
    // For an archive of 1,000,000 bytes the limit is 1,065,536. Three entries of 400,000 bytes
    // that share the same packed data each pass the test above, but their sum of 1,200,000 is
    // refused here.
    if (total < stat.size || total > archive_size + kMaxUnpackedSurplus) {
      return fail(AgentError::backup(fmt::format(
          "read zip: entries declare more unpacked bytes than an archive of {} bytes holds", archive_size)));
    }
  }
  return {};
}

// Collects the ".enc" entries into the map, which sorts them by name, so their order inside the
// ZIP does not affect the checksum computed over them.
Result<BackupEntries> read_sealed_entries(zip_t* archive, zip_int64_t count) {
  BackupEntries entries;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Opened before the name is looked at, so an entry that cannot be opened fails the gathering
    // even if it is not a sealed one.
    ZipFilePtr file(zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0));
    if (!file) return fail(AgentError::backup(fmt::format("zip entry {}: {}", i, zip_strerror(archive))));
    const char* raw_name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (!ends_with_enc(name)) continue;
    auto size = declared_size(archive, static_cast<zip_uint64_t>(i));
    auto bytes = size ? read_whole(file.get(), *size) : fail(std::move(size).error());
    if (!bytes) return fail(AgentError::backup(fmt::format("read {}: {}", name, bytes.error().detail())));
    // emplace keeps an existing key; refuse_duplicate_names has already ruled out a second entry
    // with the same name.
    entries.emplace(name, std::move(bytes).value());
  }
  return entries;
}

}  // namespace

std::string oversized_archive_text(std::uint64_t size) {
  return fmt::format("archive of {} bytes; a backup archive is smaller than 4 GiB", size);
}

std::string write_backup_manifest(const BackupManifest& manifest) {
  // The ordered variant keeps insertion order, where plain nlohmann::json would sort the members.
  // dump throws on text that is not valid UTF-8, so callers must expect an exception.
  nlohmann::ordered_json json;
  json["version"] = manifest.version;
  json["schema_version"] = manifest.schema_version;
  json["agent_version"] = manifest.agent_version;
  json["created_at"] = manifest.created_at;
  json["salt"] = manifest.salt;
  return json.dump(2);
}

// Checks the presence and type of the five members and the range of the integers, nothing more: an
// unknown version or a salt that is not hex still parses.
base::Expected<BackupManifest, std::string> parse_backup_manifest(std::string_view text) {
  static constexpr std::string_view kFields[] = {"version", "schema_version", "agent_version", "created_at", "salt"};
  auto document = base::json::read_strict(text, {.max_depth = 16});
  if (!document) return base::Unexpected<std::string>(std::move(document).error());
  std::string error;
  auto reader = base::json::RecordReader::open(document->root(), "struct BackupManifest", kFields, error);
  if (!reader) return base::Unexpected<std::string>(std::move(error));
  BackupManifest manifest;
  // nlohmann stores a parsed non-negative integer as unsigned and a negative one as signed, so
  // each branch needs only one bound. For schema_version, 17 takes the first branch and -3 the
  // second, while 2147483648 exceeds the high bound, is kept out of the signed branch and is
  // reported as mistyped.
  const auto integer = [&](std::string_view name, std::string_view expected, std::int64_t low, std::int64_t high,
                           std::int64_t& out) {
    const auto value = reader->required(name);
    if (!value) return false;
    const auto& json = value->json();
    if (json.is_number_unsigned() && json.get<std::uint64_t>() <= static_cast<std::uint64_t>(high)) {
      out = static_cast<std::int64_t>(json.get<std::uint64_t>());
      return true;
    }
    if (json.is_number_integer() && !json.is_number_unsigned() && json.get<std::int64_t>() >= low) {
      out = json.get<std::int64_t>();
      return true;
    }
    return reader->mistyped(*value, expected);
  };
  std::int64_t schema = 0;
  // The chain stops at the first member that fails, so the error describes that one.
  const bool ok = reader->text("version", manifest.version) &&
                  integer("schema_version", "i32", INT32_MIN, INT32_MAX, schema) &&
                  reader->text("agent_version", manifest.agent_version) &&
                  integer("created_at", "i64", INT64_MIN, INT64_MAX, manifest.created_at) &&
                  reader->text("salt", manifest.salt);
  if (!ok) return base::Unexpected<std::string>(std::move(error));
  // Cannot lose bits, since the int32 bounds were applied above.
  manifest.schema_version = static_cast<std::int32_t>(schema);
  return manifest;
}

Result<BackupKey> derive_backup_key(std::string_view password, std::span<const std::uint8_t, 32> salt) {
  auto key = derive_passphrase_key(text_bytes(password), salt);
  if (!key) {
    std::string detail = key.error().detail();
    constexpr std::string_view kInner = "argon2 hash: ";
    // Swaps the inner prefix for this module's own: "argon2 hash: x" becomes "argon2 kdf: x"
    // rather than carrying both.
    if (detail.starts_with(kInner)) detail.erase(0, kInner.size());
    return fail(AgentError::backup("argon2 kdf: " + detail));
  }
  return BackupKey(std::span<const std::uint8_t, 32>(key->data(), 32));
}

// The name must be the one the entry gets in the archive, because opening it needs the same
// associated data.
Result<std::vector<std::uint8_t>> seal_backup_entry(std::span<const std::uint8_t, 32> key,
                                                    std::span<const std::uint8_t> plaintext, std::string_view name) {
  auto sealed = seal_blob(key, plaintext, text_bytes(name));
  if (!sealed) return fail(AgentError::backup("encrypt: " + sealed.error().display()));
  return sealed;
}

std::string backup_archive_checksum(const BackupEntries& entries) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  for (const auto& [name, bytes] : entries) {
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(name.data()), name.size());
    std::array<std::uint8_t, 8> length{};
    std::uint64_t size = bytes.size();
    // Lowest byte first, whatever the machine's byte order: a size of 300 gives 2c 01 and six zero
    // bytes. The fixed eight bytes also mark where the sealed bytes begin and how far they reach.
    for (auto& b : length) {
      b = static_cast<std::uint8_t>(size & 0xff);
      size >>= 8;
    }
    crypto_hash_sha256_update(&state, length.data(), length.size());
    crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return base::hex_encode(digest);
}

Result<std::vector<std::uint8_t>> build_backup_archive(const BackupManifest& manifest, const BackupEntries& entries) {
  std::string manifest_text;
  try {
    manifest_text = write_backup_manifest(manifest);
  } catch (const nlohmann::json::exception& e) {
    return fail(AgentError::backup(fmt::format("serialize manifest: {}", e.what())));
  }
  // Like the manifest text, this string is only borrowed by the archive, so it has to stay alive
  // and unchanged until zip_close.
  const std::string checksum = backup_archive_checksum(entries);

  zip_error_t error;
  zip_error_init(&error);
  ZipSourcePtr source(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!source) return fail(AgentError::backup("zip manifest: " + zip_error_text(error)));
  zip_source_keep(source.get());  // the archive's close must not free it: the bytes are read after
  // Truncating starts a new archive; the empty buffer would not open as an existing one. From here
  // the source has two references, one for the archive and one for the pointer above. The archive
  // is declared later and so destroyed first, before the source's last reference goes.
  ZipPtr archive(zip_open_from_source(source.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    zip_source_free(source.get());  // the reference the failed open did not take
    return fail(AgentError::backup("zip manifest: " + zip_error_text(error)));
  }
  zip_error_fini(&error);
  if (auto added = add_entry(archive.get(), kManifestEntry, text_bytes(manifest_text), "zip manifest", "write manifest");
      !added) {
    return fail(std::move(added).error());
  }
  for (const auto& [name, bytes] : entries) {
    const std::string zip_label = "zip " + name;
    const std::string write_label = "write " + name;
    if (auto added = add_entry(archive.get(), name, bytes, zip_label, write_label); !added) {
      return fail(std::move(added).error());
    }
  }
  if (auto added = add_entry(archive.get(), kChecksumEntry, text_bytes(checksum), "zip checksum", "write checksum");
      !added) {
    return fail(std::move(added).error());
  }
  // Compression and reading of the borrowed buffers happen here. A failed close leaves the archive
  // open, so its error text can still be read and ZipPtr discards it.
  if (zip_close(archive.get()) != 0) {
    return fail(AgentError::backup(fmt::format("finalize zip: {}", zip_strerror(archive.get()))));
  }
  (void)archive.release();  // closed and freed by zip_close
  return source_bytes(source.get());
}

Result<void> write_backup_archive(const BackupManifest& manifest, const BackupEntries& entries, const fs::path& path) {
  // The temporary file sits beside the target, as rename cannot cross file systems.
  fs::path temporary = path;
  temporary += ".tmp";
  // O_EXCL refuses a leftover or foreign ".tmp" file rather than reusing it. Creating the file
  // before building the ZIP also makes an unwritable folder fail before the work of compressing.
  base::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(AgentError::backup("create archive: " + base::os_error_message(errno)));
  TemporaryArchive guard(temporary);
  auto bytes = build_backup_archive(manifest, entries);
  if (!bytes) return fail(std::move(bytes).error());
  if (bytes->size() >= kMaxArchiveBytes) {
    return fail(AgentError::backup("finalize zip: " + oversized_archive_text(bytes->size())));
  }
  if (auto written = write_all(fd.get(), *bytes); !written) return written;
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file. close is checked too, since a write error may surface only there.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    return fail(AgentError::backup("finalize zip: " + base::os_error_message(errno)));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(AgentError::backup("finalize zip: " + base::os_error_message(errno)));
  }
  guard.keep();
  return sync_folder(path);
}

Result<GatheredArchive> gather_backup_archive(std::span<const std::uint8_t> bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The bytes are borrowed and not copied, so they must stay in place until the archive is
  // destroyed at the end of this call.
  ZipSourcePtr source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  if (!source) return fail(AgentError::backup("read zip: " + zip_error_text(error)));
  // A failed open takes no reference, and the ZipSourcePtr still frees the source; only after
  // success does ownership pass to the archive.
  zip_t* opened = zip_open_from_source(source.get(), ZIP_RDONLY, &error);
  if (opened == nullptr) return fail(AgentError::backup("read zip: " + zip_error_text(error)));
  zip_error_fini(&error);
  (void)source.release();  // the archive owns it now
  ZipPtr archive(opened);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return fail(AgentError::backup(fmt::format("read zip: {}", zip_strerror(archive.get()))));
  // Both refusals must precede the first read: the lookups below rely on unique names, and
  // read_whole reserves memory by the declared size.
  if (auto unique = refuse_duplicate_names(archive.get(), count); !unique) return fail(std::move(unique).error());
  if (auto bounded = refuse_inflating_entries(archive.get(), count, bytes.size()); !bounded) {
    return fail(std::move(bounded).error());
  }

  GatheredArchive gathered;
  auto manifest_bytes = read_named(archive.get(), kManifestEntry, "missing manifest.json", "read manifest");
  if (!manifest_bytes) return fail(std::move(manifest_bytes).error());
  const std::string_view manifest_text(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size());
  auto manifest = parse_backup_manifest(manifest_text);
  if (!manifest) return fail(AgentError::backup("parse manifest: " + manifest.error()));
  gathered.manifest = std::move(manifest).value();

  auto checksum_bytes = read_named(archive.get(), kChecksumEntry, "missing checksum.sha256", "read checksum");
  if (!checksum_bytes) return fail(std::move(checksum_bytes).error());
  if (!base::is_valid_utf8(std::span<const std::uint8_t>(*checksum_bytes))) {
    return fail(AgentError::backup("read checksum: stream did not contain valid UTF-8"));
  }
  // Stored exactly as read, including any trailing newline. A caller compares it with
  // backup_archive_checksum over the gathered entries.
  gathered.checksum.assign(checksum_bytes->begin(), checksum_bytes->end());

  auto entries = read_sealed_entries(archive.get(), count);
  if (!entries) return fail(std::move(entries).error());
  gathered.entries = std::move(entries).value();
  return gathered;
}

}  // namespace tavrel::agent
