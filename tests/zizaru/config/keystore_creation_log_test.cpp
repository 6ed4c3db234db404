// What create_keystore says while it decides: the exact lines, in order, for each way through its
// four sources, together with what it returned and what it left on disk.

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <functional>
#include <optional>

#include "base/log/capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;
using base::log::Level;

// Derives the key with one fast hash of the passphrase, keyed with the salt, so the many cases
// stay quick. The result still depends on both inputs, so a wrong passphrase gives a different key
// and decryption fails.
agent::PassphraseDeriver cheap() {
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> agent::Result<agent::MasterKey> {
    agent::MasterKey out;
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

// This is a view and not a copy, so the text must outlive every use of the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file that cannot be opened reads as an empty string, so an existence check has to be made
// separately.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes after the first three are zero. The same key is stored and later compared, so a match
// shows that the file was really opened.
const std::array<std::uint8_t, 32> kMaster{5, 6, 7};

// Prepares a data directory whose key file already exists under a given passphrase. A failed
// assertion leaves only this helper, and it needs the void return type.
void store_key_under(const fs::path& dir, std::string_view passphrase) {
  fs::create_directories(dir);
  ASSERT_TRUE(agent::PassphraseKeyStore(dir / "master_key.enc", bytes(passphrase), cheap())
                  .store_master_key(kMaster)
                  .has_value());
}

struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

// Lets a failed comparison print the level and text of each line instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Line& l) {
  return os << static_cast<int>(l.level) << " " << l.message;
}

// One way through create_keystore: what is there before the call, the lines it must log, what it
// returns and what is left on disk.
struct Case {
  const char* name;
  // An empty string is different from none: the variable is then set but empty, and the run must
  // still treat it as missing.
  std::optional<std::string> env;       // TAVREL_MASTER_PASSPHRASE, none: unset
  bool independent = false;
  // Without a function the data directory does not exist when create_keystore starts.
  std::function<void(const fs::path& data)> prepare;
  // Expected lines; "{D}" stands for the data directory.
  std::vector<Line> lines;
  // The text is compared whole after {D} is expanded, except that "<fail-closed>" asks only for
  // the opening line of the long message.
  std::optional<std::string> error;     // none: a store is returned
  // "<generated>" asks for the form of a random passphrase instead of fixed text. An empty string
  // means that the file is there and empty.
  std::optional<std::string> passphrase_file_after;  // none: no auto-passphrase file
  std::optional<std::string> store_passphrase;       // the passphrase the returned store uses
};

// Replaces each marker in turn until none is left, so a message may name the data directory more
// than once.
std::string expand(std::string text, const fs::path& data) {
  for (auto at = text.find("{D}"); at != std::string::npos; at = text.find("{D}")) text.replace(at, 3, data.string());
  return text;
}

const char* const kEnvMissing = "create_keystore step 1: TAVREL_MASTER_PASSPHRASE env var missing";
const char* const kEnvSet = "create_keystore step 1: TAVREL_MASTER_PASSPHRASE env var set";
const char* const kFileMissing = "create_keystore step 2: auto-passphrase file missing at {D}/auto-passphrase";
const char* const kFileFound = "create_keystore step 2: auto-passphrase file found at {D}/auto-passphrase";
const char* const kUsingFile = "using PassphraseKeyStore (auto-passphrase)";
const char* const kNoArtifact = "create_keystore step 3: no legacy artifact found";
const char* const kStep4 = "create_keystore step 4: first-run generation triggered";
const char* const kGenerated = "generated auto-passphrase for first run";

std::vector<Case> cases() {
  // Writes `name` inside the data directory; an empty name puts a plain file where the directory belongs.
  const auto write_file = [](const char* name, std::string content) {
    // The returned function runs long after write_file has ended, so it copies the content. The
    // name is kept as a pointer, which is fine because the callers pass string literals.
    return [name, content](const fs::path& data) {
      // The plain file takes the path of the data directory itself, so creating that directory
      // fails with "File exists".
      if (*name == '\0') {
        std::ofstream(data, std::ios::binary) << "not a directory";
        return;
      }
      fs::create_directories(data);
      std::ofstream(data / name, std::ios::binary) << content;
    };
  };
  // The rows follow the order of the sources: environment, passphrase file, legacy artifact,
  // random generation. When both of the first two are present, the store uses "from env" while the
  // file keeps "other". A variable that cannot open an existing key is refused and not written to
  // disk. An old agent.db or master.key.dpapi stops the run before a new passphrase is made. A
  // blocked directory is only a warning when the variable supplies the passphrase, but an error on
  // a first run.
  return {
      {"first_run", std::nullopt, false, nullptr,
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileMissing}, {Level::kInfo, kNoArtifact},
        {Level::kInfo, kStep4}, {Level::kInfo, kGenerated}},
       std::nullopt, "<generated>", "<file>"},
      {"empty_env_is_missing", std::string(), false, nullptr,
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileMissing}, {Level::kInfo, kNoArtifact},
        {Level::kInfo, kStep4}, {Level::kInfo, kGenerated}},
       std::nullopt, "<generated>", "<file>"},
      {"second_start_reads_file_byte_for_byte", std::nullopt, false, write_file("auto-passphrase", "from file\n"),
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileFound}, {Level::kInfo, kUsingFile}},
       std::nullopt, "from file\n", "from file\n"},
      {"env_materialized", "from env", false, nullptr,
       {{Level::kInfo, kEnvSet},
        {Level::kInfo, "materialized auto-passphrase from TAVREL_MASTER_PASSPHRASE env to {D}/auto-passphrase"}},
       std::nullopt, "from env", "from env"},
      {"env_beside_file", "from env", false, write_file("auto-passphrase", "other"),
       {{Level::kInfo, kEnvSet},
        {Level::kWarn,
         "TAVREL_MASTER_PASSPHRASE env var is set while {D}/auto-passphrase is also available; remove the env var "
         "from your agent host config for 0600-only storage. See docs/runbooks/hermes-passphrase-cleanup.md"}},
       std::nullopt, "other", "from env"},
      {"env_opens_existing_key", "right", false, [](const fs::path& data) { store_key_under(data, "right"); },
       {{Level::kInfo, kEnvSet},
        {Level::kInfo, "materialized auto-passphrase from TAVREL_MASTER_PASSPHRASE env to {D}/auto-passphrase"}},
       std::nullopt, "right", "right"},
      {"env_wrong_for_existing_key", "wrong", false, [](const fs::path& data) { store_key_under(data, "right"); },
       {{Level::kInfo, kEnvSet}},
       "TAVREL_MASTER_PASSPHRASE cannot decrypt existing {D}/master_key.enc; refusing to materialize it into "
       "auto-passphrase: keystore: decryption failed (wrong passphrase?)",
       std::nullopt, std::nullopt},
      {"env_ignored_in_independent_profile", "from env", true, write_file("auto-passphrase", "file pass"),
       {{Level::kWarn,
         "create_keystore step 1: TAVREL_MASTER_PASSPHRASE env ignored for Independent profile mode (ADR-051 "
         "\xC2\xA7"
         "2.3a \xE2\x80\x94 per-profile passphrase isolation). Falling through to auto-passphrase file (step 2), "
         "legacy fail-close (step 3), or random-gen (step 4)."},
        {Level::kInfo, kEnvMissing}, {Level::kInfo, kFileFound}, {Level::kInfo, kUsingFile}},
       std::nullopt, "file pass", "file pass"},
      {"agent_db_fails_closed", std::nullopt, false, write_file("agent.db", "x"),
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileMissing},
        {Level::kInfo, "create_keystore step 3: legacy artifact found at {D}/agent.db"}},
       "<fail-closed>", std::nullopt, std::nullopt},
      {"dpapi_fails_closed", std::nullopt, false, write_file("master.key.dpapi", "x"),
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileMissing},
        {Level::kInfo, "create_keystore step 3: legacy artifact found at {D}/master.key.dpapi"}},
       "<fail-closed>", std::nullopt, std::nullopt},
      {"materialization_blocked_by_a_file", "from env", false, write_file("", ""),
       {{Level::kInfo, kEnvSet},
        {Level::kWarn,
         "failed to create data dir {D} before materializing auto-passphrase: File exists; continuing with env-only "
         "keystore"}},
       std::nullopt, std::nullopt, std::nullopt},
      {"first_run_blocked_by_a_file", std::nullopt, false, write_file("", ""),
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileMissing}, {Level::kInfo, kNoArtifact},
        {Level::kInfo, kStep4}},
       "File exists", std::nullopt, std::nullopt},
      {"empty_file_refused", std::nullopt, false, write_file("auto-passphrase", ""),
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileFound}},
       "auto-passphrase file is empty: {D}/auto-passphrase", "", std::nullopt},
      {"unreadable_file_refused", std::nullopt, false,
       [](const fs::path& data) { fs::create_directories(data / "auto-passphrase"); },
       {{Level::kInfo, kEnvMissing}, {Level::kInfo, kFileFound}},
       "failed to read {D}/auto-passphrase: Is a directory", std::nullopt, std::nullopt},
  };
}

TEST(CreateKeystoreLines, EveryPathSaysWhatItDid) {
  for (const Case& tc : cases()) {
    SCOPED_TRACE(tc.name);
    test::TempDir root;
    const fs::path data = root / "data";
    // The files are prepared before the capture starts, so nothing logged while making them can
    // mix with the expected lines.
    if (tc.prepare) tc.prepare(data);
    // The variable is set or cleared for each case, so neither the caller's environment nor an
    // earlier row can leak in.
    if (tc.env) {
      ::setenv("TAVREL_MASTER_PASSPHRASE", tc.env->c_str(), 1);
    } else {
      ::unsetenv("TAVREL_MASTER_PASSPHRASE");
    }
    // The capture takes everything from trace upwards for this module, so an added low-level line
    // would fail the comparison as well.
    base::log::ScopedCapture capture("tavrel_zizaru::config=trace");
    auto store = create_keystore(data, tc.independent, cheap());
    ::unsetenv("TAVREL_MASTER_PASSPHRASE");

    std::vector<Line> got;
    for (const auto& e : capture.events()) got.push_back({e.level, e.message});
    std::vector<Line> expected;
    for (const Line& l : tc.lines) expected.push_back({l.level, expand(l.message, data)});
    // The whole lists are compared, so a missing, extra or reordered line fails the case.
    EXPECT_EQ(got, expected);

    if (tc.error) {
      ASSERT_FALSE(store.has_value());
      if (*tc.error == "<fail-closed>") {
        // A find that may start only at position 0 is a prefix test: the message must open with
        // this line, and what follows is left open.
        EXPECT_EQ(store.error().rfind("passphrase resolution failed for data dir " + data.string() + "\n", 0), 0u)
            << store.error();
      } else {
        EXPECT_EQ(store.error(), expand(*tc.error, data));
      }
    } else {
      ASSERT_TRUE(store.has_value()) << store.error();
    }

    const fs::path pass_file = data / "auto-passphrase";
    if (!tc.passphrase_file_after) {
      // This asks for a regular file and not for mere existence, because one case puts a directory
      // under this name and it is still there afterwards.
      EXPECT_FALSE(fs::is_regular_file(pass_file));
    } else if (*tc.passphrase_file_after == "<generated>") {
      const std::string generated = read(pass_file);
      // Base64 turns 32 bytes into 44 characters: ten full groups give 40, and the last two bytes
      // give three more and one pad.
      EXPECT_EQ(generated.size(), 44u);
      // The first character outside the alphabet is at index 43, the last place, so there is one
      // pad sign and no line break.
      EXPECT_EQ(generated.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
                43u);
      EXPECT_EQ(generated.back(), '=');
    } else {
      EXPECT_EQ(read(pass_file), *tc.passphrase_file_after);
    }

    if (store && tc.store_passphrase) {
      // The returned store seals and opens the key file with exactly the expected passphrase.
      const std::string expected_pass = *tc.store_passphrase == "<file>" ? read(pass_file) : *tc.store_passphrase;
      const fs::path key_file = data / "master_key.enc";
      // A key file made by the preparation is kept, so that case shows the returned store opening
      // an older key. Otherwise the returned store seals a new one here.
      if (!fs::exists(key_file)) {
        ASSERT_TRUE((*store)->store_master_key(kMaster).has_value());
      }
      auto own = (*store)->load_master_key();
      ASSERT_TRUE(own.has_value()) << own.error().display();
      // A second store, built from the expected passphrase alone, opens the same file. It can do
      // so only if the returned store used that passphrase too.
      auto other = agent::PassphraseKeyStore(key_file, bytes(expected_pass), cheap()).load_master_key();
      ASSERT_TRUE(other.has_value()) << other.error().display();
      EXPECT_TRUE(std::equal(other->span().begin(), other->span().end(), kMaster.begin()));
    }
  }
}

}  // namespace
}  // namespace tavrel::zizaru
