// keygen, sign and verify on real files: the RFC 8032 vectors, the key-file forms, every refusal
// text, standard (not strict) verification, and the order in which the private key file is made.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/keygen.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;

// Drives key generation, signing and verification on real files in a temporary directory. The
// fixture owns a seams object whose error stream is a string stream, and tests can swap its
// descriptor calls to watch or fail a step. A typical test writes key, message and signature
// files, calls a run function, then compares the files, the returned error and the collected text.
// Libsodium serves as a second opinion on the derived public key and on strict verification. The
// last two tests call the point check and the path helper directly.
std::string keytool_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call opens it. An existing file is replaced, which lets loops reuse one name.
void keytool_write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The decoded result is dereferenced without a check, so callers must pass valid hex.
std::string keytool_unhex(std::string_view hex) {
  const auto bytes = base::hex_decode(hex);
  return {bytes->begin(), bytes->end()};
}

std::string keytool_hex_of(const std::string& bytes) {
  return base::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// These are 12 bytes in 24 hex digits. In front of a 32-byte key they make the 44-byte form of a
// public key, which is 88 digits in a file.
const std::string kSpkiPrefixHex = "302a300506032b6570032100";

// Each test gets its own instance, so a replaced seam or leftover file cannot reach another test.
// The stream is declared before the seams that point to it and so is destroyed after them.
class KeyTools : public ::testing::Test {
 protected:
  KeyTools() { seams_.err = &err_; }

  fs::path at(const std::string& name) const { return dir_.path() / name; }

  // The stream's text since the last call.
  std::string take_err() {
    std::string text = err_.str();
    // Tests compare the whole text, so lines left from an earlier call would break the next
    // comparison.
    err_.str("");
    return text;
  }

  // The result has two layers: an error means the inputs could not be used, while the bool inside
  // tells whether the signature matches. Tests therefore assert the outer value first and then
  // look at the inner one.
  base::Expected<bool, std::string> verify(const fs::path& file, const fs::path& sig, const fs::path& pub) {
    return run_verify(VerifyOptions{file, sig, pub}, seams_);
  }

  test::TempDir dir_;
  std::ostringstream err_;
  KeyToolSeams seams_;
};

// Each field is hex text, so seeds and public keys can be written to key files as they stand,
// while messages and signatures are decoded first.
struct Rfc8032Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// The messages are 0, 1 and 2 bytes long, so the empty message is covered as well.
constexpr Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST_F(KeyTools, SignsAndVerifiesTheRfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    // The public key in the name gives each vector its own message and signature file, so a
    // signature left by the previous pass cannot be mistaken for this one.
    const fs::path file = at(std::string("msg-") + v.public_key);
    keytool_write(file, keytool_unhex(v.message));
    keytool_write(at("seed"), v.seed);
    keytool_write(at("raw.pub"), v.public_key);
    keytool_write(at("der.pub"), kSpkiPrefixHex + v.public_key);

    ASSERT_TRUE(run_sign(SignOptions{file, at("seed")}, seams_)) << v.public_key;
    EXPECT_EQ(take_err(), "signature: " + file.string() + ".sig\n");
    // Ed25519 signing is deterministic, so the output can be compared with the vector byte for
    // byte.
    EXPECT_EQ(keytool_hex_of(keytool_read(signature_path(file))), v.signature);
    // The bare key and the prefixed form must lead to the same verdict.
    for (const char* pub : {"raw.pub", "der.pub"}) {
      const auto valid = verify(file, signature_path(file), at(pub));
      ASSERT_TRUE(valid) << valid.error();
      EXPECT_TRUE(*valid) << pub;
      EXPECT_EQ(take_err(), "verification: OK\n");
    }
  }
}

TEST_F(KeyTools, KeygenWritesAPairThatSignsAndVerifies) {
  // Neither "keys" nor "nested" exists yet, so key generation has to make both levels.
  const fs::path out = at("keys/nested");
  ASSERT_TRUE(run_keygen(KeygenOptions{out}, seams_));
  const fs::path seed = out / "signing-key.seed";
  const fs::path pub = out / "signing-key.pub";
  EXPECT_EQ(take_err(), "keypair generated:\n  private: " + seed.string() + "\n  public:  " + pub.string() + "\n");

  const std::string seed_hex = keytool_read(seed);
  const std::string pub_hex = keytool_read(pub);
  ASSERT_EQ(seed_hex.size(), 64u);
  // 24 prefix digits plus 64 key digits; the exact size also rules out a trailing newline.
  ASSERT_EQ(pub_hex.size(), 88u);
  EXPECT_EQ(pub_hex.substr(0, 24), kSpkiPrefixHex);
  EXPECT_EQ(seed_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(pub_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The public half is the seed's own public key.
  std::uint8_t pk[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t sk[crypto_sign_SECRETKEYBYTES];
  // The decoded seed is a temporary that lives until the end of this full expression, so its
  // pointer is good for this call only.
  crypto_sign_seed_keypair(pk, sk, base::hex_decode(seed_hex)->data());
  EXPECT_EQ(pub_hex.substr(24), base::hex_encode(pk));
  struct stat st {};
  ASSERT_EQ(::stat(seed.c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits, so the mode must be exactly 0600 and not
  // just deny others access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Both passes use the same file names, so the empty file and its signature are what remain for
  // the check at the end of the test.
  for (const std::string& content : {std::string("hi\n"), std::string()}) {
    keytool_write(at("f"), content);
    ASSERT_TRUE(run_sign(SignOptions{at("f"), seed}, seams_));
    // The signature file holds 64 raw bytes, not 128 hex digits.
    EXPECT_EQ(keytool_read(at("f.sig")).size(), 64u);
    EXPECT_TRUE(verify(at("f"), at("f.sig"), pub).value()) << "content size " << content.size();
  }

  // A second run replaces both files and tightens a private key file that had other bits.
  ASSERT_EQ(::chmod(seed.c_str(), 0644), 0);
  ASSERT_TRUE(run_keygen(KeygenOptions{out}, seams_));
  // The seed is drawn anew, so an equal one would mean that the old file was kept.
  EXPECT_NE(keytool_read(seed), seed_hex);
  EXPECT_NE(keytool_read(pub), pub_hex);
  ASSERT_EQ(::stat(seed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The signature is still the one made with the old seed. Under the new public key it must give
  // false, not an error, and value() would throw on an error.
  EXPECT_FALSE(verify(at("f"), at("f.sig"), pub).value());
}

TEST_F(KeyTools, TheSeedFileIsPrivateBeforeItsFirstByte) {
  std::vector<std::string> steps;
  seams_.seed_fchmod = [&](int fd, mode_t mode) {
    // The size is taken at the moment of the call. Had the old 64-byte key still been in the file,
    // the log would read "at size 64".
    struct stat st {};
    ::fstat(fd, &st);
    steps.push_back(fmt::format("fchmod {:o} at size {}", mode, st.st_size));
    return ::fchmod(fd, mode);
  };
  // The real write still happens, so the run succeeds; a log with one entry of 64 also shows that
  // the key goes out in a single call.
  seams_.seed_write = [&](int fd, const void* data, size_t size) {
    steps.push_back("write " + std::to_string(size));
    return ::write(fd, data, size);
  };
  keytool_write(at("signing-key.seed"), std::string(64, 'a'));  // an old key: truncated before fchmod
  ASSERT_TRUE(run_keygen(KeygenOptions{dir_.path()}, seams_));
  EXPECT_EQ(steps, (std::vector<std::string>{"fchmod 600 at size 0", "write 64"}));

  // When the mode cannot be set, no key byte is written and the public file is not made.
  fs::remove(at("signing-key.pub"));
  // The stub sets errno because the expected text is built from it: EPERM is 1, hence "(os error
  // 1)".
  seams_.seed_fchmod = [](int, mode_t) {
    errno = EPERM;
    return -1;
  };
  const auto failed = run_keygen(KeygenOptions{dir_.path()}, seams_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Operation not permitted (os error 1)");
  // The seed from the successful run above is gone too, since the file is emptied before its mode
  // is set.
  EXPECT_EQ(keytool_read(at("signing-key.seed")), "");
  EXPECT_FALSE(fs::exists(at("signing-key.pub")));
}

TEST_F(KeyTools, KeygenRefusesALinkAtTheSeedNameAndAFileAsItsDirectory) {
  keytool_write(at("victim"), "untouched");
  fs::create_directory(at("out"));
  fs::create_symlink(at("victim"), at("out/signing-key.seed"));
  const auto linked = run_keygen(KeygenOptions{at("out")}, seams_);
  ASSERT_FALSE(linked);
  // This is ELOOP as Linux numbers it; other systems use another number, so the text ties the test
  // to Linux.
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links (os error 40)");
  // The file behind the link was neither truncated nor written.
  EXPECT_EQ(keytool_read(at("victim")), "untouched");

  keytool_write(at("plain"), "x");
  // The two cases fail differently: an output path that is itself a file gives EEXIST, and one
  // below a file gives ENOTDIR.
  const std::pair<fs::path, std::string> cases[] = {
      {at("plain"), "File exists (os error 17)"},
      {at("plain/sub"), "Not a directory (os error 20)"},
  };
  for (const auto& [output, text] : cases) {
    const auto failed = run_keygen(KeygenOptions{output}, seams_);
    ASSERT_FALSE(failed) << output;
    EXPECT_EQ(failed.error(), text) << output;
  }
  // All three failures reach the caller as returned errors, and none prints the "keypair
  // generated" report.
  EXPECT_EQ(take_err(), "");
}

TEST_F(KeyTools, SignReadsKeyFilesAsTrimmedHexOfEitherCase) {
  const std::string seed = kRfc8032[1].seed;
  std::string upper = seed;
  // std::toupper is undefined for negative values other than EOF, so the character is made
  // unsigned first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  keytool_write(at("m"), keytool_unhex(kRfc8032[1].message));
  // The last key is wrapped in a no-break space and a line separator, so trimming has to know
  // Unicode white space and not just the ASCII kind.
  for (const std::string& key : {seed + "\n", " \t" + seed + "\r\n", upper, "\u00a0" + seed + "\u2028"}) {
    keytool_write(at("k"), key);
    ASSERT_TRUE(run_sign(SignOptions{at("m"), at("k")}, seams_)) << key;
    EXPECT_EQ(keytool_hex_of(keytool_read(at("m.sig"))), kRfc8032[1].signature);
  }
}

TEST_F(KeyTools, SignRefusesEveryBadKeyFile) {
  keytool_write(at("m"), "message");
  // Makes a genuine public key file, which the first case offers as a signing key: it decodes to
  // 44 bytes and fails on size.
  ASSERT_TRUE(run_keygen(KeygenOptions{dir_.path()}, seams_));
  // The rows also fix the order of checks. The last key has 65 bytes, an odd number, yet the UTF-8
  // error wins, so encoding is checked before hex. In the row before it the leading space is
  // trimmed, and "é" takes two bytes, C3 A9, which brings the text to 64. Position 2 thus counts
  // from the trimmed start, and the byte C3 is shown as the character with that code.
  const std::pair<std::string, std::string> cases[] = {
      {keytool_read(at("signing-key.pub")), "signing key must be 32 bytes"},
      {"", "signing key must be 32 bytes"},
      {std::string(kRfc8032[0].seed) + "00", "signing key must be 32 bytes"},
      {std::string(kRfc8032[0].seed).substr(1), "Odd number of digits"},
      {"abcg" + std::string(60, '0'), "Invalid character 'g' at position 3"},
      {" 00\u00e9" + std::string(60, '0'), "Invalid character '\u00c3' at position 2"},
      {std::string(kRfc8032[0].seed) + "\xff", "stream did not contain valid UTF-8"},
  };
  for (const auto& [key, text] : cases) {
    keytool_write(at("k"), key);
    const auto failed = run_sign(SignOptions{at("m"), at("k")}, seams_);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error(), text);
  }
  // Removing a file that does not exist is no error, so this only makes sure that the absence
  // check below speaks about the two runs that follow.
  fs::remove(at("m.sig"));
  const auto missing_key = run_sign(SignOptions{at("m"), at("none")}, seams_);
  EXPECT_EQ(missing_key.error(), "No such file or directory (os error 2)");
  keytool_write(at("k"), kRfc8032[0].seed);
  const auto missing_file = run_sign(SignOptions{at("none"), at("k")}, seams_);
  EXPECT_EQ(missing_file.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(at("m.sig")));
  EXPECT_FALSE(fs::exists(at("none.sig")));
}

TEST_F(KeyTools, VerifyRefusesBadKeysAndSignaturesBeforeVerifying) {
  const auto& v = kRfc8032[2];
  keytool_write(at("m"), keytool_unhex(v.message));
  keytool_write(at("m.sig"), keytool_unhex(v.signature));
  // Sizes are counted after decoding: the first key gives 33 bytes and the bare prefix 12. With 65
  // digits the decoding itself fails, so no size is reported.
  const std::pair<std::string, std::string> key_cases[] = {
      {std::string(v.public_key) + "00", "public key must be 32 or 44 bytes"},
      {kSpkiPrefixHex, "public key must be 32 or 44 bytes"},
      {"0" + std::string(v.public_key), "Odd number of digits"},
      // y = 2 gives (y² - 1) / (d·y² + 1) without a square root mod p.
      {"02" + std::string(62, '0'), "signature error: Cannot decompress Edwards point"},
      {kSpkiPrefixHex + "02" + std::string(62, '0'), "signature error: Cannot decompress Edwards point"},
  };
  for (const auto& [key, text] : key_cases) {
    keytool_write(at("k.pub"), key);
    // The message and signature are a valid pair, so the key file is the only thing that can cause
    // the error.
    const auto failed = verify(at("m"), at("m.sig"), at("k.pub"));
    ASSERT_FALSE(failed) << key;
    EXPECT_EQ(failed.error(), text) << key;
  }

  // Any 12-byte prefix is taken: only the last 32 bytes are the key.
  keytool_write(at("k.pub"), std::string(24, 'f') + v.public_key);
  EXPECT_TRUE(verify(at("m"), at("m.sig"), at("k.pub")).value());
  EXPECT_EQ(take_err(), "verification: OK\n");

  keytool_write(at("m.sig"), keytool_unhex(v.signature) + "x");
  const auto long_sig = verify(at("m"), at("m.sig"), at("k.pub"));
  ASSERT_FALSE(long_sig);
  EXPECT_EQ(long_sig.error(), "signature must be 64 bytes");
  // When verification cannot be carried out, neither the OK nor the FAILED line may appear.
  EXPECT_EQ(take_err(), "");
  EXPECT_EQ(verify(at("m"), at("none.sig"), at("k.pub")).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(verify(at("none"), at("m.sig"), at("k.pub")).error(), "No such file or directory (os error 2)");
}

TEST_F(KeyTools, VerifyFailsAChangedSignatureOrMessage) {
  const auto& v = kRfc8032[2];
  const std::string message = keytool_unhex(v.message);
  const std::string signature = keytool_unhex(v.signature);
  keytool_write(at("k.pub"), v.public_key);
  // Each row departs from a valid vector in one place. Byte 63 is the top byte of the
  // little-endian S: 0x0a becomes 0x0b, still below the 0x10 that tops L, so that row fails on the
  // equation and not on the range check.
  struct {
    const char* name;
    std::string message;
    std::string signature;
  } cases[] = {
      {"first byte of R", message, std::string(1, static_cast<char>(signature[0] ^ 1)) + signature.substr(1)},
      {"last byte of S", message, signature.substr(0, 63) + std::string(1, static_cast<char>(signature[63] ^ 0x01))},
      {"message appended", message + "x", signature},
      {"empty message", "", signature},
  };
  for (const auto& c : cases) {
    keytool_write(at("m"), c.message);
    keytool_write(at("m.sig"), c.signature);
    const auto valid = verify(at("m"), at("m.sig"), at("k.pub"));
    // A wrong signature is an ordinary outcome, so the call must succeed and carry false.
    ASSERT_TRUE(valid) << c.name;
    EXPECT_FALSE(*valid) << c.name;
    EXPECT_EQ(take_err(), "verification: FAILED\n") << c.name;
  }
}

TEST_F(KeyTools, VerificationIsStandardNotStrict) {
  // RFC 8032 vector 1 with L added to S: a verifier that skips the S < L check accepts it.
  keytool_write(at("m"), "");
  keytool_write(at("k.pub"), kRfc8032[0].public_key);
  // R is unchanged. Adding L leaves S the same modulo the group order, so only the range check can
  // tell the two signatures apart.
  keytool_write(at("m.sig"),
                keytool_unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901554c8c7872aa064e049dbb3013"
                              "fbf29380d25bf5f0595bbe24655141438e7a101b"));
  EXPECT_FALSE(verify(at("m"), at("m.sig"), at("k.pub")).value());

  // The neutral point as key, R the neutral point and S = 0: valid under the standard equation,
  // although strict verification (libsodium's) refuses small-order keys.
  const std::string identity = "01" + std::string(62, '0');
  keytool_write(at("k.pub"), identity);
  keytool_write(at("m"), "any message");
  // With S = 0 and both R and the key neutral, S·B = R + k·A reads neutral = neutral for every k,
  // so the message has no influence.
  keytool_write(at("m.sig"), keytool_unhex(identity + std::string(64, '0')));
  EXPECT_TRUE(verify(at("m"), at("m.sig"), at("k.pub")).value());
  const std::string sig = keytool_read(at("m.sig"));
  // The 11 is the length of "any message"; a non-zero result means that libsodium refused it.
  EXPECT_NE(crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                        reinterpret_cast<const unsigned char*>("any message"), 11,
                                        base::hex_decode(identity)->data()),
            0);
}

TEST_F(KeyTools, EdwardsPointCheck) {
  // The encoding is little-endian, so the first byte is the low byte of y: "07" followed by zeros
  // is y = 7. The last row reduces to y = 3 and so must agree with the "03" row.
  const std::pair<std::string, bool> cases[] = {
      {"01" + std::string(62, '0'), true},   // the neutral point
      {std::string(64, '0'), true},          // y = 0: x² = -1 has roots since p ≡ 1 mod 4
      {"02" + std::string(62, '0'), false},
      {"03" + std::string(62, '0'), true},
      {"07" + std::string(62, '0'), false},
      {"0b" + std::string(62, '0'), false},
      {kRfc8032[0].public_key, true},
      {kRfc8032[1].public_key, true},
      // p + 3 with the sign bit: y is taken mod p, and x's sign does not decide whether a root exists.
      {"f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", true},
  };
  for (const auto& [hex, point] : cases) {
    const auto bytes = base::hex_decode_array<32>(hex);
    ASSERT_TRUE(bytes) << hex;
    EXPECT_EQ(is_edwards25519_point(*bytes), point) << hex;
  }
}

TEST_F(KeyTools, SignaturePathAppendsSigToTheFileName) {
  // The suffix is added and never replaces an extension, so "release.tar.gz" keeps its ".gz". A
  // name starting with a dot and a dot in a directory name make no difference.
  const std::pair<fs::path, fs::path> cases[] = {
      {"release.tar.gz", "release.tar.gz.sig"},
      {"manifest", "manifest.sig"},
      {"dir/.profile", "dir/.profile.sig"},
      {"/a.b/c", "/a.b/c.sig"},
  };
  for (const auto& [file, sig] : cases) EXPECT_EQ(signature_path(file), sig) << file;
}

}  // namespace
}  // namespace tavrel::zizaru
