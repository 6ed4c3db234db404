// The plist writer's two layouts with escaped values, and launchctl as a recording fake found
// first on the PATH: its arguments, a failing exit, a missing program.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/installers/launchd.hpp"

namespace tavrel::zizaru::installers {
namespace {
namespace fs = std::filesystem;

// One entry for each kind of value the cases need (string, list, boolean), in the order they must
// be printed. Between them the two paths contain all five characters that XML escapes: & < > ' and
// ".
const std::vector<PlistEntry>& launchd_entries() {
  static const std::vector<PlistEntry> entries = {
      {"Label", std::string("com.tavrel.push-ipc")},
      {"ProgramArguments", std::vector<std::string>{"/usr/bin/python3", "/h/a&b <x>/hook.py"}},
      {"RunAtLoad", true},
      {"StandardOutPath", std::string("/h/it's \"here\".log")},
  };
  return entries;
}

TEST(Launchd, PlistLayoutsEscapeEveryValue) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  // Here only Label shares a line with its value; the other values, even the boolean, go on a line
  // of their own.
  EXPECT_EQ(render_plist(launchd_entries(), PlistLayout::kFourSpaces),
            head +
                "    <key>Label</key><string>com.tavrel.push-ipc</string>\n"
                "    <key>ProgramArguments</key>\n    <array>\n        <string>/usr/bin/python3</string>\n"
                "        <string>/h/a&amp;b &lt;x&gt;/hook.py</string>\n    </array>\n"
                "    <key>RunAtLoad</key>\n    <true/>\n"
                "    <key>StandardOutPath</key>\n    <string>/h/it&apos;s &quot;here&quot;.log</string>\n"
                "</dict>\n</plist>\n");
  // This layout keeps strings and booleans beside their key and breaks only the list across lines.
  EXPECT_EQ(render_plist(launchd_entries(), PlistLayout::kTwoSpaces),
            head +
                "  <key>Label</key><string>com.tavrel.push-ipc</string>\n"
                "  <key>ProgramArguments</key>\n  <array>\n    <string>/usr/bin/python3</string>\n"
                "    <string>/h/a&amp;b &lt;x&gt;/hook.py</string>\n  </array>\n"
                "  <key>RunAtLoad</key><true/>\n"
                "  <key>StandardOutPath</key><string>/h/it&apos;s &quot;here&quot;.log</string>\n"
                "</dict>\n</plist>\n");
}

TEST(Launchd, LaunchctlFakeOnThePathRecordsEachCall) {
  test::TempDir dir;
  const fs::path fake = dir / "launchctl";
  // The script appends its arguments to "calls", writes to stderr on every run and exits 1 for
  // "load" alone. The temporary stream closes the file before it is run.
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> \"" << (dir / "calls").string()
                      << "\"\necho oops >&2\n[ \"$1\" = load ] && exit 1\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  // The temporary directory comes first, so the fake is found ahead of a real launchctl.
  const base::ChildEnv env{true, {{"PATH", dir.path().string() + ":/usr/bin:/bin"}}, {}};

  const auto unloaded = run_launchctl({"unload", "/h/x.plist"}, env);
  // The fake wrote "oops" here too, so success follows the exit status and not an empty stderr.
  EXPECT_TRUE(unloaded.started && unloaded.succeeded);
  const auto loaded = run_launchctl({"load", "/h/x.plist"}, env);
  EXPECT_TRUE(loaded.started);
  EXPECT_FALSE(loaded.succeeded);
  EXPECT_EQ(loaded.err, "oops\n");
  // Appending makes this check the order and the number of calls as well as their arguments.
  EXPECT_EQ(testing::read_file(dir / "calls"), "unload /h/x.plist\nload /h/x.plist\n");

  // PATH names a directory that was never created, so the program can't start at all, unlike the
  // "load" above, which started and failed. Only the prefix of the message is compared.
  const auto missing = run_launchctl({"list"}, base::ChildEnv{true, {{"PATH", (dir / "empty").string()}}, {}});
  EXPECT_FALSE(missing.started);
  EXPECT_TRUE(missing.start_error.starts_with("spawn launchctl: ")) << missing.start_error;
}

}  // namespace
}  // namespace tavrel::zizaru::installers
