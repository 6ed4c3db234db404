/*
 * Checks how home_directory chooses between the HOME variable and the account lookup. In-memory
 * environments stand in for the real one, and the first test replaces the lookup too, so its
 * outcome does not depend on the machine. The second test leaves the default lookup in place and
 * compares it with what getpwuid reports.
 */
#include "base/home_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace tavrel::base {
namespace {

namespace fs = std::filesystem;

// The map is moved into the returned reader, which can therefore outlive the call. An absent name
// gives nullopt and a name set to "" gives an empty string, as the cases below need both.
EnvReader env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HomeDirectory, HomeWhenUsableElseTheAccountLookup) {
  const AccountHomeLookup database = [] { return std::optional<fs::path>("/from/database"); };
  const AccountHomeLookup no_entry = [] { return std::optional<fs::path>(); };
  struct Case {
    const char* name;
    EnvReader env;
    const AccountHomeLookup& account;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"HOME set", env_of({{"HOME", "/home/u"}}), database, fs::path("/home/u")},
      {"HOME unset", env_of({}), database, fs::path("/from/database")},
      {"HOME empty", env_of({{"HOME", ""}}), database, fs::path("/from/database")},
      {"HOME not UTF-8", env_of({{"HOME", "/home/\xff"}}), database, fs::path("/from/database")},
      {"no reader", EnvReader(), database, fs::path("/from/database")},
      {"neither", env_of({{"HOME", ""}}), no_entry, std::nullopt},
      {"HOME set, no entry", env_of({{"HOME", "/home/u"}}), no_entry, fs::path("/home/u")},
  };
  for (const Case& c : cases) EXPECT_EQ(home_directory(c.env, c.account), c.expected) << c.name;
}

// Without a lookup of its own, the password database's entry for the real user id.
TEST(HomeDirectory, FallsBackToThePasswordDatabase) {
  // getpwuid may reuse its storage on the next call, so the path is copied out before
  // account_home_directory runs.
  const passwd* entry = ::getpwuid(::getuid());  // this test runs on one thread
  const std::optional<fs::path> expected =
      entry != nullptr && entry->pw_dir != nullptr ? std::optional<fs::path>(entry->pw_dir) : std::nullopt;
  EXPECT_EQ(account_home_directory(), expected);
  for (const auto& env : {env_of({}), env_of({{"HOME", ""}})}) EXPECT_EQ(home_directory(env), expected);
  EXPECT_EQ(home_directory(env_of({{"HOME", "/home/u"}})), fs::path("/home/u"));
}

}  // namespace
}  // namespace tavrel::base
