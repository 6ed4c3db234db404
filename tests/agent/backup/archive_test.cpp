// The archive container: sealed entries, the checksum, the manifest, and the ZIP as independent
// readers (unzip, zipinfo) see it, plus gathering an archive back, odd archives included.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/backup/archive.hpp"
#include "agent/backup/entry_restore.hpp"
#include "base/hex.hpp"
#include "tests/agent/backup/backup_fixture.hpp"

namespace tavrel::agent::backup_test {
namespace {

// Nine bytes are given and the remaining 23 are zero. A fixed key lets the sealing tests run
// without deriving one from a passphrase.
const std::array<std::uint8_t, 32> kArchiveTestKey{9, 8, 7, 6, 5, 4, 3, 2, 1};

// The values are positional: version, schema version, agent version, creation time, salt. The salt
// is 64 hex digits, the text form of 32 bytes.
BackupManifest archive_test_manifest() {
  return BackupManifest{"1", 17, "0.1.22", 1700000000, std::string(64, 'a')};
}

// The plaintext of an entry is its own name, which is also the name it is sealed under. Two calls
// give different bytes because sealing draws a fresh nonce, so a test must keep one result and
// compare against that.
BackupEntries archive_test_entries(bool with_identity) {
  BackupEntries entries;
  for (const char* name : {"contacts.enc", "identity.enc", "master_key.enc", "memories.enc", "messages.enc",
                           "tasks.enc"}) {
    if (!with_identity && std::string_view(name) == "identity.enc") continue;
    auto sealed = seal_backup_entry(kArchiveTestKey, text_span(name), name);
    EXPECT_TRUE(sealed.has_value());
    entries.emplace(name, *sealed);
  }
  return entries;
}

TEST(BackupArchive, SealedEntryLayoutAndNameBinding) {
  auto empty = seal_backup_entry(kArchiveTestKey, {}, "contacts.enc");
  ASSERT_TRUE(empty.has_value());
  // The overhead does not depend on the content: 40 bytes for an empty entry, and 7 + 40 = 47 for
  // the text "[1,2,3]" below.
  EXPECT_EQ(empty->size(), 40u);
  auto opened = open_backup_entry(kArchiveTestKey, *empty, "contacts.enc");
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  const std::string text = "[1,2,3]";
  auto first = seal_backup_entry(kArchiveTestKey, text_span(text), "contacts.enc");
  auto second = seal_backup_entry(kArchiveTestKey, text_span(text), "contacts.enc");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), text.size() + 40);
  EXPECT_NE(*first, *second);  // a fresh nonce each time
  for (const auto* sealed : {&*first, &*second}) {
    auto back = open_backup_entry(kArchiveTestKey, *sealed, "contacts.enc");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), text);
  }
  // The key is right and the bytes are intact; only the name differs. An entry moved to another
  // place in the archive therefore fails to open instead of being read as the wrong kind of data.
  auto moved = open_backup_entry(kArchiveTestKey, *first, "messages.enc");
  ASSERT_FALSE(moved.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // tail of the message is left open.
  EXPECT_EQ(moved.error().display().rfind("backup: decrypt: ", 0), 0u) << moved.error().display();
}

TEST(BackupArchive, OpeningShortOrAlteredEntries) {
  auto sealed = seal_backup_entry(kArchiveTestKey, {}, "tasks.enc");
  ASSERT_TRUE(sealed.has_value());
  struct Case {
    std::size_t keep;
    const char* error;
  };
  // The full entry is 40 bytes. With 23 the length check refuses it before any decryption, with 24
  // it passes that check but has nothing left to authenticate, and with 39 it is a single byte
  // short.
  for (const Case& tc : {Case{23, "backup: encrypted data too short"}, Case{24, "backup: decrypt: "},
                         Case{39, "backup: decrypt: "}}) {
    const std::vector<std::uint8_t> cut(sealed->begin(), sealed->begin() + static_cast<std::ptrdiff_t>(tc.keep));
    auto opened = open_backup_entry(kArchiveTestKey, cut, "tasks.enc");
    ASSERT_FALSE(opened.has_value()) << tc.keep;
    EXPECT_EQ(opened.error().display().rfind(tc.error, 0), 0u) << tc.keep << ": " << opened.error().display();
  }
  auto altered = *sealed;
  // One flipped bit in the last byte keeps the length at 40, so the refusal can come only from
  // authentication.
  altered.back() ^= 1;
  EXPECT_FALSE(open_backup_entry(kArchiveTestKey, altered, "tasks.enc").has_value());
}

TEST(BackupArchive, ChecksumCoversNamesLengthsAndBytes) {
  // With no entries nothing is fed to the hash, so the result is the plain SHA-256 of empty input.
  EXPECT_EQ(backup_archive_checksum({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const BackupEntries base{{"a.enc", {1, 2}}, {"b.enc", {3}}};
  const std::string sum = backup_archive_checksum(base);
  EXPECT_EQ(sum.size(), 64u);
  EXPECT_EQ(sum.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Hand-fed SHA-256 of name || u64 LE length || bytes, per entry in name order.
  std::vector<std::uint8_t> fed;
  // For `base` this feeds "a.enc", 02 and seven zero bytes, 01 02, then "b.enc", 01 and seven zero
  // bytes, 03. That is 15 + 14 = 29 bytes. The map iterates in name order, the order the checksum
  // needs.
  for (const auto& [name, bytes] : base) {
    fed.insert(fed.end(), name.begin(), name.end());
    // Only the lowest byte is set and the other seven are zero, which is a correct little-endian
    // length for entries under 256 bytes.
    const std::uint8_t length[8] = {static_cast<std::uint8_t>(bytes.size())};
    fed.insert(fed.end(), length, length + 8);
    fed.insert(fed.end(), bytes.begin(), bytes.end());
  }
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), fed.data(), fed.size());
  EXPECT_EQ(sum, base::hex_encode(digest));

  // Compared with `base`, the first variant exchanges the contents of the two names, the second
  // changes one name, and the third moves a byte from one entry to the next.
  const BackupEntries swapped{{"a.enc", {3}}, {"b.enc", {1, 2}}};
  const BackupEntries renamed{{"a.enc", {1, 2}}, {"c.enc", {3}}};
  const BackupEntries regrouped{{"a.enc", {1}}, {"b.enc", {2, 3}}};  // same byte stream, other lengths
  EXPECT_NE(backup_archive_checksum(swapped), sum);
  EXPECT_NE(backup_archive_checksum(renamed), sum);
  EXPECT_NE(backup_archive_checksum(regrouped), sum);
}

TEST(BackupArchive, ManifestLayoutAndReading) {
  const std::string text = write_backup_manifest(archive_test_manifest());
  // The text is pinned exactly: two spaces of indent, this order of members and no newline at the
  // end.
  EXPECT_EQ(text, "{\n  \"version\": \"1\",\n  \"schema_version\": 17,\n  \"agent_version\": \"0.1.22\",\n"
                  "  \"created_at\": 1700000000,\n  \"salt\": \"" + std::string(64, 'a') + "\"\n}");
  // White space after the closing brace is accepted. Any other text there is refused, as the last
  // case below shows.
  auto back = parse_backup_manifest(text + " \n");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, archive_test_manifest());

  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const std::string salt = "\"salt\":\"00\"";
  // An unknown member is ignored, while a missing or repeated one is an error. The schema version
  // 3000000000 fits in 32 unsigned bits but not in 32 signed ones, whose limit is 2147483647, and
  // counts as an invalid type, as does a fractional time.
  const std::vector<Case> cases = {
      {R"({"version":"1","schema_version":17,"agent_version":"x","created_at":1,"salt":"00","extra":[1]})", ""},
      {R"({"version":"1","schema_version":17,"created_at":1,"salt":"00"})", "missing field `agent_version`"},
      {R"({"version":"1","version":"2","schema_version":17,"agent_version":"x","created_at":1,"salt":"00"})",
       "duplicate field `version`"},
      {R"({"version":1,"schema_version":17,"agent_version":"x","created_at":1,"salt":"00"})", "invalid type"},
      {R"({"version":"1","schema_version":3000000000,"agent_version":"x","created_at":1,"salt":"00"})",
       "invalid type"},
      {R"({"version":"1","schema_version":17,"agent_version":"x","created_at":1.5,"salt":"00"})", "invalid type"},
      {R"({"version":"1","schema_version":17,"agent_version":"x","created_at":1,"salt":"00"} x)",
       "trailing characters"},
  };
  for (const Case& tc : cases) {
    auto parsed = parse_backup_manifest(tc.text);
    if (tc.error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << tc.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << tc.text;
      EXPECT_EQ(parsed.error().rfind(tc.error, 0), 0u) << parsed.error();
      // The prefix above names the problem, and the message must also say where in the text it was
      // found.
      EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
    }
  }
}

// The known answer of the key store's Argon2id parameters: the backup key uses the same ones.
TEST(BackupArchive, BackupKeyKnownAnswer) {
  const std::string salt_text = "somesaltsomesaltsomesaltsomesalt";
  // The span has a fixed extent of 32, which the text fills exactly with four times eight
  // characters. It only points into salt_text, so the string has to outlive it.
  const std::span<const std::uint8_t, 32> salt(reinterpret_cast<const std::uint8_t*>(salt_text.data()), 32);
  auto key = derive_backup_key("password", salt);
  ASSERT_TRUE(key.has_value()) << key.error().display();
  // The exact value pins the derivation. Changed parameters would give another key for the same
  // password and salt, and archives sealed under the former key would no longer open.
  EXPECT_EQ(base::hex_encode(key->span()), "bb76a28c927d09000604e31f5a38bfb65e23db8dd375b407b29b379b4ac97a0d");
  std::array<std::uint8_t, 32> other_salt{};
  // Same password, different salt: the key must change, so the salt really takes part in the
  // derivation.
  auto other = derive_backup_key("password", other_salt);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(base::hex_encode(other->span()), base::hex_encode(key->span()));
}

TEST(BackupArchive, ZipAsIndependentReadersSeeIt) {
  test::TempDir dir;
  for (const bool with_identity : {true, false}) {
    const fs::path path = dir / (with_identity ? "full.tavrel-backup" : "no-identity.tavrel-backup");
    const BackupEntries entries = archive_test_entries(with_identity);
    ASSERT_TRUE(write_backup_archive(archive_test_manifest(), entries, path).has_value());
    // The manifest comes first, the sealed entries follow in name order and the checksum is last.
    // That makes eight names with an identity and seven without.
    std::vector<std::string> expected = {"manifest.json", "contacts.enc"};
    if (with_identity) expected.push_back("identity.enc");
    for (const char* name : {"master_key.enc", "memories.enc", "messages.enc", "tasks.enc", "checksum.sha256"}) {
      expected.push_back(name);
    }
    EXPECT_EQ(program_lines({"/usr/bin/unzip", "-Z1", path.string()}), expected);

    const auto listing = program_lines({"/usr/bin/zipinfo", path.string()});
    std::size_t entry_lines = 0;
    // The listing also has header and total lines. Only lines naming an .enc, .json or .sha256
    // member are looked at.
    for (const std::string& line : listing) {
      if (line.find(".enc") == std::string::npos && line.find(".json") == std::string::npos &&
          line.find(".sha256") == std::string::npos) {
        continue;
      }
      ++entry_lines;
      // The time is a constant, the earliest a ZIP date can express, so an entry does not show
      // when it was written.
      EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
      EXPECT_NE(line.find(" def"), std::string::npos) << line;  // Deflate
    }
    // Without this count the loop above would also pass if the filter matched no line at all.
    EXPECT_EQ(entry_lines, expected.size());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto gathered = gather_backup_archive(file_bytes(path));
    ASSERT_TRUE(gathered.has_value()) << gathered.error().display();
    EXPECT_EQ(gathered->manifest, archive_test_manifest());
    EXPECT_EQ(gathered->entries, entries);
    EXPECT_EQ(gathered->checksum, backup_archive_checksum(gathered->entries));
  }
  // Exactly the two archives remain, so writing leaves no temporary file beside them.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"full.tavrel-backup", "no-identity.tavrel-backup"}));
}

std::vector<std::uint8_t> archive_test_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Each case pairs an archive with the start of its error. Where the prefix ends in ": " the rest
// is left open.
TEST(BackupArchive, GatheringRefusesOddArchives) {
  const auto manifest = archive_test_bytes(write_backup_manifest(archive_test_manifest()));
  // This is the checksum of the one-entry archive {"a.enc", {1}}, the same content the accepted
  // archive at the end of the test carries.
  const auto checksum = archive_test_bytes(backup_archive_checksum({{"a.enc", {1}}}));
  struct Case {
    const char* what;
    std::vector<std::uint8_t> zip;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a zip", archive_test_bytes("plain text"), "backup: read zip: "},
      {"duplicate sealed entry",
       stored_zip({{"manifest.json", manifest}, {"a.enc", {1}}, {"a.enc", {2}}, {"checksum.sha256", checksum}}),
       "backup: read zip: duplicate entry a.enc"},
      {"duplicate manifest",
       stored_zip({{"manifest.json", manifest}, {"manifest.json", manifest}, {"checksum.sha256", checksum}}),
       "backup: read zip: duplicate entry manifest.json"},
      {"no manifest", stored_zip({{"a.enc", {1}}, {"checksum.sha256", checksum}}), "backup: missing manifest.json: "},
      {"manifest without a member",
       stored_zip({{"manifest.json", archive_test_bytes(R"({"version":"1"})")}, {"checksum.sha256", checksum}}),
       "backup: parse manifest: missing field `schema_version`"},
      {"no checksum", stored_zip({{"manifest.json", manifest}, {"a.enc", {1}}}), "backup: missing checksum.sha256: "},
      {"checksum not UTF-8", stored_zip({{"manifest.json", manifest}, {"checksum.sha256", {0xff, 0xfe}}}),
       "backup: read checksum: "},
  };
  for (const Case& tc : cases) {
    auto gathered = gather_backup_archive(tc.zip);
    ASSERT_FALSE(gathered.has_value()) << tc.what;
    EXPECT_EQ(gathered.error().display().rfind(tc.error, 0), 0u) << tc.what << ": " << gathered.error().display();
  }

  // An unrelated member, here notes.txt, is left out of the entries and does not make the archive
  // invalid.
  auto ok = gather_backup_archive(stored_zip(
      {{"notes.txt", {7}}, {"checksum.sha256", checksum}, {"a.enc", {1}}, {"manifest.json", manifest}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->entries, (BackupEntries{{"a.enc", {1}}}));  // found by name, whatever the position
}

}  // namespace
}  // namespace tavrel::agent::backup_test
