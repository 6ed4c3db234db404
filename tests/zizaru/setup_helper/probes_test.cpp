// The daemon health probe over its two transports and the version detection.
#include "zizaru/setup_helper/probes.hpp"

#include <gtest/gtest.h>

#include "tests/zizaru/setup_helper/helper_fixture.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

using helper_test::HealthResponder;
using helper_test::HelperMachine;

// Drives the daemon probe, version detection and search-path lookup through a HelperMachine, which
// supplies the data directory, executables, variables and SetupPaths they read;
// version_from_output is fed plain text. A HealthResponder has to be listening on ipc.sock or a
// loopback port before helper_probe_daemon runs, and the tests then compare the verdict with the
// requests it recorded. detect_versions takes its input from scripts and a manifest.json written
// beforehand, and a source that yields no version leaves its field empty.
TEST(HelperProbe, UnixSocketAnswerCountsWhenItHoldsTwoHundredAnywhere) {
  struct ProbeAnswerCase {
    const char* reply;
    bool running;
  };
  const ProbeAnswerCase cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nok", true},
      {"HTTP/1.0 500 Internal\r\nX-Code: 200\r\n\r\n", true},  // the status line need not carry it
      {"HTTP/1.0 503 Service Unavailable\r\n\r\nbusy", false},
      {"", false},
  };
  for (const auto& c : cases) {
    HelperMachine machine;
    auto responder = HealthResponder::on_unix(machine.data_dir() / "ipc.sock", c.reply);
    EXPECT_EQ(helper_probe_daemon(machine.data_dir(), machine.paths()), c.running) << c.reply;
    EXPECT_EQ(responder->last_request(), "GET /healthz HTTP/1.0\r\nHost: localhost\r\n\r\n");
  }
}

TEST(HelperProbe, FallsBackToTheLoopbackPortWhenTheSocketFails) {
  HelperMachine machine;
  auto tcp = HealthResponder::on_loopback(helper_test::kHealthy);
  SetupPaths paths = machine.paths();
  paths.tcp_probe_port = tcp->port();

  // No socket at all: refused, then TCP answers.
  EXPECT_TRUE(helper_probe_daemon(machine.data_dir(), paths));
  // One request per probe, so the total goes 1, 2, 3 through this test; a count that stood still
  // would mean the verdict came from elsewhere.
  EXPECT_EQ(tcp->requests(), 1);

  // A socket answering without "200" does not settle it: TCP is asked too.
  auto unhealthy = HealthResponder::on_unix(machine.data_dir() / "ipc.sock", "HTTP/1.0 503 no\r\n\r\n");
  EXPECT_TRUE(helper_probe_daemon(machine.data_dir(), paths));
  EXPECT_EQ(tcp->requests(), 2);

  // A data directory too deep for a socket address counts as a failed connection, not an error.
  const fs::path deep = machine.root() / std::string(120, 'd');
  // The 120-byte name alone exceeds the 108 bytes Linux allows in sun_path, so no address can be
  // built and the probe has to go on to TCP.
  EXPECT_TRUE(helper_probe_daemon(deep, paths));
  EXPECT_EQ(tcp->requests(), 3);
}

TEST(HelperProbe, NothingListeningMeansNotRunning) {
  HelperMachine machine;
  EXPECT_FALSE(helper_probe_daemon(machine.data_dir(), machine.paths()));
  EXPECT_FALSE(helper_probe_daemon(machine.root() / std::string(120, 'd'), machine.paths()));
}

// Pieces are split at spaces, tabs and newlines, and the first one holding a dot is returned
// unchanged: in "  v0.1.22-beta  extra 9.9" the leading v and the suffix stay, and 9.9 loses to
// the earlier piece. "tavrel-zizaru\tdev" has two pieces but no dot, hence no version.
TEST(HelperProbe, VersionIsTheFirstPieceWithADot) {
  struct VersionCase {
    const char* output;
    std::optional<std::string> version;
  };
  const VersionCase cases[] = {
      {"tavrel-zizaru 1.2.3\n", "1.2.3"},
      {"  v0.1.22-beta  extra 9.9", "v0.1.22-beta"},
      {"tavrel-zizaru\tdev\n", std::nullopt},
      {"", std::nullopt},
      {"x\n1.0", "1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_output(c.output), c.version) << c.output;
}

TEST(HelperProbe, DetectsBothProgramsIgnoringExitStatusAndNeverARunningDaemon) {
  HelperMachine machine;
  helper_test::write_script(machine.self_exe(), "echo tavrel-zizaru 2.0.1; exit 3");
  helper_test::write_script(machine.bin() / "tavrel-zizaru", "echo 'tavrel-zizaru 1.9.0'");
  SetupPaths paths = machine.paths();
  const DetectedVersions versions = detect_versions(paths);
  EXPECT_EQ(versions.mcp_server_binary, "2.0.1");
  EXPECT_EQ(versions.path_tavrel_zizaru, "1.9.0");
  EXPECT_FALSE(versions.running_daemon);
  EXPECT_FALSE(versions.install_metadata);

  helper_test::write_script(machine.bin() / "tavrel-zizaru", "echo no version here");
  // A failing current_exe leaves its field empty and does not make detect_versions fail as a
  // whole.
  paths.current_exe = []() -> base::Expected<fs::path, std::string> { return base::unexpected(std::string("gone")); };
  const DetectedVersions none = detect_versions(paths);
  EXPECT_FALSE(none.mcp_server_binary);
  EXPECT_FALSE(none.path_tavrel_zizaru);
}

TEST(HelperProbe, InstallMetadataIsTheManifestsLatestVersionString) {
  struct ManifestCase {
    const char* text;
    std::optional<std::string> version;
  };
  // Only a string member of a complete JSON object counts: the number 140 is not converted, an
  // array with the same words is no object, and text missing its closing brace is dropped rather
  // than half read.
  const ManifestCase cases[] = {
      {R"({"latest_version":"1.4.0","other":1})", "1.4.0"},
      {R"({"latest_version":140})", std::nullopt},
      {R"(["latest_version","1.4.0"])", std::nullopt},
      {R"({"latest_version":"1.4.0")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    HelperMachine machine;
    helper_test::write_text_file(machine.data_dir() / "manifest.json", c.text);
    EXPECT_EQ(detect_versions(machine.paths()).install_metadata, c.version) << c.text;
  }
}

TEST(HelperProbe, SearchPathEntriesInOrderWithEmptyMeaningTheCurrentDirectory) {
  HelperMachine machine;
  helper_test::write_script(machine.root() / "second" / "tavrel-zizaru", "true");
  fs::create_directories(machine.root() / "first" / "tavrel-zizaru");  // a directory is no program
  machine.vars()["PATH"] = (machine.root() / "first").string() + ":" + (machine.root() / "second").string();
  EXPECT_EQ(find_on_search_path(machine.paths(), "tavrel-zizaru"), machine.root() / "second" / "tavrel-zizaru");

  // Splits into three entries, /nonexistent, an empty one and /also-not; the empty one is what
  // finds the program here.
  machine.vars()["PATH"] = "/nonexistent::/also-not";
  const fs::path before = fs::current_path();
  fs::current_path(machine.root() / "second");
  const auto found = find_on_search_path(machine.paths(), "tavrel-zizaru");
  // The working directory belongs to the whole process, so it is put back before the check; the
  // result is the relative ./tavrel-zizaru, not an absolute path.
  fs::current_path(before);
  EXPECT_EQ(found, fs::path(".") / "tavrel-zizaru");

  machine.vars().erase("PATH");
  EXPECT_FALSE(find_on_search_path(machine.paths(), "tavrel-zizaru"));
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
