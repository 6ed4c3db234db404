// The built executable, run as a child process: what a user sees on the command line.
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/child_process.hpp"

namespace tavrel::zizaru {
namespace {

using tavrel::testing::ChildOptions;
using tavrel::testing::run_child;

struct EntryCase {
  std::vector<std::string> args;
  int status;
  std::string exact_out;       // compared whole when `check_out`
  bool check_out;
  std::string out_contains;    // else a fragment stdout must hold ("" = must be empty)
  std::string err_contains;    // fragment stderr must hold ("" = must be empty)
};

TEST(Entry, CommandLineOutcomes) {
  const EntryCase cases[] = {
      {{"--version"}, 0, "tavrel-zizaru 0.1.22\n", true, "", ""},
      {{"-V"}, 0, "tavrel-zizaru 0.1.22\n", true, "", ""},
      {{}, 2, "", true, "", "Tavrel Agent daemon"},
      {{"--help"}, 0, "", false, "Tavrel Agent daemon", ""},
      {{"help"}, 0, "", false, "mcp-server", ""},
      {{"help", "serve"}, 0, "", false, "Run as background daemon", ""},
      {{"--bogus"}, 2, "", true, "", "--bogus"},
      // Prefixes of subcommand names are not accepted.
      {{"stat"}, 2, "", true, "", "stat"},
      // Subcommands have no version option.
      {{"serve", "--version"}, 2, "", true, "", "--version"},
      {{"serve", "extra"}, 2, "", true, "", "extra"},
      // serve runs the daemon, whose first step fails on a data directory that cannot exist.
      {{"serve"}, 1, "", true, "", "failed to create data dir: "},
      // install re-verifies the manifest first; there is none where no directory can be.
      {{"install", "--host", "auto"}, 1, "", true, "",
       "error: manifest signature verify failed: cannot read manifest /dev/null/tavrel/manifest.json: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{TAVREL_ZIZARU_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE("args: " + label);
    // No row may touch a real data directory: a file cannot hold one. Without colour a log line
    // carries its level as plain text, which the check below looks for.
    ChildOptions options;
    options.extra_env = {"TAVREL_DATA_DIR=/dev/null/tavrel", "NO_COLOR=1"};
    const auto result = run_child(argv, options);
    EXPECT_EQ(result.status, c.status);
    if (c.check_out) {
      EXPECT_EQ(result.out, c.exact_out);
    } else {
      EXPECT_NE(result.out.find(c.out_contains), std::string::npos) << result.out;
    }
    if (c.err_contains.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err_contains), std::string::npos) << result.err;
    }
    // Nothing is logged before a command runs: no line starts with a log timestamp and level.
    static const std::regex log_line("(^|\\n)[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "
                                     "(TRACE|DEBUG| INFO| WARN|ERROR) ");
    EXPECT_FALSE(std::regex_search(result.err, log_line)) << result.err;
  }
}

TEST(Entry, VersionWithStandardOutputClosedStillSucceeds) {
  ChildOptions options;
  options.close_stdout = true;
  const auto result = run_child({TAVREL_ZIZARU_BINARY, "--version"}, options);
  EXPECT_EQ(result.status, 0);
}

}  // namespace
}  // namespace tavrel::zizaru
