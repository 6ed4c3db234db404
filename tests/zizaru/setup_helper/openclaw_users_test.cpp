// Whose OpenClaw installation the helper serves: named users, the user behind a process and the
// plugin owner, with scripted `pgrep` and `ps` first on PATH and homes under a temporary users root.
#include "zizaru/setup_helper/openclaw_users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "tests/zizaru/setup_helper/helper_fixture.hpp"
#include "zizaru/setup_helper/probes.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

using helper_test::HelperMachine;

// `pgrep` printing `pids` and `ps` printing `user`, each appending its arguments to a record file.
void users_fake_process_table(const HelperMachine& machine, const std::string& pids, const std::string& user) {
  // The texts reach the shell's printf inside single quotes, so callers write \\n in C++ to get a
  // newline, and a quote or a percent sign would alter the script. Both scripts append to one
  // record, which therefore shows the order of the calls.
  helper_test::write_script(machine.bin() / "pgrep",
                            "echo \"pgrep $*\" >> '" + (machine.root() / "argv").string() + "'\nprintf '" + pids + "'");
  helper_test::write_script(machine.bin() / "ps",
                            "echo \"ps $*\" >> '" + (machine.root() / "argv").string() + "'\nprintf '" + user + "'");
}

struct UsersAccount {
  std::string name;
  uid_t uid;
  fs::path home;
};

UsersAccount users_account(const char* name) {
  // getpwnam may reuse its buffer on the next call, so the fields are copied out at once.
  const passwd* entry = ::getpwnam(name);
  // An unknown account comes back with uid 0, the same as root; only the empty home tells them
  // apart.
  if (entry == nullptr) return {name, 0, {}};
  return {name, entry->pw_uid, entry->pw_dir};
}

// A home under the users root owned by `uid`, with the OpenClaw sub-directory `kind` (none: none).
fs::path users_home(const HelperMachine& machine, const std::string& name, uid_t uid, const char* kind) {
  // Only the home folder itself changes owner, not what lies in it. Giving it to another uid needs
  // privilege and the result is ignored, so the tests that expect other owners depend on running
  // with that privilege.
  const fs::path home = machine.root() / "Users" / name;
  fs::create_directories(home / ".openclaw");
  if (kind != nullptr) fs::create_directories(home / ".openclaw" / kind);
  (void)::chown(home.c_str(), uid, 0);
  return home;
}

// Directory order is unspecified, so the expected values are derived from an actual listing
// instead of from sorted names.
std::vector<std::string> users_listing_order(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(OpenclawUsers, UserNamesThatMayBecomePaths) {
  struct NameCase {
    std::string name;
    bool valid;
  };
  // The accepted names have 1 to 32 characters, begin with a letter, digit or underscore, and may
  // go on with dots and hyphens. Refusing a leading dot and any slash keeps ".." and "../root"
  // from leaving the users root.
  const NameCase cases[] = {
      {"alice", true}, {"_svc", true}, {"a.b-c_d", true}, {"9lives", true}, {std::string(32, 'a'), true},
      {std::string(33, 'a'), false}, {"", false}, {".hidden", false}, {"-x", false}, {"..", false},
      {"a/b", false}, {"../root", false}, {"a b", false}, {"caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_openclaw_user(c.name), c.valid) << c.name;
}

TEST(OpenclawUsers, HomeOfANamedUser) {
  HelperMachine machine;
  const UsersAccount root = users_account("root");
  // A known account gets its home from the system's user database. An unknown one gets a folder of
  // that name under users_root, which is /Users when no paths are given.
  EXPECT_EQ(home_dir_for_user("root", machine.paths()), root.home);
  EXPECT_EQ(home_dir_for_user("no-such-user-h33", machine.paths()), machine.root() / "Users" / "no-such-user-h33");
  EXPECT_EQ(home_dir_for_user("no-such-user-h33"), fs::path("/Users/no-such-user-h33"));
}

TEST(OpenclawUsers, ProcessUserComesFromTheFirstPgrepLine) {
  HelperMachine machine;
  const UsersAccount daemon = users_account("daemon");
  // The first line "4242\r" loses its carriage return, 777 is ignored, and the padded "  daemon "
  // is trimmed to the account name.
  users_fake_process_table(machine, "4242\\r\\n777\\n", "  daemon \\n");
  const auto found = find_process_user("openclaw gateway", machine.paths());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (OwnerCandidate{"daemon", daemon.home}));
  // One ps call for 4242 alone shows that the second pid was not looked up. "user=" with nothing
  // after it makes ps omit its header.
  EXPECT_EQ(helper_test::read_text_file(machine.root() / "argv"),
            "pgrep -f openclaw gateway\nps -o user= -p 4242\n");

  struct NothingCase {
    const char* pids;
    const char* user;
  };
  // No output, a blank first line even with a pid after it, and a user made of blanks each give no
  // result.
  const NothingCase nothing_cases[] = {{"", "daemon"}, {"\\n4242\\n", "daemon"}, {"4242", "  \\n"}};
  for (const NothingCase& c : nothing_cases) {
    users_fake_process_table(machine, c.pids, c.user);
    EXPECT_FALSE(find_process_user("x", machine.paths())) << c.pids << "|" << c.user;
  }
  // Deleting the script is not enough: PATH is cut down to this folder as well, so that a pgrep
  // installed on the system cannot answer.
  fs::remove(machine.bin() / "pgrep");
  machine.vars()["PATH"] = machine.bin().string();  // no pgrep at all
  EXPECT_FALSE(find_process_user("x", machine.paths()));
}

TEST(OpenclawUsers, RunningGatewayWinsOverPluginDirectories) {
  HelperMachine machine;
  // These two homes have different owners and would be ambiguous by themselves, so getting
  // "daemon" without an error shows that the running gateway settles the question.
  users_home(machine, "a", 0, "extensions");
  users_home(machine, "b", users_account("daemon").uid, "plugins");
  users_fake_process_table(machine, "99\\n", "daemon\\n");
  const auto owner = resolve_plugin_owner(machine.paths());
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner->user, "daemon");
  // 26 is the length of the expected line with its newline, so only the first recorded call is
  // compared.
  EXPECT_EQ(helper_test::read_text_file(machine.root() / "argv").substr(0, 26), "pgrep -f openclaw gateway\n");
}

TEST(OpenclawUsers, TwoOwnersAreNamedInListingOrder) {
  HelperMachine machine;
  // An empty pgrep answer means no running gateway, which forces the search through the homes.
  users_fake_process_table(machine, "", "");
  users_home(machine, "first", users_account("daemon").uid, "extensions");
  users_home(machine, "second", users_account("bin").uid, "plugins");
  users_home(machine, "neither", 0, nullptr);
  std::string names;
  for (const auto& name : users_listing_order(machine.root() / "Users")) {
    if (name == "neither") continue;
    // Builds the list in the order of the listing: second, neither, first would give "bin,
    // daemon".
    names += (names.empty() ? "" : ", ") + std::string(name == "first" ? "daemon" : "bin");
  }
  const auto owner = resolve_plugin_owner(machine.paths());
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error(), "Multiple potential plugin owners: " + names + ". Use --openclaw-plugin-user.");
}

TEST(OpenclawUsers, OneOwnerOfSeveralHomesCountsOnce) {
  HelperMachine machine;
  users_fake_process_table(machine, "", "");
  const uid_t uid = users_account("daemon").uid;
  users_home(machine, "one", uid, "extensions");
  users_home(machine, "two", uid, "plugins");
  const auto order = users_listing_order(machine.root() / "Users");
  const auto owner = resolve_plugin_owner(machine.paths());
  ASSERT_TRUE(owner) << owner.error();
  // Both homes map to the same account and make one candidate, not a conflict. The home reported
  // is the one listed first.
  EXPECT_EQ(*owner, (OwnerCandidate{"daemon", machine.root() / "Users" / order.front()}));
}

TEST(OpenclawUsers, WhatQualifiesAHome) {
  HelperMachine machine;
  users_fake_process_table(machine, "", "");
  users_home(machine, "bare", users_account("bin").uid, nullptr);
  const fs::path file_home = users_home(machine, "file", users_account("bin").uid, nullptr);
  // "extensions" exists here but is a plain file, and only a directory qualifies.
  helper_test::write_text_file(file_home / ".openclaw" / "extensions", "not a directory");
  helper_test::write_text_file(machine.root() / "Users" / "stray-file", "");
  // Neither qualifies: the current user and HOME, never an error.
  auto owner = resolve_plugin_owner(machine.paths());
  ASSERT_TRUE(owner) << owner.error();
  // The name comes from the effective uid and the home from the machine's environment, not from
  // the account's entry.
  EXPECT_EQ(*owner, (OwnerCandidate{::getpwuid(::geteuid())->pw_name, machine.home()}));

  // The administrator's home counts like any other, after the users root's.
  fs::create_directories(machine.root() / "var-root" / ".openclaw" / "plugins");
  (void)::chown((machine.root() / "var-root").c_str(), users_account("daemon").uid, 0);
  // No home under the users root qualifies yet, so this one is the sole candidate and there is no
  // conflict.
  owner = resolve_plugin_owner(machine.paths());
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, (OwnerCandidate{"daemon", machine.root() / "var-root"}));

  // "bare" and "file" were meant for the same account but did not count. This home does, so there
  // are now two owners, with the one from the users root named first.
  users_home(machine, "plugins-only", users_account("bin").uid, "plugins");
  owner = resolve_plugin_owner(machine.paths());
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error(), "Multiple potential plugin owners: bin, daemon. Use --openclaw-plugin-user.");
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper

namespace tavrel::zizaru::setup_helper {
namespace {

// A system program that never ends costs the helper its limit, then counts as finding nothing:
// `pgrep` for the process user and a `--version` run for the detected versions, side by side.
TEST(OpenclawUsers, HangingProgramsAreCutAtTheirLimit) {
  helper_test::HelperMachine machine;
  // The pid is printed before the hang, so the test also shows that output from a program cut off
  // at its limit is not used. `exec` puts the sleep in the shell's own process.
  helper_test::write_script(machine.bin() / "pgrep", "echo 4242\nexec sleep 30");
  helper_test::write_script(machine.bin() / "ps", "echo daemon");
  helper_test::write_script(machine.self_exe(), "echo tavrel-zizaru 1.2.3\nexec sleep 30");
  // The async call refers to this object. It is declared before the future, whose destructor waits
  // for the task, so it outlives that use even if the test leaves early.
  const SetupPaths paths = machine.paths();
  const auto started = std::chrono::steady_clock::now();
  auto versions = std::async(std::launch::async, [&paths] { return detect_versions(paths); });
  EXPECT_FALSE(find_process_user("openclaw gateway", paths));
  EXPECT_FALSE(versions.get().mcp_server_binary);
  // get() has already waited for the other run, so the elapsed time covers both. The 15 s are
  // slack on top of the process-list limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kProcessListLimit + std::chrono::seconds(15));
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
