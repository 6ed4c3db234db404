/*
 * Checks the passphrase-protected master key file: its layout, its permissions, how it fails on
 * damage, and the in-memory cache in front of it. A key is derived from the passphrase and a salt
 * stored in the file, and that key seals the master key. The cases therefore work by reading,
 * altering or replacing the file between calls, often through a second store object that starts
 * with no cache. One case checks the real derivation against a known answer, while the others
 * inject a fast deterministic one.
 */
#include "agent/storage/keystore.hpp"

#include <gtest/gtest.h>

#include "base/hex.hpp"
#include <sys/stat.h>

#include <argon2.h>
#include <sodium.h>

#include <atomic>
#include <fstream>

#include "crypto/aead.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

// Only a view: the text must outlive the span, which string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::vector<std::uint8_t> read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened reads as empty, so a wrong path appears as a size mismatch in the
  // caller.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// One Argon2id run at production cost per binary; the other cases use a cheap stand-in.
PassphraseDeriver cheap_deriver(std::atomic<int>* count = nullptr) {
  return [count](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> Result<MasterKey> {
    if (count != nullptr) ++*count;
    MasterKey out;
    // The salt goes in as the hash key, so the result depends on both inputs, and equal inputs
    // give the same key in any store object. The wrong-passphrase and salt-flip cases rely on
    // this.
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

// The remaining 23 bytes are zero.
const std::array<std::uint8_t, 32> kMaster{9, 8, 7, 6, 5, 4, 3, 2, 1};

bool same(const MasterKey& k, std::span<const std::uint8_t, 32> expected) {
  return std::equal(k.span().begin(), k.span().end(), expected.begin());
}

TEST(KeyStore, Argon2idKnownAnswer) {
  // Computed once with Debian's argon2 program, independently of our parameter passing:
  //   echo -n "password" | argon2 somesaltsomesaltsomesaltsomesalt -id -t 3 -m 18 -p 4 -l 32 -r
  const std::string salt = "somesaltsomesaltsomesaltsomesalt";
  // With -m 18 the memory cost is 2^18 KiB, so this case alone needs 256 MiB.
  auto key = derive_passphrase_key(bytes("password"), std::span<const std::uint8_t, 32>(bytes(salt).data(), 32));
  ASSERT_TRUE(key.has_value());
  const auto expected =
      base::hex_decode_array<32>("bb76a28c927d09000604e31f5a38bfb65e23db8dd375b407b29b379b4ac97a0d").value();
  EXPECT_TRUE(same(*key, expected));
}

TEST(KeyStore, StoreLoadFormatAndPresence) {
  test::TempDir dir;
  // The "data" directory does not exist yet, so the first store has to create it.
  const auto file = dir / "data/master_key.enc";
  PassphraseKeyStore store(file, bytes("pass"), cheap_deriver());
  EXPECT_FALSE(store.has_master_key().value());
  ASSERT_TRUE(store.store_master_key(kMaster).has_value());
  EXPECT_TRUE(store.has_master_key().value());
  // 32 bytes of salt, 24 of nonce, 32 of ciphertext and 16 of tag make 104.
  EXPECT_EQ(read(file).size(), 104u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new object has nothing cached, so this load has to derive the key and decrypt the file.
  PassphraseKeyStore fresh(file, bytes("pass"), cheap_deriver());
  EXPECT_TRUE(same(fresh.load_master_key().value(), kMaster));

  const auto first = read(file);
  // The mode is loosened on purpose: storing over an existing file must bring it back to 0600, not
  // inherit 0644.
  ASSERT_TRUE(::chmod(file.c_str(), 0644) == 0);
  ASSERT_TRUE(store.store_master_key(kMaster).has_value());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto second = read(file);
  // Salt, nonce, and ciphertext with tag must each differ between two stores of the same key under
  // the same passphrase, which shows that salt and nonce are drawn afresh each time.
  for (auto [from, to] : {std::pair{0, 32}, std::pair{32, 56}, std::pair{56, 104}}) {
    EXPECT_FALSE(std::equal(first.begin() + from, first.begin() + to, second.begin() + from)) << from;
  }

  ASSERT_TRUE(store.delete_master_key().has_value());
  EXPECT_FALSE(store.has_master_key().value());
  // Deleting a key that is already gone counts as success.
  EXPECT_TRUE(store.delete_master_key().has_value());
}

TEST(KeyStore, WrongPassphrase) {
  test::TempDir dir;
  const auto file = dir / "master_key.enc";
  ASSERT_TRUE(PassphraseKeyStore(file, bytes("right"), cheap_deriver()).store_master_key(kMaster).has_value());
  auto loaded = PassphraseKeyStore(file, bytes("wrong"), cheap_deriver()).load_master_key();
  ASSERT_FALSE(loaded.has_value());
  // A wrong passphrase is noticed only because the tag does not verify, so the message is the same
  // one that a damaged file gives.
  EXPECT_EQ(loaded.error().display(), "keystore: decryption failed (wrong passphrase?)");
}

TEST(KeyStore, OneBitFlipInEachFieldRefused) {
  test::TempDir dir;
  const auto file = dir / "master_key.enc";
  // The first and last byte of each field: 0 to 31, 32 to 55, 56 to 87 and 88 to 103. A flipped
  // salt bit fails too, since it leads to a different derived key.
  for (std::size_t at : {0u, 31u, 32u, 55u, 56u, 87u, 88u, 103u}) {  // salt, nonce, ciphertext, tag
    ASSERT_TRUE(PassphraseKeyStore(file, bytes("p"), cheap_deriver()).store_master_key(kMaster).has_value());
    auto b = read(file);
    b[at] ^= 0x01;
    write(file, b);
    // Loaded through a new object, so that a key cached by the store call cannot hide the damage.
    auto loaded = PassphraseKeyStore(file, bytes("p"), cheap_deriver()).load_master_key();
    ASSERT_FALSE(loaded.has_value()) << at;
    EXPECT_EQ(loaded.error().display(), "keystore: decryption failed (wrong passphrase?)") << at;
  }
}

TEST(KeyStore, ShortAndEmptyFiles) {
  test::TempDir dir;
  const auto file = dir / "master_key.enc";
  // One byte below the minimum of 72, which is salt 32, nonce 24 and tag 16 with no ciphertext
  // between them.
  write(file, std::vector<std::uint8_t>(71, 1));
  EXPECT_EQ(PassphraseKeyStore(file, bytes("p"), cheap_deriver()).load_master_key().error().display(),
            "keystore: corrupt key file");

  // 72 bytes whose tag verifies over an empty plaintext.
  std::vector<std::uint8_t> b(32, 7);
  auto file_key = cheap_deriver()(bytes("p"), std::span<const std::uint8_t, 32>(b.data(), 32)).value();
  // Sealing nothing leaves just the 16-byte tag, so decryption succeeds and the later check on the
  // length of the master key has to refuse it.
  auto sealed = crypto::aead_seal(file_key.span(), {}, {}).value();
  b.insert(b.end(), sealed.nonce.begin(), sealed.nonce.end());
  b.insert(b.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  ASSERT_EQ(b.size(), 72u);
  write(file, b);
  EXPECT_EQ(PassphraseKeyStore(file, bytes("p"), cheap_deriver()).load_master_key().error().display(),
            "keystore: corrupt master key");

  auto missing = PassphraseKeyStore(dir / "none", bytes("p"), cheap_deriver()).load_master_key();
  EXPECT_EQ(missing.error().display(), "keystore: read: No such file or directory");
}

TEST(KeyStore, CacheServesUntilTheFileChanges) {
  test::TempDir dir;
  const auto file = dir / "master_key.enc";
  std::atomic<int> derivations{0};
  PassphraseKeyStore store(file, bytes("p"), cheap_deriver(&derivations));
  ASSERT_TRUE(store.store_master_key(kMaster).has_value());
  // Storing costs one derivation and fills the cache; the three loads that follow add none.
  EXPECT_EQ(derivations, 1);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(same(store.load_master_key().value(), kMaster));
  EXPECT_EQ(derivations, 1) << "loads after a store are served from the cache";

  // Another process replaces the file with a different key.
  std::array<std::uint8_t, 32> other{};
  other.fill(0x55);
  // This store's deriver has no counter, so the second derivation counted below can only be the
  // first store reloading the changed file.
  ASSERT_TRUE(PassphraseKeyStore(file, bytes("p"), cheap_deriver()).store_master_key(other).has_value());
  EXPECT_TRUE(same(store.load_master_key().value(), other));
  EXPECT_EQ(derivations, 2);

  ASSERT_TRUE(store.delete_master_key().has_value());
  EXPECT_FALSE(store.load_master_key().has_value()) << "a deleted key is never served from memory";
}

TEST(KeyStore, StoreIfAbsentKeepsTheWinner) {
  test::TempDir dir;
  const auto file = dir / "master_key.enc";
  PassphraseKeyStore first(file, bytes("p"), cheap_deriver());
  PassphraseKeyStore second(file, bytes("p"), cheap_deriver());
  EXPECT_TRUE(first.store_master_key_if_absent(kMaster).value());
  std::array<std::uint8_t, 32> loser{};
  loser.fill(0xAA);
  // False reports that a key was already there; it is not an error.
  EXPECT_FALSE(second.store_master_key_if_absent(loser).value());
  // The second store was handed a key it did not write, so it must load the file's key and not
  // keep the losing one in its cache.
  EXPECT_TRUE(same(second.load_master_key().value(), kMaster)) << "the loser must not serve its own key";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "master_key.enc") << "no temporary file is left behind";
  }
}

}  // namespace
}  // namespace tavrel::agent
