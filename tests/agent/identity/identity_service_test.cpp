/*
 * Runs the identity service and the signing key cache against a real key store and database in a
 * temporary directory. Creating an identity stores one row with the public key, the IDs derived
 * from it and the seed sealed under the master key; later calls read that row and open the seed
 * again. The failure tests therefore go past the service: they overwrite the sealed column or
 * replace the master key, then check the error text of the next call. Creation has to come first,
 * since the other calls report a missing identity, and run() drives each awaitable to its result.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"
#include "tests/support/pairing_agent.hpp"

namespace tavrel::agent {
namespace {

using test::run;

// The member order matters: each member is built from the ones above it, and destruction runs the
// other way, so the service and the database are gone before the directory is.
struct Fresh {
  test::TempDir dir;
  std::shared_ptr<KeyStore> keystore = test::open_keystore(dir.path());
  std::shared_ptr<Database> db = test::open_database(dir.path(), *keystore);
  std::shared_ptr<IdentityService> identity = make_identity_service(db, keystore);
};

// Forwards everything but derive_from_seed, so the interface's own derivation runs.
class KeyPairOnly final : public IdentityService {
 public:
  explicit KeyPairOnly(std::shared_ptr<IdentityService> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<Result<void>> create_identity(std::optional<std::string> name) override {
    return inner_->create_identity(std::move(name));
  }
  boost::asio::awaitable<Result<void>> set_display_name(std::string name) override {
    return inner_->set_display_name(std::move(name));
  }
  boost::asio::awaitable<Result<IdentityRow>> get_identity() override { return inner_->get_identity(); }
  boost::asio::awaitable<Result<bool>> has_identity() override { return inner_->has_identity(); }
  boost::asio::awaitable<Result<SigningKey>> load_signing_key() override { return inner_->load_signing_key(); }

 private:
  std::shared_ptr<IdentityService> inner_;
};

TEST(IdentityService, EmptyTableSaysNotCreated) {
  Fresh f;
  // A missing identity is an ordinary answer for has_identity, a value of false, while the calls
  // that need the row fail with the same not-found text.
  EXPECT_FALSE(run(f.identity->has_identity()).value());
  const std::string expected = "not found: identity not created";
  EXPECT_EQ(run(f.identity->get_identity()).error().display(), expected);
  EXPECT_EQ(run(f.identity->load_signing_key()).error().display(), expected);
  EXPECT_EQ(run(f.identity->derive_from_seed("x")).error().display(), expected);
  EXPECT_EQ(run(f.identity->set_display_name("x")).error().display(), expected);
}

TEST(IdentityService, CreateThenReopen) {
  test::TempDir dir;
  {
    auto keystore = test::open_keystore(dir.path());
    auto db = test::open_database(dir.path(), *keystore);
    // The service is a temporary that lives until the end of this statement, by which time run()
    // has finished the call. The block then releases both handles before the files are opened
    // again.
    ASSERT_TRUE(run(make_identity_service(db, keystore)->create_identity(std::string("  Alice  "))));
  }
  // A new handle on the same files: nothing is cached in the first service.
  auto keystore = test::open_keystore(dir.path());
  auto db = test::open_database(dir.path(), *keystore);
  auto identity = make_identity_service(db, keystore);
  EXPECT_TRUE(run(identity->has_identity()).value());
  auto row = run(identity->get_identity());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->display_name, "  Alice  ");  // stored unchanged at creation
  // At creation the device is the first of its own chain, so both IDs are the same, and
  // chain_pubkey below likewise equals the identity's own key.
  EXPECT_EQ(row->device_id, row->device_chain_id);
  ASSERT_EQ(row->pubkey.size(), 32u);
  // Copies the stored blob into the fixed-size key type; the size assertion above keeps the copy
  // inside the array.
  const protocol::PublicKey pubkey = [&] {
    protocol::PublicKey k{};
    std::copy(row->pubkey.begin(), row->pubkey.end(), k.begin());
    return k;
  }();
  EXPECT_EQ(row->mailbox_id, base::hex_encode(mailbox_id_from_pubkey(pubkey)));
  // The mailbox ID is 32 bytes written in lower-case hex, hence 64 characters.
  EXPECT_TRUE(std::regex_match(row->mailbox_id, std::regex("^[0-9a-f]{64}$")));
  EXPECT_EQ(row->tavrel_id, derive_tavrel_id(pubkey));
  EXPECT_TRUE(std::regex_match(row->tavrel_id, std::regex("^[0-9A-HJKMNP-TV-Z]{16}$")));
  auto stored = db->with_connection([](Connection& c) {
    return c.query_value<Blob>("SELECT chain_pubkey FROM identity WHERE id = 1");
  });
  // The first star opens the Result, the second the optional value of the column.
  EXPECT_EQ(**stored, row->pubkey);
  auto sealed = db->with_connection([](Connection& c) {
    return c.query_value<Blob>("SELECT privkey_encrypted FROM identity WHERE id = 1");
  });
  // 32 bytes of seed plus the 40 bytes that sealing adds.
  EXPECT_EQ((*sealed)->size(), 72u);

  auto key = run(identity->load_signing_key());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), pubkey);
  // The seed is not in the sealed blob in the clear.
  const auto seed = key->secret().first<32>();
  const Blob& blob = **sealed;
  EXPECT_EQ(std::search(blob.begin(), blob.end(), seed.begin(), seed.end()), blob.end());
  const std::uint8_t message[] = {1, 2, 3};
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message, sizeof message, key->secret().data());
  // Verified with the public key from the row rather than the one in the key object, which ties
  // the loaded secret to the identity others see.
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message, sizeof message, pubkey.data()), 0);

  // A key derived from the seed is the HKDF of that same seed, whether or not the key pair is built.
  const auto expected = hkdf_simple(key->secret().first<32>(), "some purpose");
  KeyPairOnly through_key_pair(identity);
  // The cast gives both list elements the same pointer type, which a braced list in a range-for
  // needs.
  for (IdentityService* service : {identity.get(), static_cast<IdentityService*>(&through_key_pair)}) {
    auto derived = run(service->derive_from_seed("some purpose"));
    ASSERT_TRUE(derived);
    EXPECT_TRUE(std::equal(derived->span().begin(), derived->span().end(), expected.span().begin()));
  }
  EXPECT_FALSE(std::ranges::equal(run(identity->derive_from_seed("other purpose"))->span(), expected.span()));
}

TEST(IdentityService, SecondCreateFailsAndKeepsTheRow) {
  Fresh f;
  ASSERT_TRUE(run(f.identity->create_identity(std::nullopt)));
  const auto before = run(f.identity->get_identity()).value();
  auto again = run(f.identity->create_identity(std::string("other")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AgentErrorKind::kDatabase);
  const auto after = run(f.identity->get_identity()).value();
  EXPECT_EQ(after.pubkey, before.pubkey);
  // The first creation had no name; still finding none shows that the failed call didn't write
  // "other" into the row.
  EXPECT_EQ(after.display_name, std::nullopt);
}

TEST(IdentityService, DamagedOrForeignKeyMaterial) {
  Fresh f;
  ASSERT_TRUE(run(f.identity->create_identity(std::nullopt)));
  // Loaded before the key is replaced further down, because the test needs it to seal seeds of its
  // own that the service can open.
  auto master = f.keystore->load_master_key();
  const auto put = [&](Blob blob) {
    ASSERT_TRUE(f.db->execute("UPDATE identity SET privkey_encrypted = ?1 WHERE id = 1", {std::move(blob)}));
  };
  // Both ways to the seed refuse damaged material alike.
  const auto both_fail_with = [&](const std::string& text) {
    EXPECT_EQ(run(f.identity->load_signing_key()).error().display(), text);
    EXPECT_EQ(run(f.identity->derive_from_seed("x")).error().display(), text);
  };
  // Too short to be a sealed value at all, so it is refused before decryption, with a text that
  // differs from the one for a failed decryption.
  put(Blob(23, 7));
  both_fail_with("identity: corrupt privkey blob");
  // Sealed correctly, so decryption succeeds and the length of the opened seed is what fails: 31
  // bytes instead of 32.
  const std::vector<std::uint8_t> short_seed(31, 9);
  put(aead_encrypt(master->span(), short_seed, label_bytes("identity-privkey"))->joined());
  both_fail_with("identity: corrupt privkey");
  // The same steps with 32 bytes work, which shows that the previous failure came from the length
  // and not from the way the test seals.
  const std::vector<std::uint8_t> seed(32, 9);
  put(aead_encrypt(master->span(), seed, label_bytes("identity-privkey"))->joined());
  ASSERT_TRUE(run(f.identity->load_signing_key()));
  ASSERT_TRUE(run(f.identity->derive_from_seed("x")));
  // A replaced master key no longer opens the seed.
  MasterKey other;
  other.data()[0] = 1;
  // The row still holds the seed sealed under the former master key, so it is intact but can't be
  // opened with the new one.
  ASSERT_TRUE(f.keystore->store_master_key(other.span()));
  both_fail_with("decryption failed");
}

// A kept signing key never outlives what is stored: every call opens the stored seed again, so a
// new seed replaces the key, and damage, removal or a master key that no longer opens the seed fails
// the call exactly as a fresh load does.
TEST(SigningKeyCache, FollowsTheStoredSeed) {
  Fresh f;
  ASSERT_TRUE(run(f.identity->create_identity(std::nullopt)));
  SigningKeyCache cache;
  const auto first = cache.get(*f.db, *f.keystore);
  ASSERT_TRUE(first);
  const Blob identity_pubkey = run(f.identity->get_identity())->pubkey;
  const auto as_blob = [](const std::array<std::uint8_t, 32>& k) { return Blob(k.begin(), k.end()); };
  EXPECT_EQ(as_blob((*first)->public_key()), identity_pubkey);
  EXPECT_EQ(cache.get(*f.db, *f.keystore).value(), *first);  // the same seed: the kept key

  auto master = f.keystore->load_master_key();
  const auto put = [&](Blob blob) {
    ASSERT_TRUE(f.db->execute("UPDATE identity SET privkey_encrypted = ?1 WHERE id = 1", {std::move(blob)}));
  };
  const std::array<std::uint8_t, 32> seed{9, 9, 9};
  // Kept in a variable because it is put back later, after the damaged blob.
  const Blob sealed_seed = aead_encrypt(master->span(), seed, label_bytes("identity-privkey"))->joined();
  put(sealed_seed);
  const auto second = cache.get(*f.db, *f.keystore);
  ASSERT_TRUE(second);
  // The expected key is built directly from the seed, without the database or the cache.
  EXPECT_EQ((*second)->public_key(), SigningKey(seed).public_key());
  EXPECT_EQ(as_blob((*first)->public_key()), identity_pubkey);  // a caller's earlier key stays whole

  const auto both_fail_with = [&](const std::string& text) {
    EXPECT_EQ(cache.get(*f.db, *f.keystore).error().display(), text);
    EXPECT_EQ(load_signing_key_now(*f.db, *f.keystore).error().display(), text);
  };
  put(Blob(23, 7));
  both_fail_with("identity: corrupt privkey blob");
  // An intact blob again, the one the cache last gave a key for. The failure that follows can then
  // come only from the replaced master key, and a key remembered for these bytes must not hide it.
  put(sealed_seed);
  MasterKey other;
  other.data()[0] = 1;
  ASSERT_TRUE(f.keystore->store_master_key(other.span()));
  both_fail_with("decryption failed");
  ASSERT_TRUE(f.db->execute("DELETE FROM identity"));
  both_fail_with("not found: identity not created");
}

TEST(IdentityService, DisplayNames) {
  Fresh f;
  ASSERT_TRUE(run(f.identity->create_identity(std::nullopt)));
  // The limit counts characters, not bytes: 128 of these take 384 bytes in UTF-8 for the CJK sign
  // and 512 for the emoji, and both are accepted.
  std::string cjk128, cjk129, emoji128;
  for (int i = 0; i < 128; ++i) cjk128 += "字", emoji128 += "😀";
  cjk129 = cjk128 + "字";
  struct Case {
    std::string input;
    bool ok;
    std::optional<std::string> stored;
  };
  // Trimming covers the ideographic space too, and a name of nothing but white space clears the
  // stored one. In the second row the literal is split before "Bob" because B is a hex digit and
  // would otherwise be read as part of the \x80 escape.
  const Case cases[] = {
      {"  Bob  ", true, "Bob"},
      {"\xE3\x80\x80" "Bob\xE3\x80\x80", true, "Bob"},  // U+3000 on both sides
      {" \t\xE3\x80\x80\n", true, std::nullopt},
      {cjk128, true, cjk128},
      {emoji128, true, emoji128},
      {cjk129, false, std::nullopt},
      {" " + cjk128 + " ", true, cjk128},  // counted after trimming
  };
  for (const Case& c : cases) {
    // Gives each case the same known name, so a refused name can be seen to leave it alone and a
    // cleared one to remove it.
    ASSERT_TRUE(run(f.identity->set_display_name("before")));
    auto set = run(f.identity->set_display_name(c.input));
    EXPECT_EQ(set.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(run(f.identity->get_identity())->display_name, c.stored) << c.input;
    } else {
      EXPECT_EQ(set.error().display(), "identity: display name too long (max 128 characters)");
      EXPECT_EQ(run(f.identity->get_identity())->display_name, "before");
    }
  }
}

}  // namespace
}  // namespace tavrel::agent
