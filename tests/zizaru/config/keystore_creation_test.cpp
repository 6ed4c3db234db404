/*
 * These tests call create_keystore and open_existing_keystore on temporary data directories,
 * switching TAVREL_MASTER_PASSPHRASE on and off to choose where the passphrase comes from. A first
 * creation leaves an auto-passphrase file, store_master_key then adds master_key.enc, and later
 * opens must recover the same master key from those two files or refuse with an error. The
 * variable belongs to the whole process, so each test sets or clears it before the first open that
 * depends on it.
 */
#include "zizaru/config/keystore_creation.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tavrel::zizaru {
namespace {

// Hashes the passphrase once with the salt as the hash key. Equal passphrase and salt give an
// equal master key, which the reopening tests need, while another passphrase gives another key, so
// a wrong one fails to decrypt.
agent::PassphraseDeriver cheap() {
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> agent::Result<agent::MasterKey> {
    agent::MasterKey out;
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The 29 bytes after 1, 2, 3 are zero.
const std::array<std::uint8_t, 32> kMaster{1, 2, 3};

TEST(CreateKeystore, FirstRunThenSecondStart) {
  ::unsetenv("TAVREL_MASTER_PASSPHRASE");
  test::TempDir root;
  const auto dir = root / "data";
  auto store = create_keystore(dir, false, cheap());
  ASSERT_TRUE(store.has_value()) << store.error();
  const std::string pass = read(dir / "auto-passphrase");
  // 44 characters with one '=' at the end fit 32 bytes in padded Base64: ten groups of three bytes
  // plus two left over make 11 groups of four characters.
  EXPECT_EQ(pass.size(), 44u);
  EXPECT_EQ(pass.back(), '=');
  struct stat st {};
  ASSERT_EQ(::stat((dir / "auto-passphrase").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Creating the store writes only the passphrase; the encrypted key file comes with the first
  // store_master_key.
  EXPECT_FALSE(std::filesystem::exists(dir / "master_key.enc"));
  ASSERT_TRUE((*store)->store_master_key(kMaster).has_value());

  // With the variable unset, this second open can get the passphrase only from the file the first
  // one wrote, so loading the same key shows that the file is enough for a restart.
  auto second = create_keystore(dir, false, cheap());
  ASSERT_TRUE(second.has_value());
  auto key = (*second)->load_master_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(std::equal(key->span().begin(), key->span().end(), kMaster.begin()));
}

TEST(CreateKeystore, FailClosedNamesTheArtifact) {
  ::unsetenv("TAVREL_MASTER_PASSPHRASE");
  // Any one of these files means the directory was used before. A freshly generated passphrase
  // could not open that older data, so creation must stop instead of starting anew.
  for (const char* artifact : {"agent.db", "master.key.dpapi", "master_key.enc"}) {
    test::TempDir dir;
    std::ofstream(dir / artifact) << "x";
    auto store = create_keystore(dir.path(), false, cheap());
    ASSERT_FALSE(store.has_value()) << artifact;
    const std::string expected =
        "passphrase resolution failed for data dir " + dir.path().string() +
        "\nfallback steps attempted:\n- TAVREL_MASTER_PASSPHRASE env var: not set\n- auto-passphrase file: not found "
        "at " + (dir / "auto-passphrase").string() + "\n- legacy artifact found: " + (dir / artifact).string() +
        "\nrecovery options:\n- set TAVREL_MASTER_PASSPHRASE to the original passphrase\n- or run `tavrel-zizaru "
        "reset --dry-run` to preview, then `tavrel-zizaru reset --data-only` (keeps existing passphrase) or "
        "`tavrel-zizaru reset --full` (new passphrase) to start fresh";
    EXPECT_EQ(store.error(), expected);
    // A passphrase file left here would be picked up by the next start, and the refusal would then
    // be lost.
    EXPECT_FALSE(std::filesystem::exists(dir / "auto-passphrase"));
  }
}

TEST(CreateKeystore, EnvironmentPassphrase) {
  test::TempDir dir;
  ::setenv("TAVREL_MASTER_PASSPHRASE", "from-env", 1);
  auto store = create_keystore(dir.path(), false, cheap());
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(read(dir / "auto-passphrase"), "from-env");
  // Leaves a master_key.enc encrypted under "from-env", against which the next passphrase is
  // tried.
  ASSERT_TRUE((*store)->store_master_key(kMaster).has_value());

  ::setenv("TAVREL_MASTER_PASSPHRASE", "wrong", 1);
  // The variable wins over the auto-passphrase file, which still holds the right value, so the
  // open fails instead of falling back to the file.
  auto refused = create_keystore(dir.path(), false, cheap());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "TAVREL_MASTER_PASSPHRASE cannot decrypt existing " + (dir / "master_key.enc").string() +
                                 "; refusing to materialize it into auto-passphrase: keystore: decryption failed "
                                 "(wrong passphrase?)");

  // Independent profiles ignore the variable and use the file.
  auto independent = create_keystore(dir.path(), true, cheap());
  ASSERT_TRUE(independent.has_value());
  // Loading works only if the refused open above left "from-env" in the file.
  EXPECT_TRUE((*independent)->load_master_key().has_value());

  ::setenv("TAVREL_MASTER_PASSPHRASE", "", 1);
  // Without the file, the empty variable is the only source left beside an existing
  // master_key.enc.
  std::filesystem::remove(dir / "auto-passphrase");
  auto empty_env = create_keystore(dir.path(), false, cheap());
  EXPECT_FALSE(empty_env.has_value()) << "an empty variable counts as missing: fail closed";
  ::unsetenv("TAVREL_MASTER_PASSPHRASE");
}

TEST(CreateKeystore, EmptyPassphraseFileRefused) {
  ::unsetenv("TAVREL_MASTER_PASSPHRASE");
  test::TempDir dir;
  // Creates the file with zero bytes. An existing empty file is an error and is not treated as a
  // missing one, which would lead to generation.
  std::ofstream(dir / "auto-passphrase") << "";
  auto store = create_keystore(dir.path(), false, cheap());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "auto-passphrase file is empty: " + (dir / "auto-passphrase").string());
}

// Every path under `root`, directories included, with a regular file's bytes.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  // The recursive iterator would throw on a missing root. The map sorts by path, so two snapshots
  // compare equal whatever order the directory is read in.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    out[entry.path().string()] = entry.is_regular_file() ? read(entry.path()) : "<dir>";
  }
  return out;
}

// The read-only opener finds an agent's key store from the same sources but never creates or
// writes anything: not the data directory, not a generated passphrase, not the environment's
// passphrase as a file. Without a key file it names the data directory.
TEST(OpenExistingKeystore, OpensWhatIsThereAndCreatesNothing) {
  struct Case {
    const char* label;
    // The name "." makes the directory and puts nothing in it.
    std::vector<std::string> files;  // made in the data directory before the open
    const char* env;                 // TAVREL_MASTER_PASSPHRASE, or nullptr
    bool independent;
    const char* error_start;  // nullptr: opens and loads the master key
  };
  const Case cases[] = {
      {"no data directory", {}, nullptr, false, "no agent in data directory "},
      {"an empty data directory", {"."}, nullptr, false, "no agent in data directory "},
      {"a database without a key file", {"agent.db"}, "from-env", false, "no agent in data directory "},
      {"a key file and its passphrase file", {"master_key.enc", "auto-passphrase"}, nullptr, false, nullptr},
      {"a key file and the environment", {"master_key.enc"}, "from-env", false, nullptr},
      {"a key file, the environment ignored", {"master_key.enc"}, "from-env", true,
       "passphrase resolution failed for data dir "},
  };
  // A failed ASSERT returns from the test at once; the destructor still clears the variable for
  // the tests that follow.
  struct EnvReset {
    ~EnvReset() { ::unsetenv("TAVREL_MASTER_PASSPHRASE"); }
  } reset_after;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root;
    const auto dir = root / "data";
    for (const auto& name : c.files) {
      std::filesystem::create_directories(dir);
      if (name == "master_key.enc") {
        ::setenv("TAVREL_MASTER_PASSPHRASE", "from-env", 1);
        // A real key file is needed, so a writer makes one in a sibling directory. Only
        // master_key.enc is copied over, because the writer's own auto-passphrase would spoil the
        // cases that must do without one.
        auto writer = create_keystore(root / "writer", false, cheap());
        ASSERT_TRUE(writer.has_value()) << writer.error();
        ASSERT_TRUE((*writer)->store_master_key(kMaster).has_value());
        std::filesystem::copy_file(root / "writer" / "master_key.enc", dir / name);
        std::filesystem::remove_all(root / "writer");
      } else if (name == "auto-passphrase") {
        std::ofstream(dir / name) << "from-env";
      } else if (name != ".") {
        std::ofstream(dir / name) << "x";
      }
    }
    // Set only after the files are made, since making the key file changes the variable.
    if (c.env != nullptr) {
      ::setenv("TAVREL_MASTER_PASSPHRASE", c.env, 1);
    } else {
      ::unsetenv("TAVREL_MASTER_PASSPHRASE");
    }
    // The snapshot starts at the parent of the data directory, so creating that directory would
    // show up as a difference too.
    const auto before = tree_of(root.path());
    auto store = open_existing_keystore(dir, c.independent, cheap());
    if (c.error_start == nullptr) {
      ASSERT_TRUE(store.has_value()) << store.error();
      auto key = (*store)->load_master_key();
      ASSERT_TRUE(key.has_value()) << key.error().display();
      EXPECT_TRUE(std::equal(key->span().begin(), key->span().end(), kMaster.begin()));
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_TRUE(store.error().starts_with(c.error_start + dir.string())) << store.error();
    }
    EXPECT_EQ(tree_of(root.path()), before);
  }
}

}  // namespace
}  // namespace tavrel::zizaru
