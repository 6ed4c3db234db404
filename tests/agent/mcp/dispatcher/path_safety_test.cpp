#include "agent/mcp/dispatcher/path_safety.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/security/unicode.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/fake_env.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;

const std::string kTraversal(kParentTraversalRefusal);

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

using test::env_of;

// The directory as check_path_allowed names it: canonical, lower-cased, with a final "/".
std::string directory_reason(const fs::path& dir) {
  return security::full_lower(fs::canonical(dir).string()) + "/";
}

struct PathCase {
  std::string path;
  std::optional<std::string> reason;  // none: allowed
};

void expect_cases(const std::vector<PathCase>& cases, const DataDirProvider& data_dir) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(check_path_allowed(c.path, data_dir), c.reason);
  }
}

class PathSafety : public testing::Test {
 protected:
  test::TempDir temp_;
  // A data directory that none of the raw paths below is in.
  DataDirProvider unrelated_data_dir_ = [this] { return temp_ / "unrelated-state"; };
};

// Paths that need no file: the lower-cased text alone decides.
TEST_F(PathSafety, RawPathsAgainstTheDenyList) {
  expect_cases(
      {
          {"/Users/ann/.ssh/id_ed25519", "/.ssh/"},
          {"/Users/ann/.SSH/config", "/.ssh/"},
          {"/Users/ann/.aws/credentials", "/.aws/"},
          {"/Users/ann/.gnupg/pubring.kbx", "/.gnupg/"},
          {"/Users/ann/.config/gcloud/credentials.db", "/.config/gcloud/"},
          {"/Users/ann/.docker/config.json", "/.docker/"},
          {"/Users/ann/.kube/config", "/.kube/"},
          {"/Users/ann/.netrc", "/.netrc"},
          {"/Users/ann/.netrc.bak", "/.netrc"},
          {"/Users/ann/.gitconfig", "/.gitconfig"},
          // keychain-db follows a full stop here, so only the folder pattern matches
          {"/Users/ann/Library/Keychains/login.keychain-db", "/library/keychains/"},
          {"/Volumes/usb/keychain-db", "/keychain-db"},
          {"/run/user/1000/secret-service/x", "/secret-service/"},
          {"/Users/ann/.tavrel/agent.db", "/.tavrel/"},
          {"/etc/shadow", "/etc/shadow"},
          {"/etc/ssh/sshd_config", "/etc/ssh/"},
          // the first pattern in table order wins
          {"/Users/ann/.tavrel/.ssh/id", "/.ssh/"},
          // a protected directory named by its own path
          {"/Users/ann/.ssh", "/.ssh/"},
          {"/Users/ann/.tavrel", "/.tavrel/"},
          {"/etc/ssh", "/etc/ssh/"},
          // names that only resemble a protected one
          {"/Users/ann/.sshkeys/id", std::nullopt},
          {"/Users/ann/my.aws.notes", std::nullopt},
          {"/var/data/report.pdf", std::nullopt},
          {"report.pdf", std::nullopt},
          // two full stops anywhere are refused before any pattern
          {"/var/data/../etc/shadow", kTraversal},
          {"/var/data/a..b", kTraversal},
          {"..", kTraversal},
      },
      unrelated_data_dir_);
  EXPECT_EQ(kTraversal, "path contains `..` \xE2\x80\x94 canonical resolution refused");
}

TEST_F(PathSafety, LinksAreJudgedByWhereTheyLead) {
  const fs::path home = temp_ / "home";
  touch(home / ".aws" / "credentials");
  touch(home / ".ssh" / "id_ed25519");
  fs::create_directory_symlink(home / ".ssh", temp_ / "keys");
  fs::create_symlink(home / ".aws" / "credentials", temp_ / "x");
  touch(temp_ / "plain.txt");
  fs::create_symlink(temp_ / "plain.txt", temp_ / "link-to-plain");
  expect_cases(
      {
          {(temp_ / "x").string(), "/.aws/"},
          {(temp_ / "keys").string(), "/.ssh/"},
          {(temp_ / "keys" / "id_ed25519").string(), "/.ssh/"},
          {(temp_ / "link-to-plain").string(), std::nullopt},
          {(temp_ / "plain.txt").string(), std::nullopt},
      },
      unrelated_data_dir_);
}

TEST_F(PathSafety, DenyListAdditions) {
  const fs::path state = temp_ / "State";
  touch(state / "agent.db");
  touch(temp_ / "State-old" / "notes.txt");
  touch(temp_ / "beside.txt");
  fs::create_directory_symlink(state, temp_ / "state-link");
  const std::string own = directory_reason(state);
  const DataDirProvider data_dir = [&] { return state; };
  expect_cases(
      {
          {"/proc/self/environ", "/proc/"},
          {"/proc/1/environ", "/proc/"},
          {"/proc", "/proc/"},
          {"/home/ann/.local/share/keyrings/login.keyring", "/.local/share/keyrings/"},
          {"/home/ann/.local/share/keyrings", "/.local/share/keyrings/"},
          // the data directory: a file inside, the directory itself, and both through a link
          {(state / "agent.db").string(), own},
          {state.string(), own},
          {(temp_ / "state-link").string(), own},
          {(temp_ / "state-link" / "agent.db").string(), own},
          {(state / "not-yet-written").string(), own},
          // beside it
          {(temp_ / "State-old" / "notes.txt").string(), std::nullopt},
          {(temp_ / "beside.txt").string(), std::nullopt},
      },
      data_dir);
  // The pattern is lower-cased like the paths it is compared with.
  EXPECT_EQ(check_path_allowed(security::full_lower((state / "agent.db").string()), data_dir), own);

  // A data directory that does not exist yet is protected all the same.
  const fs::path future = temp_ / "future";
  expect_cases({{(future / "agent.db").string(), security::full_lower(future.string()) + "/"}},
               [&] { return future; });

  // One under ".tavrel" adds nothing: that pattern already answers.
  const fs::path dotted = temp_ / ".tavrel" / "profiles" / "work";
  touch(dotted / "agent.db");
  expect_cases({{(dotted / "agent.db").string(), "/.tavrel/"}}, [&] { return dotted; });

  // A real home's key folder named by its own path.
  const fs::path home = temp_ / "home";
  fs::create_directories(home / ".ssh");
  expect_cases({{(home / ".ssh").string(), "/.ssh/"}}, data_dir);
}

// Names from messages: only the last component survives, controls go, and "." and ".." come back
// unchanged, so a caller that joins a name to a directory must refuse those two itself.
TEST_F(PathSafety, SanitizedFileNames) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Users\\ann\\report.pdf", "report.pdf"},
      {"reports/2024/", "file"},
      {"\x01\x02\x7F", "file"},
      {"", "file"},
      {"Q3 r\xC3\xA9sum\xC3\xA9 \xE6\x8A\xA5\xE5\x91\x8A.pdf", "Q3 r\xC3\xA9sum\xC3\xA9 \xE6\x8A\xA5\xE5\x91\x8A.pdf"},
      {".", "."},
      {"..", ".."},
      {"a/..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << testing::PrintToString(c.in);
}

TEST_F(PathSafety, WithinHomeByNearestExistingAncestor) {
  const fs::path ann = temp_ / "ann";
  fs::create_directories(ann / "docs");
  fs::create_directories(temp_ / "ann2");
  fs::create_directory_symlink(temp_ / "ann2", ann / "to-ann2");
  fs::create_directory_symlink(ann / "docs", temp_ / "ann2" / "to-docs");
  const auto env = env_of({{"HOME", ann.string()}});
  const auto env_trailing_slash = env_of({{"HOME", ann.string() + "/"}});
  struct Case {
    std::string path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {(ann / "docs" / "report.pdf").string(), true},
      {(ann / "new" / "deeper" / "file").string(), true},
      {ann.string(), true},
      {(temp_ / "ann2" / "file").string(), false},
      {(temp_ / "ann2").string(), false},
      {(ann / "to-ann2" / "file").string(), false},
      {(temp_ / "ann2" / "to-docs" / "file").string(), true},
      {(ann / "docs" / ".." / ".." / "ann2").string(), false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_within_home(c.path, env), c.inside);
    EXPECT_EQ(is_within_home(c.path, env_trailing_slash), c.inside);
  }
  EXPECT_TRUE(is_within_home("/", env_of({{"HOME", "/"}})));
}

TEST_F(PathSafety, HomeFromTheUserDatabaseWhenHomeIsUnusable) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path db_home = entry->pw_dir;
  if (!fs::is_directory(db_home)) GTEST_SKIP() << "the user database names no existing home: " << db_home;
  const std::string below = (db_home / "tavrel-not-yet-created" / "file").string();
  const std::string elsewhere = temp_.path().string();
  const fs::path relative = fs::canonical(elsewhere).lexically_relative(fs::canonical(db_home));
  const bool elsewhere_inside = !relative.empty() && *relative.begin() != "..";
  // Unset, empty and not UTF-8 all count as no HOME.
  for (const auto& env : {env_of({}), env_of({{"HOME", ""}}), env_of({{"HOME", "\xFF\xFE"}})}) {
    EXPECT_TRUE(is_within_home(below, env));
    EXPECT_EQ(is_within_home(elsewhere, env), elsewhere_inside);
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
