// The native install and uninstall end to end: a copy of the built binary in a temporary folder,
// run with a clean environment whose PATH starts with a copy of the recording fakes. The fake
// launchctl starts the copy's `serve` from the plist, as launchd would, and stops it on unload.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/zizaru/setup_helper/fake_programs.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;
using testing_fakes::FakePrograms;

// A copied binary with its home, data directory and fakes; ends whatever the fake launchctl
// started if the case stops before its uninstall does.
class CopiedHelperFixture {
 public:
  CopiedHelperFixture() : fakes_(dir_ / "fakes") {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(TAVREL_ZIZARU_BINARY, binary());
  }
  ~CopiedHelperFixture() {
    const fs::path pid_file = plist().string() + ".fake-pid";
    const std::string pid = testing::read_file(pid_file);
    if (!pid.empty()) ::kill(-std::stoi(pid), SIGKILL);
  }
  CopiedHelperFixture(const CopiedHelperFixture&) = delete;
  CopiedHelperFixture& operator=(const CopiedHelperFixture&) = delete;

  fs::path root() const { return dir_.path(); }
  fs::path binary() const { return dir_ / "bin" / "tavrel-zizaru"; }
  fs::path data_dir() const { return dir_ / "d"; }
  fs::path plist() const { return dir_ / "Library" / "LaunchAgents" / "com.tavrel.zizaru.plist"; }
  const FakePrograms& fakes() const { return fakes_; }

  testing::ChildResult helper(const std::string& request) const {
    testing::ChildOptions options;
    options.limit = std::chrono::seconds(90);
    return testing::run_child(
        {"/usr/bin/env", "-i", "HOME=" + root().string(), "TAVREL_DATA_DIR=" + data_dir().string(),
         "PATH=" + fakes_.path_variable(), binary().string(), "setup-helper", request},
        options);
  }

 private:
  test::TempDir dir_;
  FakePrograms fakes_;
};

// The uninstall removes "/etc/tavrel/zizaru.env" of the machine it runs on.
bool machine_has_env_file() { return fs::exists("/etc/tavrel/zizaru.env"); }

unsigned native_ops_mode(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(NativeInstall, CopiedBinaryInstallsAndUninstallsItself) {
  if (machine_has_env_file()) GTEST_SKIP() << "/etc/tavrel/zizaru.env exists here and would be removed";
  CopiedHelperFixture fixture;
  // The service comes up 3 s after load: the install's probes wait for it.
  fixture.fakes().set("launchctl.delay", "3");

  const auto installed = fixture.helper(R"({"op":"install","confirm":true})");
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.out.find("\"status\":\"installed\""), std::string::npos) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("\"setup_state\":\"runtime_ready\""), std::string::npos) << installed.out;

  const std::string plist = testing::read_file(fixture.plist());
  EXPECT_NE(plist.find("<key>TAVREL_DATA_DIR</key><string>" + fixture.data_dir().string() + "</string>"),
            std::string::npos)
      << plist;
  const std::string config = testing::read_file(fixture.root() / ".openclaw" / "openclaw.json");
  EXPECT_NE(config.find("\"TAVREL_DATA_DIR\": \"" + fixture.data_dir().string() + "\""), std::string::npos) << config;
  const fs::path proof = fixture.data_dir() / "install-proof.txt";
  EXPECT_TRUE(std::regex_match(testing::read_file(proof), std::regex("TR-[0-9]{10}-[0-9A-F]{4}")));
  EXPECT_EQ(native_ops_mode(proof), 0600u);
  const std::string service_pid = testing::read_file(fixture.plist().string() + ".fake-pid");
  ASSERT_FALSE(service_pid.empty());

  const auto unconfirmed = fixture.helper(R"({"op":"uninstall"})");
  EXPECT_NE(unconfirmed.out.find("\"status\":\"requires_confirmation\""), std::string::npos) << unconfirmed.out;
  EXPECT_TRUE(fs::exists(fixture.data_dir()));

  const auto uninstalled = fixture.helper(R"({"op":"uninstall","confirm":true})");
  EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
  EXPECT_EQ(
      uninstalled.out,
      "{\"status\":\"uninstalled\",\"message\":\"Tavrel uninstalled.\",\"setup_state\":\"runtime_not_installed\"}\n");
  EXPECT_FALSE(fs::exists(fixture.data_dir()));
  EXPECT_FALSE(fs::exists(fixture.binary()));
  EXPECT_FALSE(fs::exists(fixture.plist()));
  EXPECT_EQ(testing::read_file(fixture.root() / ".openclaw" / "openclaw.json").find("tavrel"), std::string::npos);
  // The unload stopped the service the load started.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(std::stoi(service_pid), 0) != 0; }, std::chrono::seconds(10)));
}

TEST(NativeUninstall, CopiedBinarySparesItselfAndItsCaller) {
  if (machine_has_env_file()) GTEST_SKIP() << "/etc/tavrel/zizaru.env exists here and would be removed";
  CopiedHelperFixture fixture;
  // Installed but stopped: the uninstall runs.
  fs::create_directories(fixture.data_dir());
  std::ofstream(fixture.data_dir() / "auto-passphrase") << "p";
  const fs::path pid_file = fixture.root() / "decoy.pid";
  testing::BackgroundChild decoy(fixture.root(),
                                 {"/bin/sh", "-c",
                                  "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                      pid_file.string() + "'; exec sleep 60"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(5)));
  std::string decoy_pid = testing::read_file(pid_file);
  while (!decoy_pid.empty() && decoy_pid.back() == '\n') decoy_pid.pop_back();
  // The helper itself (the fake's parent), this test (the helper's parent, the MCP server's place)
  // and the decoy all match the pattern.
  const std::string pattern = "tavrel-zizaru mcp-server";
  fixture.fakes().set("pgrep.tsv", pattern + "\tPARENT\n" + pattern + "\t" + std::to_string(::getpid()) + "\n" +
                                       pattern + "\t" + decoy_pid + "\n");

  const auto uninstalled = fixture.helper(R"({"op":"uninstall","confirm":true})");
  EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
  EXPECT_EQ(
      uninstalled.out,
      "{\"status\":\"uninstalled\",\"message\":\"Tavrel uninstalled.\",\"setup_state\":\"runtime_not_installed\"}\n");
  EXPECT_NE(uninstalled.err.find("[setup-helper] killed any stale MCP stdio subprocesses\n"), std::string::npos);
  EXPECT_NE(fixture.fakes().calls().find("pgrep -f tavrel-zizaru mcp-server\n"), std::string::npos);
  EXPECT_EQ(decoy.wait(std::chrono::seconds(5)), 128 + SIGTERM);
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
