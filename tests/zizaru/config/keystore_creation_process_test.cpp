// create_keystore across processes: a passphrase file whose write is cut short, and several first
// starts on one empty directory. Each case runs child processes of this binary (posix_spawn, never
// fork of the threaded test process); a child runs one create_keystore and prints what happened.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDirVariable = "TAVREL_KEYSTORE_CHILD_DIR";
constexpr const char* kLimitVariable = "TAVREL_KEYSTORE_CHILD_LIMIT";
constexpr const char* kEnvVariable = "TAVREL_KEYSTORE_CHILD_ENV";

agent::PassphraseDeriver cheap() {
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> agent::Result<agent::MasterKey> {
    agent::MasterKey out;
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Child mode: one create_keystore on the directory named by the environment, optionally under a
// file-size limit (SIGXFSZ ignored, so a write past it fails with EFBIG). Prints each line the
// creation logged, its result, and, when a store came back, the fingerprint of the master key it
// ends up with (stored if absent, then loaded).
TEST(KeystoreCreationChild, Run) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "child mode only";
  if (const char* env = std::getenv(kEnvVariable); env != nullptr) {
    ::setenv("TAVREL_MASTER_PASSPHRASE", env, 1);
  } else {
    ::unsetenv("TAVREL_MASTER_PASSPHRASE");
  }
  if (const char* limit = std::getenv(kLimitVariable); limit != nullptr) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlim_t bytes = std::strtoull(limit, nullptr, 10);
    const struct rlimit rl {bytes, bytes};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &rl), 0);
  }
  base::log::ScopedCapture capture("tavrel_zizaru::config=trace");
  auto store = create_keystore(dir, false, cheap());
  for (const auto& e : capture.events()) {
    std::cout << "LINE " << static_cast<int>(e.level) << " " << e.message << "\n";
  }
  if (!store) {
    std::cout << "RESULT error " << store.error() << std::endl;
    return;
  }
  std::string key = "-";
  if (std::getenv(kLimitVariable) == nullptr) {
    std::array<std::uint8_t, 32> mine{};
    randombytes_buf(mine.data(), mine.size());
    auto stored = (*store)->store_master_key_if_absent(mine);
    auto loaded = (*store)->load_master_key();
    ASSERT_TRUE(stored.has_value() && loaded.has_value());
    std::array<std::uint8_t, 16> digest{};
    crypto_generichash(digest.data(), digest.size(), loaded->data(), loaded->size(), nullptr, 0);
    key = base::hex_encode(digest);
  }
  std::cout << "RESULT ok key=" << key << std::endl;
}

struct ChildRun {
  testing::ChildResult raw;
  std::string result;
  std::vector<std::string> lines;  // "<level> <message>"
};

ChildRun run(const fs::path& data, std::optional<std::string> env, std::optional<std::uintmax_t> limit) {
  testing::ChildOptions options;
  options.extra_env.push_back(std::string(kDirVariable) + "=" + data.string());
  if (env) options.extra_env.push_back(std::string(kEnvVariable) + "=" + *env);
  if (limit) options.extra_env.push_back(std::string(kLimitVariable) + "=" + std::to_string(*limit));
  ChildRun out;
  out.raw = testing::run_child({"/proc/self/exe", "--gtest_filter=KeystoreCreationChild.Run"}, options);
  std::size_t at = 0;
  while ((at = out.raw.out.find("LINE ", at)) != std::string::npos) {
    const auto end = out.raw.out.find('\n', at);
    out.lines.push_back(out.raw.out.substr(at + 5, end - at - 5));
    at = end;
  }
  if (const auto r = out.raw.out.find("RESULT "); r != std::string::npos) {
    out.result = out.raw.out.substr(r + 7, out.raw.out.find('\n', r) - r - 7);
  }
  return out;
}

std::string level(base::log::Level l) { return std::to_string(static_cast<int>(l)); }

// A passphrase file cut short would lock every later start out of the key. Whether it is generated
// on a first run or copied from the environment, a write that fails leaves no auto-passphrase and no
// temporary sibling, and the next start is a normal first start.
TEST(KeystoreCreationWriteFailure, NoPartialPassphraseFile) {
  {
    SCOPED_TRACE("first-run generation");
    test::TempDir root;
    const fs::path data = root / "data";
    // Below the 44 characters of a generated passphrase.
    const ChildRun child = run(data, std::nullopt, 20);
    EXPECT_EQ(child.raw.status, 0) << child.raw.out << child.raw.err;
    EXPECT_EQ(child.result, "error File too large") << child.raw.out;
    ASSERT_FALSE(child.lines.empty());
    EXPECT_EQ(child.lines.back(), level(base::log::Level::kInfo) + " create_keystore step 4: first-run generation triggered");
    EXPECT_EQ(names_in(data), std::set<std::string>{});

    const ChildRun next = run(data, std::nullopt, std::nullopt);
    EXPECT_EQ(next.result.rfind("ok key=", 0), 0u) << next.raw.out << next.raw.err;
    EXPECT_EQ(read(data / "auto-passphrase").size(), 44u);
  }
  {
    SCOPED_TRACE("materialisation from the environment");
    test::TempDir root;
    const fs::path data = root / "data";
    const std::string passphrase = "a passphrase longer than the limit";
    const ChildRun child = run(data, passphrase, 20);
    EXPECT_EQ(child.raw.status, 0) << child.raw.out << child.raw.err;
    EXPECT_EQ(child.result, "ok key=-") << "the environment passphrase is still used" << child.raw.out;
    ASSERT_FALSE(child.lines.empty());
    EXPECT_EQ(child.lines.back(), level(base::log::Level::kWarn) + " failed to write materialized auto-passphrase at " +
                                      (data / "auto-passphrase").string() +
                                      ": File too large; continuing with env-only keystore");
    EXPECT_EQ(names_in(data), std::set<std::string>{});

    const ChildRun next = run(data, passphrase, std::nullopt);
    EXPECT_EQ(next.result.rfind("ok key=", 0), 0u) << next.raw.out << next.raw.err;
    EXPECT_EQ(read(data / "auto-passphrase"), passphrase);
  }
}

// Several processes making their first start together on one empty directory all succeed and end
// with one passphrase and one master key; none fails because another created a file first.
TEST(KeystoreCreationRace, FirstStartsAgreeOnOneKey) {
  for (const bool with_env : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(with_env ? "with" : "without") + " the environment, round " + std::to_string(round));
      test::TempDir root;
      const fs::path data = root / "data";
      constexpr int kChildren = 4;
      std::vector<ChildRun> runs(kChildren);
      std::vector<std::thread> threads;
      for (int i = 0; i < kChildren; ++i) {
        threads.emplace_back([&, i] {
          runs[i] = run(data, with_env ? std::optional<std::string>("shared secret") : std::nullopt, std::nullopt);
        });
      }
      for (auto& t : threads) t.join();
      for (const ChildRun& r : runs) {
        EXPECT_EQ(r.raw.status, 0) << r.raw.out << r.raw.err;
        EXPECT_EQ(r.result.rfind("ok key=", 0), 0u) << r.raw.out;
        EXPECT_EQ(r.result, runs[0].result);
      }
      const std::string pass = read(data / "auto-passphrase");
      if (with_env) {
        EXPECT_EQ(pass, "shared secret");
      } else {
        EXPECT_EQ(pass.size(), 44u);
      }
      EXPECT_EQ(names_in(data), (std::set<std::string>{"auto-passphrase", "master_key.enc"}))
          << "no temporary file is left behind";
    }
  }
}

}  // namespace
}  // namespace tavrel::zizaru
