// Restoring from hostile files: special files, a file of 4 GiB, and archives whose entries would
// unpack far beyond their size. Each restore runs in a child process under a time limit, so a
// restore that blocks on a FIFO or reads without end fails the case instead of hanging it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
#include "tests/agent/backup/backup_fixture.hpp"

namespace tavrel::agent::backup_test {
namespace {

// Runs restores of files that could block, overflow or unpack far too much, and checks that each
// is refused with an exact message and leaves the target agent as it was. Every row of the table
// makes its file and tells the expected refusal; the parent seeds an agent, notes its rows and key
// file, and starts its own binary again with the directory and the archive in the environment. The
// child prints the outcome, which the parent looks for before comparing the agent's state. The
// helpers build ZIP entries whose headers may state other sizes than the data has.
constexpr const char* kFilesChildDir = "TAVREL_BACKUP_FILES_DIR";
constexpr const char* kFilesChildArchive = "TAVREL_BACKUP_FILES_ARCHIVE";

// Child mode: restores the archive into the agent of the directory and prints the outcome.
TEST(BackupRestoreChild, RestoreFile) {
  // Skips in an ordinary run, where no parent has set the variable.
  const char* dir = std::getenv(kFilesChildDir);
  if (dir == nullptr) GTEST_SKIP() << "child mode only";
  BackupAgent agent(true, dir);
  auto summary = agent.service().restore_backup(std::getenv(kFilesChildArchive), kPassword);
  // The line end matters: the parent looks for the refusal followed by it, so a longer message
  // with the same beginning does not match.
  std::cout << (summary ? std::string("RESTORED") : "REFUSED " + summary.error().display()) << std::endl;
}

std::vector<std::uint8_t> files_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// A ZIP of a readable manifest, `sealed` and a checksum entry; the refusals come before either is
// looked at.
std::vector<std::uint8_t> files_zip(CraftedEntry manifest, std::vector<CraftedEntry> sealed) {
  sealed.insert(sealed.begin(), std::move(manifest));
  const auto checksum = files_bytes(std::string(64, '0'));
  // Method 0 means stored, so the declared 64 bytes are simply the length of the data.
  sealed.push_back({"checksum.sha256", checksum, 0, 64, crc_of(checksum)});
  return crafted_zip(sealed);
}

// Stored with its true size and CRC, so a case fails at the entry it is about and not at the
// manifest.
CraftedEntry files_plain_manifest() {
  const auto text = files_bytes(write_backup_manifest({"1", 17, "0.1.22", 0, std::string(64, 'a')}));
  return {"manifest.json", text, 0, static_cast<std::uint32_t>(text.size()), crc_of(text)};
}

// Deflate data of `plain` whose headers declare `surplus` bytes more unpacked than packed.
CraftedEntry files_deflated(const std::string& name, const std::vector<std::uint8_t>& plain, std::int64_t surplus) {
  auto packed = raw_deflate(plain);
  // Worked out in 64 bits before it is narrowed to the 32-bit size field, and before packed is
  // moved away. With a surplus of 0 the header claims just the packed size, which data that shrank
  // in packing must exceed when inflated.
  const auto declared = static_cast<std::uint32_t>(static_cast<std::int64_t>(packed.size()) + surplus);
  return {name, std::move(packed), 8, declared, crc_of(plain)};
}

// Making the file is left to a function, so it happens in a folder that exists just for its round
// of the loop.
struct FilesCase {
  const char* what;
  // Makes the file in the folder given and answers its path and the expected refusal.
  std::function<std::pair<fs::path, std::string>(const fs::path&)> make;
};

// The refusal comes from a callback because one message quotes the archive's size, known only once
// the ZIP is built. It is called before this returns, so a caller's lambda may refer to its own
// locals.
std::pair<fs::path, std::string> files_archive(const fs::path& folder, const std::vector<std::uint8_t>& bytes,
                                               const std::function<std::string(std::size_t)>& expected) {
  const fs::path path = folder / "crafted.tavrel-backup";
  write_file(path, bytes);
  return {path, expected(bytes.size())};
}

TEST(BackupRestore, HostileFilesRefusedBeforeAnyWrite) {
  // One MiB of zeros deflates to a tiny fraction of its size, while the 200 letters below give
  // small entries for the cases that turn on the header alone.
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  const std::vector<std::uint8_t> text(200, 'x');
  const std::string not_regular = "backup: open archive: not a regular file";
  const std::vector<FilesCase> cases = {
      {"a character device", [&](const fs::path&) { return std::pair{fs::path("/dev/null"), not_regular}; }},
      {"a FIFO without a writer",
       [&](const fs::path& folder) {
         // A plain open of a FIFO for reading blocks until a writer comes, and none does here, so
         // a restore that did this would run into the time limit.
         EXPECT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
         return std::pair{folder / "fifo", not_regular};
       }},
      {"a directory",
       [&](const fs::path& folder) {
         fs::create_directory(folder / "folder");
         return std::pair{folder / "folder", not_regular};
       }},
      {"a sparse file of 4 GiB",
       [&](const fs::path& folder) {
         const fs::path path = folder / "huge.tavrel-backup";
         base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         EXPECT_TRUE(fd);
         // 1 << 32 is 4294967296, one more than the largest 32-bit size. The shift is done in
         // off_t, as an int could not hold the result, and growing the file this way writes no
         // data.
         EXPECT_EQ(::ftruncate(fd.get(), off_t{1} << 32), 0);
         return std::pair{path, std::string("backup: read zip: archive of 4294967296 bytes; a backup archive is "
                                            "smaller than 4 GiB")};
       }},
      {"an entry declaring 64 KiB and one byte more than it packs",
       [&](const fs::path& folder) {
         // The data inflates to just 200 bytes, so the refusal has to come from the declared size
         // and not from what is unpacked.
         const auto entry = files_deflated("contacts.enc", text, 65'537);
         const auto expected = fmt::format("backup: read zip: entry contacts.enc declares {} bytes unpacked from {} "
                                           "packed",
                                           entry.unpacked, entry.data.size());
         return files_archive(folder, files_zip(files_plain_manifest(), {entry}),
                              [&](std::size_t) { return expected; });
       }},
      {"entries declaring in all more than the archive holds",
       [&](const fs::path& folder) {
         // Each surplus of 40,000 stays below the 65,537 refused above, so neither entry fails
         // alone; together they claim 80,000 bytes more than they pack, and the sum is what is
         // refused.
         return files_archive(
             folder,
             files_zip(files_plain_manifest(),
                       {files_deflated("contacts.enc", text, 40'000), files_deflated("messages.enc", text, 40'000)}),
             [](std::size_t size) {
               return fmt::format(
                   "backup: read zip: entries declare more unpacked bytes than an archive of {} bytes holds", size);
             });
       }},
      {"a sealed entry inflating past its declaration",
       [&](const fs::path& folder) {
         // The header claims no more than is packed, so the checks on declared sizes pass and the
         // fault shows only while the 1 MiB is being inflated.
         const auto entry = files_deflated("contacts.enc", zeros, 0);
         const auto expected =
             fmt::format("backup: read contacts.enc: entry inflates past its declared {} bytes", entry.unpacked);
         return files_archive(folder, files_zip(files_plain_manifest(), {entry}),
                              [&](std::size_t) { return expected; });
       }},
      {"the manifest inflating past its declaration",
       [&](const fs::path& folder) {
         // Trailing spaces leave the JSON valid, so the manifest is refused for its size and not
         // for its content.
         auto padded = files_plain_manifest().data;
         padded.insert(padded.end(), zeros.size(), ' ');
         const auto manifest = files_deflated("manifest.json", padded, 0);
         const auto expected =
             fmt::format("backup: read manifest: entry inflates past its declared {} bytes", manifest.unpacked);
         return files_archive(folder, files_zip(manifest, {}), [&](std::size_t) { return expected; });
       }},
  };
  for (const FilesCase& tc : cases) {
    test::TempDir folder;
    test::TempDir agent_dir;
    // Stays open while the child works on the same directory, so the dumps before and after come
    // through the same agent.
    BackupAgent target(true, agent_dir.path());
    target.seed_identity();
    // Without rows of its own, an agent left untouched could not be told from one that was
    // emptied.
    target.seed_contact("own", 0x77, true);
    std::map<std::string, std::string> before;
    for (const char* table : {"identity", "contacts", "pairing_keys", "messages", "tasks"}) {
      before[table] = target.dump(table);
    }
    const std::string key_file = file_text(agent_dir / "master_key.enc");
    const auto [path, expected] = tc.make(folder.path());

    testing::ChildOptions options;
    options.limit = std::chrono::seconds(30);
    options.extra_env = {std::string(kFilesChildDir) + "=" + agent_dir.path().string(),
                         std::string(kFilesChildArchive) + "=" + path.string()};
    const auto child = testing::run_child({"/proc/self/exe", "--gtest_filter=BackupRestoreChild.RestoreFile"}, options);
    // A refusal is an ordinary end with status 0; another status means that the child did not
    // finish normally.
    EXPECT_EQ(child.status, 0) << tc.what << ": " << child.err;
    EXPECT_NE(child.out.find("REFUSED " + expected + "\n"), std::string::npos) << tc.what << ": " << child.out;
    for (const auto& [table, rows] : before) EXPECT_EQ(target.dump(table), rows) << tc.what << ": " << table;
    EXPECT_EQ(file_text(agent_dir / "master_key.enc"), key_file) << tc.what;
    // No pending file means that no new key is left for the next start to pick up.
    EXPECT_FALSE(fs::exists(agent_dir / "master_key.enc.pending")) << tc.what;
  }
}

}  // namespace
}  // namespace tavrel::agent::backup_test
