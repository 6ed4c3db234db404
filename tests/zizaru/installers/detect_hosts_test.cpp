// Host detection: the file checks in their fixed order, one Hermes result at most, any file type
// counting; the process scan only when no file is found, classified by name and path; and a real
// renamed process found through /proc.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/installers/detect_hosts.hpp"

namespace tavrel::zizaru::installers {
namespace {
namespace fs = std::filesystem;

// Feeds detect_hosts a made-up environment and process list, and checks which hosts come back, in
// which order and from which source. The reader built here exposes nothing but HOME, so file
// checks stay inside a temporary directory, and detect_fixed_lister stands in for the process
// table. detect_summary flattens the results into short texts for comparison. One test uses the
// real process table instead, with a child process it starts itself.
base::EnvReader detect_env_with_home(const fs::path& home) {
  return [home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home.string();
    return std::nullopt;
  };
}

// The counter is held by pointer and must outlive the lister; null means no counting. Each call
// returns a fresh copy of the list.
ProcessLister detect_fixed_lister(std::vector<ListedProcess> processes, int* calls = nullptr) {
  return [processes = std::move(processes), calls] {
    if (calls != nullptr) ++*calls;
    return processes;
  };
}

// Gives texts such as "Codex file config.toml". The directory part is dropped, so a test that
// cares which candidate was chosen must compare the path itself.
std::vector<std::string> detect_summary(const std::vector<DetectedHost>& found) {
  std::vector<std::string> out;
  for (const auto& d : found) {
    out.push_back(std::string(install_host_variant(d.host)) + (d.source == DetectionSource::kFileCheck ? " file " : " scan ") +
                  d.path.filename().string());
  }
  return out;
}

TEST(DetectHosts, FilesAreFoundInOrderAndTheScanDoesNotRun) {
  test::TempDir home;
  // The Claude and .cursor directories stay empty, and neither host is expected: a host's
  // directory alone is not enough.
  for (const char* dir : {".hermes/hermes-agent", "Library/Application Support/Claude", ".cursor", ".codex"}) {
    fs::create_directories(home / dir);
  }
  std::ofstream(home / ".codex/config.toml") << "";
  std::ofstream(home / ".hermes/hermes-agent/config.yml") << "";
  // Both Hermes candidates now exist. The result must name this one, although it was written last.
  std::ofstream(home / ".hermes/config.yml") << "";
  fs::create_directory(home / ".claude.json");  // a directory still counts as present
  int scans = 0;
  // The lister would report Cursor if it were asked, so both the summary and the counter reveal an
  // unwanted scan.
  const auto found = detect_hosts(detect_env_with_home(home.path()),
                                  detect_fixed_lister({{"cursor", "/opt/cursor"}}, &scans));
  EXPECT_EQ(detect_summary(found),
            (std::vector<std::string>{"Hermes file config.yml", "ClaudeCode file .claude.json", "Codex file config.toml"}));
  EXPECT_EQ(found.front().path, home / ".hermes/config.yml");
  EXPECT_EQ(scans, 0);
}

TEST(DetectHosts, ProcessScanClassifiesByNameAndPath) {
  struct Row {
    const char* name;
    std::vector<ListedProcess> processes;
    std::vector<std::string> expected;
  };
  // Matching ignores case. In the third row "claude-cursor" has no desktop in its path, so it is
  // tried as Cursor and matches; the plain "claude" beside it matches nothing. The summary still
  // ends in "claude", the file name of the path.
  const std::vector<Row> rows = {
      {"hermes first, duplicates dropped",
       {{"Hermes-Agent", "/usr/bin/hermes"}, {"hermes", "/other/hermes"}},
       {"Hermes scan hermes"}},
      {"claude with desktop in its path",
       {{"Claude", "/Applications/Claude Desktop/Claude"}},
       {"ClaudeDesktop scan Claude"}},
      {"claude without desktop falls through to cursor",
       {{"claude-cursor", "/usr/bin/claude"}, {"claude", "/usr/bin/claude"}},
       {"Cursor scan claude"}},
      {"no executable path is skipped", {{"codex", ""}}, {}},
      {"order of the listing",
       {{"codex", "/bin/codex"}, {"unrelated", "/bin/x"}, {"CURSOR", "/bin/cursor"}},
       {"Codex scan codex", "Cursor scan cursor"}},
  };
  test::TempDir empty_home;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto found = detect_hosts(detect_env_with_home(empty_home.path()), detect_fixed_lister(row.processes));
    EXPECT_EQ(detect_summary(found), row.expected);
  }
}

TEST(DetectHosts, RealRenamedProcessIsFoundWhenNoFileExists) {
  test::TempDir dir;
  std::array<std::uint8_t, 3> random{};
  base::random_bytes(random);
  // Three random hex digits tell this process from others on the machine. The ten characters fit
  // the 15 that Linux keeps of a process name.
  std::string name = "cursor-";
  for (const auto byte : random) name += "0123456789abcdef"[byte % 16];
  const fs::path copy = dir / name;
  fs::copy_file("/bin/sleep", copy);
  fs::permissions(copy, fs::perms::owner_all);
  testing::BackgroundChild child(dir.path(), {copy.string(), "30"});
  // A new child carries the test program's name until its exec is done, so the scan has to wait
  // until the new name shows up.
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& p : list_proc_processes()) {
          if (p.name == name) return true;
        }
        return false;
      },
      std::chrono::seconds(5)));

  fs::create_directory(dir / "home");
  const auto found = detect_hosts(detect_env_with_home(dir / "home"), list_proc_processes);
  // The real process table may hold other hosts too, so the test looks for Cursor instead of
  // comparing the whole list.
  const auto cursor = std::find_if(found.begin(), found.end(), [](const DetectedHost& d) { return d.host == InstallHost::kCursor; });
  ASSERT_NE(cursor, found.end());
  EXPECT_EQ(cursor->source, DetectionSource::kProcessScan);
  EXPECT_EQ(cursor->path, copy);
}

TEST(DetectHosts, HostTextsRoundTrip) {
  for (const auto host : {InstallHost::kHermes, InstallHost::kClaudeDesktop, InstallHost::kClaudeCode,
                          InstallHost::kCursor, InstallHost::kCodex, InstallHost::kAuto}) {
    EXPECT_EQ(parse_install_host(install_host_text(host)), host);
  }
  EXPECT_EQ(install_host_variant(InstallHost::kClaudeCode), "ClaudeCode");
  // Unlike process names, host texts are matched with their exact case.
  EXPECT_FALSE(parse_install_host("Claude-Code"));
}

}  // namespace
}  // namespace tavrel::zizaru::installers
