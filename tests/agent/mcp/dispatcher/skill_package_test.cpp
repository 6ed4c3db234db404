/*
 * Checks how a skill package's signature is built and verified, and how its directory is copied
 * into place. The signature tests sign payloads with fresh libsodium key pairs, then vary the
 * signature or the key and compare the exact error text. The copy tests build small trees under a
 * temporary directory, run copy_skill_dir and look at contents, permission bits, warnings and the
 * path and code of a failure. Failures come back as values, so a test settles which outcome it has
 * before it reads the error.
 */
#include "agent/mcp/dispatcher/skill_package.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVerifyFailed =
    "Ed25519 verify failed: signature error: Verification equation was not satisfied";
// Also the key by which the link test picks its events from the log capture; if the logged wording
// differs, no event is found and the list of warned paths comes out empty.
constexpr std::string_view kSymlinkSkipped = "V019-SKILL-01: skipping symlink during skill copy";

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

struct Signer {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

  Signer() { crypto_sign_keypair(public_key.data(), secret_key.data()); }
  std::string key_hex() const { return base::hex_encode(public_key); }
  std::string sign_hex(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
    return base::hex_encode(signature);
  }
};

// The payload is a leading 03 byte, then each of the three texts preceded by its length as eight
// big-endian bytes. Three empty texts thus give 1 + 3 * 8 = 25 bytes. The lengths keep
// neighbouring texts apart: (ab, c) and (a, bc) give different payloads.
TEST(SkillSignature, PayloadLayout) {
  const std::vector<std::uint8_t> empty = skill_signature_payload("", "", "");
  EXPECT_EQ(base::hex_encode(empty), "03" + std::string(48, '0'));
  EXPECT_EQ(empty.size(), 25u);

  const std::vector<std::uint8_t> triple = skill_signature_payload(
      "weather", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "H4sIAAAAAAAAAwMAAAAAAAAAAAA=");
  // After 03 come length 7 and weather, length 0x40 = 64 and the hash, length 0x1c = 28 and the
  // archive. The hash enters as its 64 characters and the archive as its base64 text; neither is
  // decoded first. In all 25 + 7 + 64 + 28 = 124 bytes.
  EXPECT_EQ(base::hex_encode(triple),
            "030000000000000007776561746865720000000000000040653362306334343239386663316331343961666266346338"
            "39393666623932343237616534316534363439623933346361343935393931623738353262383535000000000000001c"
            "48347349414141414141414141774d4141414141414141414141413d");
}

TEST(SkillSignature, VerifyChecksInOrder) {
  const std::string name = "weather";
  const std::string sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string tgz = "H4sIAAAAAAAAAwMAAAAAAAAAAAA=";
  const Signer signer;
  const std::string key = signer.key_hex();
  const std::string good = signer.sign_hex(skill_signature_payload(name, sha, tgz));
  const std::vector<std::uint8_t> raw_archive = *base::hex_decode("1f8b0800000000000003030000000000000000");
  const std::string raw_text(raw_archive.begin(), raw_archive.end());
  // The identity point: on the curve, canonical, of small order.
  const std::string small_order_key = "01" + std::string(62, '0');

  struct Case {
    std::string label;
    std::string signature_hex;
    std::string key_hex;
    std::optional<std::string> error;  // none: verifies
  };
  // Key and signature must each have an even length, valid digits and the right byte count, judged
  // in that order. So 63 z characters report the odd length, not the z, while 62 and 66 valid
  // digits decode to 31 and 33 bytes and fail on the count. The key must then also decompress to
  // an acceptable point. The rows with reordered texts, raw bytes or a zero signature are well
  // formed, so they get as far as the equation. Positions in the messages count hex characters
  // from 0.
  const std::vector<Case> cases = {
      {"signed in the test", good, key, std::nullopt},
      {"upper-case hex", upper(good), upper(key), std::nullopt},
      {"texts in another order", signer.sign_hex(skill_signature_payload(sha, name, tgz)), key,
       std::string(kVerifyFailed)},
      {"raw archive bytes signed", signer.sign_hex(skill_signature_payload(name, sha, raw_text)), key,
       std::string(kVerifyFailed)},
      {"another key", good, Signer().key_hex(), std::string(kVerifyFailed)},
      {"zero signature", std::string(128, '0'), key, std::string(kVerifyFailed)},
      // the key's decoding: the length is judged before any character, and before its byte count
      {"63 hex key", good, key.substr(0, 63), "sender_ed25519_pubkey_hex decode: Odd number of digits"},
      {"63 hex key of bad digits", good, std::string(63, 'z'), "sender_ed25519_pubkey_hex decode: Odd number of digits"},
      {"bad digit", good, "zz" + key.substr(2), "sender_ed25519_pubkey_hex decode: Invalid character 'z' at position 0"},
      {"62 hex key", good, key.substr(0, 62), "sender_ed25519_pubkey_hex must be 32 bytes (64 hex chars)"},
      {"66 hex key", good, key + "00", "sender_ed25519_pubkey_hex must be 32 bytes (64 hex chars)"},
      {"empty key", good, "", "sender_ed25519_pubkey_hex must be 32 bytes (64 hex chars)"},
      {"small-order key", good, small_order_key,
       "invalid Ed25519 pubkey: signature error: Cannot decompress Edwards point"},
      {"non-canonical key", good, std::string(64, 'f'),
       "invalid Ed25519 pubkey: signature error: Cannot decompress Edwards point"},
      // the key is judged before the signature
      {"bad key and bad signature", "x", key.substr(0, 62), "sender_ed25519_pubkey_hex must be 32 bytes (64 hex chars)"},
      {"127 hex signature", good.substr(0, 127), key, "skill_signature decode: Odd number of digits"},
      {"bad signature digit", good.substr(0, 10) + "g" + good.substr(11), key,
       "skill_signature decode: Invalid character 'g' at position 10"},
      {"126 hex signature", good.substr(0, 126), key, "skill_signature must be 64 bytes (128 hex chars)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto verdict = verify_skill_signature(name, sha, tgz, c.signature_hex, c.key_hex);
    if (!c.error) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not read
      // on a verdict that holds a value.
      EXPECT_TRUE(verdict.has_value()) << verdict.error();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), *c.error);
    }
  }
}

TEST(SkillSignature, VerifyErrorText) {
  EXPECT_EQ(ed25519_verify_error_text(SignatureError{}), "Ed25519 verify failed: signature error");
  EXPECT_EQ(ed25519_verify_error_text(SignatureError{"Verification equation was not satisfied"}), kVerifyFailed);
}

// The stream is a temporary that closes at the end of its statement, so the content is written
// before the mode is set. Setting the mode explicitly makes it exact whatever the process umask
// is. An existing file is truncated first.
void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  fs::permissions(path, mode);
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// fails when the file is absent.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// temp_ must stay declared first: members are initialised in declaration order and both paths are
// built from it. Neither directory exists until a test writes into it, and GoogleTest builds a new
// fixture for each test.
class SkillCopy : public testing::Test {
 protected:
  test::TempDir temp_;
  const fs::path source_ = temp_ / "source";
  const fs::path outside_ = temp_ / "outside";
};

TEST_F(SkillCopy, CopiesFilesWithModesAndSkipsEveryLink) {
  write_file(source_ / "SKILL.md", "# Weather\n", fs::perms(0644));
  write_file(source_ / "run.sh", "#!/bin/sh\necho hi\n", fs::perms(0750));
  write_file(source_ / "lib" / "deep" / "data.bin", std::string("\0\x01\x02", 3), fs::perms(0600));
  write_file(outside_ / "secret.txt", "outside", fs::perms(0644));
  write_file(outside_ / "dir" / "inner.txt", "outside too", fs::perms(0644));
  // The three links cover a file, a directory below the top level and a target that does not
  // exist.
  fs::create_symlink(outside_ / "secret.txt", source_ / "to-file");
  fs::create_directory_symlink(outside_ / "dir", source_ / "lib" / "to-dir");
  fs::create_symlink(temp_ / "nowhere", source_ / "dangling");

  base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=warn");
  const fs::path target = temp_ / "installed" / "skills" / "weather";
  const auto copied = copy_skill_dir(source_, target);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();

  EXPECT_EQ(read_file(target / "SKILL.md"), "# Weather\n");
  EXPECT_EQ(read_file(target / "run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(read_file(target / "lib" / "deep" / "data.bin"), std::string("\0\x01\x02", 3));
  EXPECT_EQ(mode_of(target / "SKILL.md"), fs::perms(0644));
  EXPECT_EQ(mode_of(target / "run.sh"), fs::perms(0750));
  EXPECT_EQ(mode_of(target / "lib" / "deep" / "data.bin"), fs::perms(0600));
  for (const char* link : {"to-file", "dangling", "lib/to-dir"}) {
    // symlink_status looks at the entry itself. Plain exists(path) follows links and would report
    // a copied dangling link as absent, hiding the mistake.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / link))) << link;
  }

  std::vector<std::string> warned;
  for (const auto& event : capture.events_with_message(kSymlinkSkipped)) {
    EXPECT_EQ(event.level, base::log::Level::kWarn);
    EXPECT_EQ(event.target, "tavrel_agent::mcp::dispatcher");
    warned.push_back(event.field("path"));
  }
  // Directory listing order is unspecified, so the paths are sorted before they are compared.
  std::sort(warned.begin(), warned.end());
  EXPECT_EQ(warned, (std::vector<std::string>{(source_ / "dangling").string(), (source_ / "lib" / "to-dir").string(),
                                              (source_ / "to-file").string()}));
}

TEST_F(SkillCopy, ReplacesFilesAlreadyThereButNeverWritesThroughALink) {
  write_file(source_ / "SKILL.md", "new", fs::perms(0640));
  const fs::path target = temp_ / "target";
  // Longer than the new content and with a different mode, so the checks after the copy show both:
  // "new" without a leftover tail, and 0640 in place of 0600.
  write_file(target / "SKILL.md", "an older and longer text", fs::perms(0600));
  ASSERT_TRUE(copy_skill_dir(source_, target).has_value());
  EXPECT_EQ(read_file(target / "SKILL.md"), "new");
  EXPECT_EQ(mode_of(target / "SKILL.md"), fs::perms(0640));

  // A link planted in the target is refused, and what it points to stays as it was.
  write_file(outside_ / "victim.txt", "untouched", fs::perms(0644));
  fs::remove(target / "SKILL.md");
  fs::create_symlink(outside_ / "victim.txt", target / "SKILL.md");
  const auto copied = copy_skill_dir(source_, target);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().path, target / "SKILL.md");
  EXPECT_EQ(copied.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(outside_ / "victim.txt"), "untouched");
}

TEST_F(SkillCopy, FifoEndsTheCopyAndKeepsWhatWasCopied) {
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    write_file(source_ / name, name, fs::perms(0644));
  }
  // Opening a FIFO for reading blocks while it has no writer, so the copy has to judge the type of
  // an entry before it opens it.
  ASSERT_EQ(::mkfifo((source_ / "pipe").c_str(), 0644), 0);
  // The copy takes entries in listing order: those listed before the pipe are copied, none after.
  std::vector<std::string> listed;
  // Names need not come back sorted, so the test takes the order from a listing of the same
  // unchanged directory instead of assuming one.
  for (const auto& entry : fs::directory_iterator(source_)) listed.push_back(entry.path().filename().string());

  const fs::path target = temp_ / "target";
  const auto copied = copy_skill_dir(source_, target);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().path, source_ / "pipe");
  EXPECT_EQ(copied.error().message(), (source_ / "pipe").string() + ": not a regular file, directory or symbolic link");
  bool before_pipe = true;
  // If the listing is c.txt, pipe, a.txt and so on, c.txt must be in the target with its content
  // and a.txt must be absent. What was copied before the error is not rolled back. If the pipe
  // comes first, the target holds none of the files.
  for (const auto& name : listed) {
    if (name == "pipe") {
      before_pipe = false;
      EXPECT_FALSE(fs::exists(fs::symlink_status(target / name)));
      continue;
    }
    SCOPED_TRACE(name);
    if (before_pipe) {
      EXPECT_EQ(read_file(target / name), name);
    } else {
      EXPECT_FALSE(fs::exists(target / name));
    }
  }
}

TEST_F(SkillCopy, FileSystemErrorsNameTheirPath) {
  // A missing source: the target is made first, then the listing fails.
  const fs::path target = temp_ / "made" / "anyway";
  auto copied = copy_skill_dir(temp_ / "missing", target);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().path, temp_ / "missing");
  EXPECT_EQ(copied.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(copied.error().message(), (temp_ / "missing").string() + ": No such file or directory");
  EXPECT_TRUE(fs::is_directory(target));

  // A directory where the copy must write a file.
  write_file(source_ / "SKILL.md", "x", fs::perms(0644));
  fs::create_directories(temp_ / "busy" / "SKILL.md");
  copied = copy_skill_dir(source_, temp_ / "busy");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().path, temp_ / "busy" / "SKILL.md");
  EXPECT_EQ(copied.error().code, std::errc::is_a_directory);

  // A file where the target directory must be.
  write_file(temp_ / "plain", "x", fs::perms(0644));
  copied = copy_skill_dir(source_, temp_ / "plain" / "skill");
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().path, temp_ / "plain" / "skill");
}

}  // namespace
}  // namespace tavrel::agent::mcp
