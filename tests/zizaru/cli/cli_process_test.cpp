// The built executable's parse as a user meets it: refusals end with status 2 before anything runs
// (nothing appears in the home or data directory), and install refuses without a verified manifest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process/child.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::zizaru {
namespace {

struct CliProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A private home and data directory, and an IPC address where nothing listens.
CliProcessRun cli_process_run(const std::filesystem::path& home, std::vector<std::string> args) {
  base::ChildSpec spec;
  spec.program = TAVREL_ZIZARU_BINARY;
  spec.args = std::move(args);
  spec.env.set = {{"HOME", home.string()},
                  {"TAVREL_DATA_DIR", (home / "d").string()},
                  {"TAVREL_IPC_ADDR", "127.0.0.1:1"},
                  {"NO_COLOR", "1"}};
  spec.time_limit = std::chrono::seconds(60);
  const auto outcome = base::run_child_blocking(std::move(spec));
  EXPECT_TRUE(outcome) << outcome.error().message;
  if (!outcome) return {};
  EXPECT_FALSE(outcome->timed_out);
  return {outcome->exit_code.value_or(-1), outcome->out.bytes, outcome->err.bytes};
}

bool cli_process_dir_is_empty(const std::filesystem::path& dir) {
  return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

struct CliProcessRefusal {
  std::vector<std::string> args;
  std::vector<std::string> err_holds;
};

TEST(CliProcess, RefusalsExitTwoAndTouchNothing) {
  const CliProcessRefusal cases[] = {
      {{"reset", "--dry-run", "--full"}, {"--dry-run", "--full"}},
      {{"verify-install", "--token", "abc"}, {"--token"}},
      {{"install", "--uninstall"}, {"--host"}},
      {{"setup-status", "--json=false"}, {"--json"}},
      // A group alone shows its own help, which lists its subcommands.
      {{"profiles"}, {"Usage: tavrel-zizaru profiles", "\n  list ", "\n  status ", "\n  register ", "\n  remove "}},
      {{"profiles", "register", "--profile", "x", "--host-kind", "claude"},
       {"claude-code, cursor, codex, openclaw, hermes, claude-desktop", "'claude-code'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    test::TempDir home;
    const auto run = cli_process_run(home.path(), c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    for (const auto& fragment : c.err_holds) {
      EXPECT_NE(run.err.find(fragment), std::string::npos) << fragment << "\n" << run.err;
    }
    EXPECT_TRUE(cli_process_dir_is_empty(home.path()));
  }
}

TEST(CliProcess, InstallWithoutManifestRefusesAndWritesNothing) {
  test::TempDir home;
  for (const bool dry_run : {false, true}) {
    std::vector<std::string> args{"install", "--host", "auto"};
    if (dry_run) args.emplace_back("--dry-run");
    const auto run = cli_process_run(home.path(), args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: manifest signature verify failed: cannot read manifest " + (home.path() / "d").string() +
                           "/manifest.json: No such file or directory (os error 2). Run install.sh first or pass "
                           "--skip-verify at your own risk.\n");
    EXPECT_TRUE(cli_process_dir_is_empty(home.path()));
  }
}

TEST(CliProcess, HelpAndVersionGoToStandardOutput) {
  test::TempDir home;
  const auto version = cli_process_run(home.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tavrel-zizaru 0.1.22\n");
  const auto help = cli_process_run(home.path(), {"profiles", "register", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tavrel-zizaru profiles register [OPTIONS]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace tavrel::zizaru
