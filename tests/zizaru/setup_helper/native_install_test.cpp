// The native install with its programs faked: the service step and its failures, the daemon wait,
// the OpenClaw entries with their backups and modes, the verification code and the install context.
#include "zizaru/setup_helper/native_install.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "tests/zizaru/setup_helper/native_ops_fixture.hpp"
#include "zizaru/relay/relay_build_config.hpp"
#include "zizaru/setup_helper/dispatch.hpp"
#include "zizaru/setup_helper/install_context.hpp"
#include "zizaru/setup_helper/openclaw_entry.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;
using helper_test::HealthResponder;
using helper_test::kHealthy;
using nlohmann::ordered_json;
using testing_fakes::file_mode;
using testing_fakes::NativeOpsFixture;

// A fixed clock makes the verification code repeatable, so tests can compute the expected one
// themselves.
constexpr std::int64_t kInstallSecond = 1700000000;

// Leaving the user out and passing an empty one are different requests: the first installs for the
// current owner, the second is refused as an invalid name.
HelperRequest install_request(std::optional<std::string> openclaw_user = std::nullopt) {
  HelperRequest request;
  request.op = HelperOp::kInstall;
  request.confirm = true;
  request.openclaw_user = std::move(openclaw_user);
  return request;
}

// Runs native_install against faked programs and a faked clock. Sleeps are added up instead of
// waited for, so tests can check the exact waiting time and use a pause as the moment to change
// the world.
class NativeInstall : public ::testing::Test {
 protected:
  NativeOutcome install(const HelperRequest& request = install_request()) {
    NativeInstallOptions options;
    options.sleep = [this](std::chrono::milliseconds length) {
      slept_ += length;
      ++pauses_;
      // The hook runs after the counters have moved, so it sees pauses numbered from 1 and acts
      // before the code that was sleeping goes on.
      if (on_pause_) on_pause_(pauses_);
    };
    options.now_seconds = [] { return kInstallSecond; };
    options.err_line = fixture_.line_sink();
    return native_install(fixture_.exe(), request, fixture_.paths(), options);
  }

  static std::string read(const fs::path& path) { return testing::read_file(path); }

  NativeOpsFixture fixture_;
  // These totals run on over several installs in one test; a test that installs twice has to reset
  // slept_ itself.
  std::chrono::milliseconds slept_{0};
  int pauses_ = 0;
  std::function<void(int)> on_pause_;
};

// A failed load is final: the install returns before it touches the OpenClaw config, the proof
// file or the install context. The data directory is the exception, because it is made before the
// service step.
TEST_F(NativeInstall, FailedLoadEndsBeforeAnyEntryCodeOrContext) {
  fixture_.fakes().set("launchctl.load_exit", "1");
  const auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeFailed>(outcome));
  EXPECT_EQ(std::get<NativeFailed>(outcome).error, "service install failed: launchctl load failed");
  const std::string plist = fixture_.plist().string();
  // The unload directly precedes the load and names the same plist, which lets an install go over
  // a service that launchd already holds.
  EXPECT_NE(fixture_.fakes().calls().find("launchctl unload " + plist + "\nlaunchctl load " + plist + "\n"),
            std::string::npos)
      << fixture_.fakes().calls();
  EXPECT_FALSE(fs::exists(fixture_.home() / ".openclaw"));
  EXPECT_FALSE(fs::exists(fixture_.data_dir() / "install-proof.txt"));
  // The data directory, made before the service, is private like every agent's.
  EXPECT_EQ(file_mode(fixture_.data_dir()), 0700u);
  EXPECT_FALSE(fs::exists(fixture_.data_dir() / kInstallContextFile));
}

// Without a launchctl that can run (none on the search path, or one that is not executable), the
// install names the daemon's own way to run and writes nothing: no LaunchAgents folder, no plist,
// no data directory, so the probe's answer stays what it was.
TEST_F(NativeInstall, LaunchctlThatCannotStartIsNamed) {
  const fs::path programs = fixture_.root() / "no-programs";
  fs::create_directories(programs);
  // Taken before the first attempt, so the comparison after each attempt shows that a refused
  // install leaves the probed state unchanged.
  const auto before_state = probe_setup_state(fixture_.paths());
  // The first pass finds an empty folder. The second adds a launchctl without execute permission,
  // as a plain file write sets none, and must end in the same message.
  for (const bool present_but_not_executable : {false, true}) {
    SCOPED_TRACE(present_but_not_executable ? "not executable" : "missing");
    if (present_but_not_executable) std::ofstream(programs / "launchctl") << "#!/bin/sh\nexit 0\n";
    fixture_.set_env("PATH", programs.string());
    const auto outcome = install();
    ASSERT_TRUE(std::holds_alternative<NativeFailed>(outcome));
    EXPECT_EQ(std::get<NativeFailed>(outcome).error,
              "service install failed: launchctl not found on the search path: the launchd service step is for "
              "macOS; on this system run the daemon with `tavrel-zizaru serve --watchdog`");
    EXPECT_FALSE(fs::exists(fixture_.home() / "Library"));
    EXPECT_FALSE(fs::exists(fixture_.data_dir()));
    // PATH now names only this folder, so the fake launchctl is out of reach and its call log has
    // to stay without an entry.
    EXPECT_EQ(fixture_.fakes().calls().find("launchctl"), std::string::npos) << fixture_.fakes().calls();
    EXPECT_EQ(probe_setup_state(fixture_.paths()).setup_state, before_state.setup_state);
  }
}

TEST_F(NativeInstall, InstallWritesServiceEntryCodeAndContext) {
  // The responder listens on the daemon's socket before the install starts, so the first probe
  // already gets a healthy answer.
  const auto responder = HealthResponder::on_unix(fixture_.data_dir() / "ipc.sock", kHealthy);
  const auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome)) << std::get<NativeFailed>(outcome).error;
  const auto& installed = std::get<NativeInstalled>(outcome);

  std::string golden = read(fs::path(TAVREL_SETUP_HELPER_GOLDEN) / "service.plist");
  // The golden file writes {ROOT} where the temporary folder belongs. Each round replaces the
  // first mark, 6 characters long, until none is left.
  for (auto at = golden.find("{ROOT}"); at != std::string::npos; at = golden.find("{ROOT}")) {
    golden.replace(at, 6, fixture_.root().string());
  }
  EXPECT_EQ(read(fixture_.plist()), golden);
  // No temporary sibling of the plist may stay behind in the folder that launchd reads.
  EXPECT_FALSE(fs::exists(fs::path(fixture_.plist()).replace_extension("plist.tmp")));
  // Calls made before the service step are cut off, and the rest must match to the end. That fixes
  // the order unload, load, list and then the search for a gateway process, and rules out further
  // calls.
  EXPECT_EQ(fixture_.fakes().calls().substr(fixture_.fakes().calls().find("launchctl")),
            "launchctl unload " + fixture_.plist().string() + "\nlaunchctl load " + fixture_.plist().string() +
                "\nlaunchctl list com.tavrel.zizaru\npgrep -f openclaw.*gate\n");
  // Two seconds before "list", one before the first probe, which the responder answers.
  EXPECT_EQ(slept_, std::chrono::seconds(3));
  EXPECT_TRUE(installed.daemon_running);

  const fs::path config = fixture_.home() / ".openclaw" / "openclaw.json";
  // The home had no OpenClaw config, so the install creates openclaw.json with the nested
  // mcp.servers layout.
  EXPECT_EQ(installed.configured_files, std::vector<std::string>{config.string()});
  const auto written = ordered_json::parse(read(config));
  EXPECT_EQ(
      written,
      (ordered_json{{"mcp", {{"servers", {{"tavrel", mcp_server_entry(fixture_.exe(), fixture_.data_dir())}}}}}}));
  // A config that the install creates is readable by its owner alone. One that already exists
  // keeps its own mode instead.
  EXPECT_EQ(file_mode(config), 0600u);

  // The code is computed again from the fixed second and the executable's content. The same text
  // must be in the outcome, in the proof file and in the log line.
  const std::string code = verification_code(kInstallSecond, "a copied executable");
  EXPECT_EQ(installed.code, code);
  EXPECT_TRUE(std::regex_match(code, std::regex("^TR-[0-9]{10}-[0-9A-F]{4}$"))) << code;
  EXPECT_EQ(read(fixture_.data_dir() / "install-proof.txt"), code);
  EXPECT_EQ(file_mode(fixture_.data_dir() / "install-proof.txt"), 0600u);
  EXPECT_EQ(file_mode(fixture_.data_dir() / kInstallContextFile), 0600u);

  // The context is read back through its own loader, so this covers both the writing and the
  // parsing.
  const auto context = load_install_context(fixture_.data_dir());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->platform, ServicePlatform::kMacosLaunchd);
  EXPECT_EQ(context->service_user, std::nullopt);
  EXPECT_EQ(context->zizaru_path, fixture_.exe());
  // No gateway process was set up in the fakes, so the owner's home is the only target.
  ASSERT_EQ(context->config_targets.size(), 1u);
  EXPECT_EQ(context->config_targets[0].home, fixture_.home());
  EXPECT_EQ(context->config_targets[0].reason, ConfigTargetReason::kPluginOwner);

  EXPECT_TRUE(fixture_.has_line("[setup-helper] installed launchd service: " + fixture_.plist().string()));
  EXPECT_TRUE(fixture_.has_line("[setup-helper] configured MCP in " + config.string() + " for plugin_owner"));
  EXPECT_TRUE(fixture_.has_line("[setup-helper] verification code: " + code));
}

// The first pause is 2 seconds, and one of 1 second comes before each probe. Pause 4 therefore
// precedes probe 3, which is the first to find the responder, and the total is 2 + 3 = 5 seconds.
TEST_F(NativeInstall, DaemonWaitCountsProbes) {
  // Answering from the third probe on.
  std::unique_ptr<HealthResponder> responder;
  on_pause_ = [&](int pause) {
    if (pause == 4) responder = HealthResponder::on_unix(fixture_.data_dir() / "ipc.sock", kHealthy);
  };
  auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  EXPECT_TRUE(std::get<NativeInstalled>(outcome).daemon_running);
  EXPECT_EQ(slept_, std::chrono::seconds(2 + 3));
  // Kept now because the second install overwrites the outcome.
  const auto first_code = std::get<NativeInstalled>(outcome).code;

  // The responder, the hook and the socket file all have to go, so that nothing answers during the
  // second install.
  responder.reset();
  on_pause_ = nullptr;
  slept_ = {};
  fs::remove(fixture_.data_dir() / "ipc.sock");
  // A failing list neither fails the install nor shortens the wait: all kDaemonProbes probes still
  // run, each after its 1 second pause, and the result is daemon_running false with a warning.
  fixture_.fakes().set("launchctl.list_exit", "3");
  outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  EXPECT_FALSE(std::get<NativeInstalled>(outcome).daemon_running);
  EXPECT_EQ(slept_, std::chrono::seconds(2 + kDaemonProbes));
  // The same executable installed again in the same second gets the same code.
  ASSERT_TRUE(first_code);
  EXPECT_EQ(std::get<NativeInstalled>(outcome).code, first_code);
  EXPECT_TRUE(fixture_.has_line("[setup-helper] WARNING: launchd loaded plist but daemon may not be running"));
}

// An existing config.json is edited in place, in the flat mcpServers layout it already uses, and
// no openclaw.json is made next to it.
TEST_F(NativeInstall, ExistingConfigKeepsOrderModeAndGetsABackup) {
  const fs::path config = fixture_.home() / ".openclaw" / "config.json";
  fs::create_directories(config.parent_path());
  const std::string before = "{\n  \"apiKey\": \"sk-1\",\n  \"mcpServers\": {\n    \"a\": {},\n    \"b\": {}\n  }\n}\n";
  std::ofstream(config) << before;
  // This gives 0640, which differs from the 0600 of a newly created config, so the later checks
  // can tell a kept mode from a default one.
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  const auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  // ordered_json holds members in file order, so the names come out as written and show that the
  // new entry went last.
  const auto written = ordered_json::parse(read(config));
  std::vector<std::string> names;
  for (const auto& [name, value] : written["mcpServers"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "tavrel"}));
  // The text before the new entry is compared byte for byte. The only change there is the comma
  // that now has to follow "b".
  EXPECT_TRUE(
      read(config).starts_with("{\n  \"apiKey\": \"sk-1\",\n  \"mcpServers\": {\n    \"a\": {},\n    \"b\": {},\n"));
  EXPECT_EQ(file_mode(config), 0640u);
  // The suffix is added to the full file name, giving config.json.tavrel-backup. The backup holds
  // the content from before the edit and must be no more readable than the config, which can
  // contain keys.
  EXPECT_EQ(read(fs::path(config.string() + ".tavrel-backup")), before);
  EXPECT_EQ(file_mode(fs::path(config.string() + ".tavrel-backup")), 0640u);
  EXPECT_FALSE(fs::exists(fixture_.home() / ".openclaw" / "openclaw.json"));
}

// One config that cannot be parsed costs only that target: it gets a warning, keeps its bytes, and
// the install goes on to the next target and succeeds.
TEST_F(NativeInstall, UnreadableConfigStaysAndTheGatewayTargetFollows) {
  const fs::path broken = fixture_.home() / ".openclaw" / "openclaw.json";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "{\"mcp\": ";
  // The fakes chain two lookups: the gateway pattern gives process 4242, and 4242 gives the user
  // gw-user, whose home is then taken under users_root.
  fixture_.fakes().set("pgrep.tsv", "openclaw.*gate\t4242\n");
  fixture_.fakes().set("ps.tsv", "4242\tgw-user\n");

  const auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  EXPECT_EQ(read(broken), "{\"mcp\": ");
  EXPECT_TRUE(fixture_.has_line_starting("[setup-helper] WARNING: failed to write MCP config to " +
                                         fixture_.home().string() + ": failed to parse config: "));
  const fs::path gateway_config = fixture_.paths().users_root / "gw-user" / ".openclaw" / "openclaw.json";
  // configured_files lists only what was really written, while the context below keeps both
  // targets, including the one whose config failed.
  EXPECT_EQ(std::get<NativeInstalled>(outcome).configured_files, std::vector<std::string>{gateway_config.string()});
  EXPECT_TRUE(fixture_.has_line("[setup-helper] configured MCP in " + gateway_config.string() + " for gateway_user"));
  const auto context = load_install_context(fixture_.data_dir());
  ASSERT_TRUE(context);
  ASSERT_EQ(context->config_targets.size(), 2u);
  EXPECT_EQ(context->config_targets[1],
            (ConfigTarget{fixture_.paths().users_root / "gw-user", "gw-user", ConfigTargetReason::kGatewayUser}));
}

TEST_F(NativeInstall, ConfigThatCannotBeReadIsLeftAlone) {
  // A directory where the file would be: reading fails, and nothing replaces it.
  const fs::path config = fixture_.home() / ".openclaw" / "openclaw.json";
  // The directory is not empty, so a plain remove or a rename of a file onto it would fail as
  // well. The warning must speak of reading, not of parsing.
  fs::create_directories(config / "inside");
  const auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  EXPECT_TRUE(std::get<NativeInstalled>(outcome).configured_files.empty());
  EXPECT_TRUE(fs::is_directory(config / "inside"));
  EXPECT_TRUE(fixture_.has_line_starting("[setup-helper] WARNING: failed to write MCP config to " +
                                         fixture_.home().string() + ": failed to read config: "));
}

// The gateway runs as the user who already is the first target, so it must not be added a second
// time. The name comes from current_user_name with the fixture's environment, so the test works
// under whichever account runs it.
TEST_F(NativeInstall, GatewayOfTheOwnerAddsNoTarget) {
  fixture_.fakes().set("pgrep.tsv", "openclaw.*gate\t4242\n");
  fixture_.fakes().set("ps.tsv", "4242\t" + current_user_name(fixture_.paths().env) + "\n");
  const auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  EXPECT_EQ(std::get<NativeInstalled>(outcome).configured_files.size(), 1u);
  EXPECT_EQ(load_install_context(fixture_.data_dir())->config_targets.size(), 1u);
}

// Two homes with an extensions folder and different owners leave the plugin's owner undecided. The
// install must stop there, even though the request names a user.
TEST_F(NativeInstall, TwoPluginOwnersStopBeforeAnythingIsWritten) {
  for (const auto& [user, uid] : {std::pair{"daemon", 1}, std::pair{"bin", 2}}) {
    const fs::path home = fixture_.paths().users_root / user;
    fs::create_directories(home / ".openclaw" / "extensions");
    // Giving a folder to another user normally needs root, so the test is skipped for ordinary
    // accounts instead of failing.
    if (::chown(home.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)) != 0) {
      GTEST_SKIP() << "changing owners needs root";
    }
  }
  const auto outcome = install(install_request("someone"));
  ASSERT_TRUE(std::holds_alternative<NativeFailed>(outcome));
  const std::string error = std::get<NativeFailed>(outcome).error;
  // Both orders are accepted because a directory listing has no fixed order.
  EXPECT_TRUE(error == "Multiple potential plugin owners: daemon, bin. Use --openclaw-plugin-user." ||
              error == "Multiple potential plugin owners: bin, daemon. Use --openclaw-plugin-user.")
      << error;
  EXPECT_FALSE(fs::exists(fixture_.plist().parent_path()));
  EXPECT_FALSE(fs::exists(fixture_.data_dir()));
}

// The name becomes a folder under users_root, so separators and ".." must not get through. The
// list also covers an empty name, a leading dash, a space and a name of 33 characters. The empty
// call log shows that the refusal comes before any program is run.
TEST_F(NativeInstall, InvalidOpenclawUserIsRefusedBeforeAnyWrite) {
  for (const char* name : {"../etc", "", "-x", "a/b", "abcdefghijklmnopqrstuvwxyz0123456", "a b"}) {
    SCOPED_TRACE(name);
    const auto outcome = install(install_request(name));
    ASSERT_TRUE(std::holds_alternative<NativeFailed>(outcome));
    EXPECT_EQ(std::get<NativeFailed>(outcome).error, std::string("invalid openclaw_user: ") + name);
  }
  EXPECT_EQ(fixture_.fakes().calls(), "");
  EXPECT_FALSE(fs::exists(fixture_.plist().parent_path()));
  EXPECT_FALSE(fs::exists(fixture_.data_dir()));
}

// Dots and dashes inside a name are allowed. The service home is derived from the name, but the
// data directory stays the one from the environment, which outranks a named user's home. The wrong
// owner leads to a warning and not to a failure.
TEST_F(NativeInstall, NamedUserGetsContextAndOwnershipWarnings) {
  const auto outcome = install(install_request("oc.user-1"));
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  const auto context = load_install_context(fixture_.data_dir());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->service_user, "oc.user-1");
  EXPECT_EQ(context->service_home, fixture_.paths().users_root / "oc.user-1");
  // The data directory was created by this process, not by the named user.
  const auto owner = path_owner_name(fixture_.data_dir());
  ASSERT_TRUE(owner);
  EXPECT_TRUE(fixture_.has_line("[setup-helper] WARNING: data dir '" + fixture_.data_dir().string() + "' owned by '" +
                                *owner + "', expected 'oc.user-1'"));
}

// The code needs the executable's bytes. When they cannot be read, the install still succeeds
// without a code or proof file, and the context, written independently of the code, must still be
// there.
TEST_F(NativeInstall, UnreadableExecutableGivesNoCode) {
  fs::remove(fixture_.exe());
  fs::create_directories(fixture_.exe());  // a directory cannot be read as a file
  const auto outcome = install();
  ASSERT_TRUE(std::holds_alternative<NativeInstalled>(outcome));
  EXPECT_EQ(std::get<NativeInstalled>(outcome).code, std::nullopt);
  EXPECT_TRUE(
      fixture_.has_line_starting("[setup-helper] WARNING: install-proof failed: failed to read zizaru binary: "));
  EXPECT_FALSE(fs::exists(fixture_.data_dir() / "install-proof.txt"));
  EXPECT_TRUE(load_install_context(fixture_.data_dir()));
}

TEST_F(NativeInstall, CodeDependsOnTheSecondAndTheBinary) {
  const std::string code = verification_code(1700000000, "binary");
  EXPECT_TRUE(std::regex_match(code, std::regex("^TR-1700000000-[0-9A-F]{4}$"))) << code;
  EXPECT_EQ(verification_code(1700000000, "binary"), code);
  // Known answer: sha256("1700000000" + sha256_hex("binary")) begins with these four hex digits.
  EXPECT_EQ(verification_code(0, ""), "TR-0-692E");
  // Changing either input has to change the code. Four hex digits allow just 65536 values, so
  // these checks hold for the chosen inputs and are no promise that two binaries never share a
  // code.
  EXPECT_NE(verification_code(1700000001, "binary"), code);
  EXPECT_NE(verification_code(1700000000, "binary2"), code);
}

// Takes the sources away one by one to show their rank: the environment variable, the named user's
// home, the system directory if it exists, the data directory in an existing OpenClaw entry, and
// last .tavrel in the own home.
TEST_F(NativeInstall, DataDirectoryRule) {
  NativeOpsFixture& fixture = fixture_;
  const fs::path named_home = fixture.root() / "Users" / "oc";
  const fs::path entry_dir = fixture.root() / "from-entry";
  fs::create_directories(fixture.home() / ".openclaw");
  // The entry is in place from the start, so each earlier answer also shows that a higher source
  // wins over it.
  std::ofstream(fixture.home() / ".openclaw" / "openclaw.json")
      << ordered_json{{"mcp", {{"servers", {{"tavrel", mcp_server_entry("/x", entry_dir)}}}}}}.dump();

  EXPECT_EQ(install_data_dir(named_home, fixture.paths()), fixture.data_dir());
  // An empty variable counts as not set.
  fixture.set_env("TAVREL_DATA_DIR", "");
  EXPECT_EQ(install_data_dir(named_home, fixture.paths()), named_home / ".tavrel");
  fs::create_directories(fixture.paths().system_data_dir);
  // The system directory now exists, yet a named user still gets a directory in their own home.
  EXPECT_EQ(install_data_dir(named_home, fixture.paths()), named_home / ".tavrel");
  EXPECT_EQ(install_data_dir(std::nullopt, fixture.paths()), fixture.paths().system_data_dir);
  // Once the system directory is gone, the lookup falls through to the entry written above.
  fs::remove(fixture.paths().system_data_dir);
  EXPECT_EQ(install_data_dir(std::nullopt, fixture.paths()), entry_dir);
  std::ofstream(fixture.home() / ".openclaw" / "openclaw.json")
      << R"({"mcp":{"servers":{"tavrel":{"env":{"TAVREL_DATA_DIR":""}}}}})";
  // An empty value in the entry is passed over just like an empty environment variable.
  EXPECT_EQ(install_data_dir(std::nullopt, fixture.paths()), fixture.home() / ".tavrel");
}

// Neither path has to exist, as the entry is only text built from them.
ordered_json entry_fixture() { return mcp_server_entry("/opt/t/tavrel-zizaru", "/srv/d"); }

// Comparing the dumped text, not the parsed tree, also fixes the order of the members.
TEST_F(NativeInstall, McpEntryNamesExecutableDataDirAndRelay) {
  EXPECT_EQ(
      entry_fixture().dump(),
      std::string(R"({"command":"/opt/t/tavrel-zizaru","args":["mcp-server"],"env":{"TAVREL_DATA_DIR":"/srv/d",)") +
          R"("TAVREL_RELAY_URL":")" + std::string(kBuiltInRelayUrl) + "\"}}");
}

// One edit of a config text. An empty "before" stands for a config that does not exist yet.
struct PutEntryCase {
  const char* name;
  const char* before;
  McpLayout layout;
  const char* after;  // the expected tree with "E" standing for the entry
};

// A missing or null container is turned into an object, an existing entry is replaced at its old
// position, and a new one goes last among its siblings.
TEST_F(NativeInstall, EntryIsPutInPlaceKeepingEverythingElse) {
  const PutEntryCase cases[] = {
      {"new file", "", McpLayout::kNested, R"({"mcp":{"servers":{"tavrel":"E"}}})"},
      {"flat members keep their order", R"({"mcpServers":{"a":1,"b":2},"x":true})", McpLayout::kFlat,
       R"({"mcpServers":{"a":1,"b":2,"tavrel":"E"},"x":true})"},
      {"existing entry replaced where it was", R"({"mcpServers":{"a":1,"tavrel":{"old":1},"b":2}})", McpLayout::kFlat,
       R"({"mcpServers":{"a":1,"tavrel":"E","b":2}})"},
      {"null mcp becomes an object", R"({"token":"s3cret","mcp":null})", McpLayout::kNested,
       R"({"token":"s3cret","mcp":{"servers":{"tavrel":"E"}}})"},
      {"null servers becomes an object", R"({"mcp":{"servers":null,"y":1}})", McpLayout::kNested,
       R"({"mcp":{"servers":{"tavrel":"E"},"y":1}})"},
      {"missing servers added last", R"({"mcp":{"y":1}})", McpLayout::kNested,
       R"({"mcp":{"y":1,"servers":{"tavrel":"E"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto edited = put_mcp_entry(c.before, c.layout, entry_fixture());
    ASSERT_TRUE(edited) << edited.error();
    std::string expected = c.after;
    // The mark is replaced together with its quotes, 3 characters in all, so the entry lands as an
    // object and not as a string.
    expected.replace(expected.find("\"E\""), 3, entry_fixture().dump());
    // Parsing both sides ignores spacing, but ordered_json still compares members in order, so a
    // moved member fails the case.
    EXPECT_EQ(ordered_json::parse(*edited), ordered_json::parse(expected));
  }
}

// The input has a space before a colon, two after it and an indent of four. Parsing and dumping
// the whole config would lose these, so the edit must insert into the original text.
TEST_F(NativeInstall, EntryEditLeavesOtherBytesAlone) {
  const std::string before = "{\n    \"token\" :  \"abc\",\n    \"mcpServers\": {\n        \"a\": 1\n    }\n}\n";
  const auto edited = put_mcp_entry(before, McpLayout::kFlat, entry_fixture());
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_TRUE(edited->starts_with("{\n    \"token\" :  \"abc\",\n    \"mcpServers\": {\n        \"a\": 1,\n"))
      << *edited;
  EXPECT_TRUE(edited->ends_with("\n    }\n}\n")) << *edited;
}

// A null container may be filled in, but a number, string or array there is the user's own value,
// and the edit refuses rather than overwrite it.
TEST_F(NativeInstall, EntryWithoutAPlaceIsRefused) {
  struct RefusedCase {
    const char* before;
    McpLayout layout;
    const char* error;  // the whole text, or its start when it ends with "..."
  };
  // In the last case the bad byte follows {"a":" , which is 6 characters long, so the reported
  // index is 6.
  const RefusedCase cases[] = {
      {R"({"mcp":5})", McpLayout::kNested, "`mcp` is not an object"},
      {R"({"mcp":{"servers":[]}})", McpLayout::kNested, "`servers` is not an object"},
      {R"({"mcpServers":"x"})", McpLayout::kFlat, "`mcpServers` is not an object"},
      {R"([1])", McpLayout::kFlat, "`(top level)` is not an object"},
      {R"({"mcp":)", McpLayout::kNested, "failed to parse config: ..."},
      {"{\"a\":\"\xff\"}", McpLayout::kNested,
       "failed to parse config: invalid utf-8 sequence of 1 bytes from index 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const auto edited = put_mcp_entry(c.before, c.layout, entry_fixture());
    ASSERT_FALSE(edited);
    const std::string expected = c.error;
    // For a cut-off text only the fixed start is compared, after the three dots are taken off;
    // what follows is the parser's own wording.
    if (expected.ends_with("...")) {
      EXPECT_TRUE(edited.error().starts_with(expected.substr(0, expected.size() - 3))) << edited.error();
    } else {
      EXPECT_EQ(edited.error(), expected);
    }
  }
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
