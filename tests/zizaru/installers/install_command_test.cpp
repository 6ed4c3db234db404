// The install command's body on real files in a temporary home: the manifest re-verification that
// guards every write (dry runs and uninstalls included), the skip warning, auto mode's statuses and
// per-host lines, profile planning against the registry, and the registry following only
// independent, real, successful runs.

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/host_adapters/host_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/profiles_registry.hpp"
#include "zizaru/installers/install_command.hpp"
#include "zizaru/relay/relay_build_config.hpp"

namespace tavrel::zizaru::installers {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps the fixture's bytes as they are on disk. A fixture that cannot be opened
// yields an empty string rather than a failure here, so a wrong name shows up later, in the test
// that uses the text.
std::string installcmd_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVREL_RELEASE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The key file may end in newlines or spaces, which are not part of the hex key handed to the
// seams. The emptiness check comes first because back() on an empty string is undefined.
std::string installcmd_test_key() {
  std::string key = installcmd_fixture("test.pub");
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

// Parents are created first because ofstream does not make directories. An existing file is
// replaced, and the temporary stream closes at the end of the statement, so a run started on the
// next line reads the full text.
void installcmd_put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Any read failure becomes "<missing>", not just an absent file. registry_json compares against
// this exact text, so the two must change together.
std::string installcmd_get(const fs::path& path) {
  auto text = agent::host_adapters::read_host_file(path);
  return text ? *text : "<missing>";
}

// Every regular file under `root`, relative, with its bytes.
std::map<std::string, std::string> installcmd_tree(const fs::path& root) {
  // The map sorts by relative path, so two snapshots compare equal whatever order the directory
  // iterator returns. Directories are not recorded: a newly created empty folder goes unnoticed in
  // such a comparison, which is why the fresh-home test asks fs::is_empty instead.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = installcmd_get(entry.path());
  }
  return files;
}

size_t installcmd_count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count separately: "aa"
  // is found twice in "aaa". For a needle such as "WARN:", which cannot overlap itself, this is
  // the plain number of occurrences.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Nothing has to exist at this path. The zizaru_path seam returns it, and the tests look for it as
// the command in the written host files.
constexpr const char* kInstallCmdExe = "/opt/tavrel/bin/tavrel-zizaru";
constexpr const char* kInstallCmdSkipWarning =
    "WARN: --skip-verify bypasses Ed25519 manifest re-verify (M13). Only use when a trusted install.sh just wrote "
    "the manifest.\n";

// One temporary home with everything a run can see or report. The home, both streams and the scan
// counter live as long as the fixture, so several runs on one fixture build on each other's files
// and their messages pile up in out and err. Tests that need a clean start make a new fixture.
struct InstallCmdFixture {
  test::TempDir home;
  // The initializer reads home, so home must stay declared above it. The directory is not created
  // here; it appears when a test puts a manifest in it.
  fs::path data = home / "d";
  std::ostringstream out;
  std::ostringstream err;
  int scans = 0;
  std::vector<ListedProcess> processes;

  InstallSeams seams() {
    InstallSeams s;
    s.env = [home = home.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
    // This lambda captures the fixture by pointer, since it has to bump scans and read the
    // processes a test sets later. The returned seams must therefore not be used after the fixture
    // is gone, nor the fixture moved in between.
    s.list_processes = [this] {
      ++scans;
      return processes;
    };
    s.zizaru_path = [] { return base::Expected<fs::path, std::string>(fs::path(kInstallCmdExe)); };
    s.manifest_key_hex = installcmd_test_key();
    s.out = &out;
    s.err = &err;
    return s;
  }
  // Seams are rebuilt on every call, so a test that wants to replace one has to take seams(),
  // change it and call run_install directly, as the executable path test does.
  base::Expected<int, InstallError> run(InstallOptions options) { return run_install(options, data, seams()); }
  void put_signed_manifest() { installcmd_put(data / "manifest.json", installcmd_fixture("manifest.signed.json")); }
  nlohmann::json registry_json() {
    // The registry lives under the home's .tavrel, not in the data folder passed to run. A null
    // result means the file could not be read, which lets tests tell "no registry written" from a
    // registry whose profiles list is empty. Text that is not JSON makes parse throw and fails the
    // test.
    const std::string text = installcmd_get(home / ".tavrel/profiles.json");
    if (text == "<missing>") return nullptr;
    return nlohmann::json::parse(text);
  }
};

// Verification is skipped unless a caller asks for it, so tests about other behaviour need no
// manifest. Such runs do print the skip warning, which tests comparing the whole of err must
// include.
InstallOptions installcmd_options(InstallHost host, bool skip_verify = true) {
  InstallOptions options;
  options.host = host;
  options.skip_verify = skip_verify;
  return options;
}

// Without a verified manifest nothing at all is written: not by a dry run, not by an uninstall,
// not in auto mode. A manifest signed with the test key lets the same run through.
TEST(InstallCommand, ManifestGuardsEveryWrite) {
  struct ManifestCase {
    const char* label;
    const char* manifest;  // fixture name; nullptr: no file
    InstallHost host;
    bool dry_run;
    bool uninstall;
    const char* expected;  // the error's display, up to its end
  };
  // {m} stands for the manifest path, which is not known until the fixture has made its temporary
  // home. The tampered case stops after the colon, so the reason that follows there is left open.
  const std::vector<ManifestCase> cases = {
      {"missing, auto", nullptr, InstallHost::kAuto, false, false,
       "manifest signature verify failed: cannot read manifest {m}: No such file or directory (os error 2). Run "
       "install.sh first or pass --skip-verify at your own risk."},
      {"missing, dry run", nullptr, InstallHost::kCursor, true, false,
       "manifest signature verify failed: cannot read manifest {m}: No such file or directory (os error 2). Run "
       "install.sh first or pass --skip-verify at your own risk."},
      {"unsigned, uninstall", "manifest.unsigned.json", InstallHost::kCursor, false, true,
       "manifest signature verify failed: manifest signature invalid at {m}: upgrade: E01: tavrel.json signature "
       "missing. Re-run install.sh to re-fetch a signed manifest, or pass --skip-verify if you understand the risk."},
      {"tampered", "manifest.tampered.json", InstallHost::kCursor, false, false,
       "manifest signature verify failed: manifest signature invalid at {m}: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InstallCmdFixture f;
    // The host file already holds a tavrel entry with another command. An install would replace it
    // and an uninstall would remove it, so either kind of write would change the bytes compared
    // below.
    installcmd_put(f.home / ".cursor/mcp.json", "{\"mcpServers\": {\"tavrel\": {\"command\": \"old\"}}}\n");
    if (c.manifest != nullptr) installcmd_put(f.data / "manifest.json", installcmd_fixture(c.manifest));
    // Taken after the setup writes and before the run, so a difference later can come from the run
    // alone.
    const auto before = installcmd_tree(f.home.path());
    InstallOptions options = installcmd_options(c.host, false);
    options.dry_run = c.dry_run;
    options.uninstall = c.uninstall;
    const auto result = f.run(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, InstallError::Kind::kManifestVerify);
    EXPECT_EQ(result.error().variant(), "ManifestVerify");
    std::string expected = c.expected;
    // Replaces the three characters of {m}. A new case must contain the placeholder, since find
    // would otherwise return npos and replace would throw std::out_of_range.
    expected.replace(expected.find("{m}"), 3, (f.data / "manifest.json").string());
    EXPECT_TRUE(result.error().display().starts_with(expected)) << result.error().display();
    EXPECT_EQ(installcmd_tree(f.home.path()), before);
    EXPECT_EQ(f.out.str(), "");
    EXPECT_EQ(f.err.str(), "");
    // Zero scans matters most for the auto case: verification fails before any attempt to look for
    // running hosts.
    EXPECT_EQ(f.scans, 0);
  }

  // The counterpart to the refusals: the same checking mode with a good manifest. There is no
  // Cursor file beforehand, so the install also has to create the file and its folder. No WARN may
  // appear, because verification was not skipped.
  InstallCmdFixture f;
  f.put_signed_manifest();
  const auto result = f.run(installcmd_options(InstallHost::kCursor, false));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 0);
  EXPECT_NE(installcmd_get(f.home / ".cursor/mcp.json").find(kInstallCmdExe), std::string::npos);
  EXPECT_EQ(f.err.str().find("WARN"), std::string::npos);
}

// The skip warning comes first and once, also when auto mode runs several hosts.
TEST(InstallCommand, SkipWarningOnceThenOneLinePerHost) {
  InstallCmdFixture f;
  // Two existing host files are enough for auto mode to choose Cursor and Codex. The zero scan
  // count at the end shows that the process list is not consulted when files already identify
  // hosts.
  installcmd_put(f.home / ".cursor/mcp.json", "{}\n");
  installcmd_put(f.home / ".codex/config.toml", "model = \"x\"\n");
  const auto result = f.run(installcmd_options(InstallHost::kAuto));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, 0);
  const std::string err = f.err.str();
  EXPECT_TRUE(err.starts_with(kInstallCmdSkipWarning)) << err;
  EXPECT_EQ(installcmd_count(err, "WARN:"), 1u);
  EXPECT_LT(err.find("[Cursor] running install...\n"), err.find("[Codex] running install...\n"));
  EXPECT_NE(installcmd_get(f.home / ".codex/config.toml").find("[mcp_servers.tavrel]"), std::string::npos);
  EXPECT_EQ(f.scans, 0);
}

TEST(InstallCommand, AutoStatuses) {
  {
    SCOPED_TRACE("nothing found: status 1 after a scan");
    InstallCmdFixture f;
    // With no host file in the home, detection falls back to the process list, hence one scan. The
    // listed process still does not count as a host, so the run ends with status 1 and a message,
    // not with an error.
    f.processes = {{"claude", "/usr/bin/claude"}};  // Claude Code is never found by the scan
    const auto result = f.run(installcmd_options(InstallHost::kAuto));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 1);
    EXPECT_EQ(f.err.str(), std::string(kInstallCmdSkipWarning) + "No supported MCP hosts detected on this machine.\n");
    EXPECT_EQ(f.scans, 1);
  }
  {
    SCOPED_TRACE("the second of three hosts fails: status 2, the third still written");
    InstallCmdFixture f;
    installcmd_put(f.home / ".claude.json", "{}\n");
    // The object is cut off, so parsing fails, but the file's existence still gets Cursor
    // detected. The test later expects these exact bytes back, since a file that cannot be parsed
    // must not be overwritten.
    const std::string broken = "{\"mcpServers\": \n";
    installcmd_put(f.home / ".cursor/mcp.json", broken);
    // An empty file suffices for detection and is also valid TOML, so Codex can be installed after
    // Cursor fails.
    installcmd_put(f.home / ".codex/config.toml", "");
    const auto result = f.run(installcmd_options(InstallHost::kAuto));
    // In auto mode a host's failure is printed and folded into status 2 while the result still
    // holds a value. When one host is named explicitly, the failure comes back as the error
    // instead, as the refusal cases below show.
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, 2);
    const std::string err = f.err.str();
    EXPECT_NE(err.find("\n[Cursor] ERROR: host installer: parse existing JSON: "), std::string::npos) << err;
    EXPECT_LT(err.find("[Cursor] ERROR"), err.find("[Codex] running install..."));
    EXPECT_EQ(installcmd_get(f.home / ".cursor/mcp.json"), broken);
    const auto claude = nlohmann::json::parse(installcmd_get(f.home / ".claude.json"));
    EXPECT_EQ(claude["mcpServers"]["tavrel"]["env"]["TAVREL_PROFILE_ID"], "claude-code") << err;
    EXPECT_NE(installcmd_get(f.home / ".codex/config.toml").find("TAVREL_PROFILE_ID = \"codex\""), std::string::npos);
    // The failed host has no record; the others have theirs.
    std::vector<std::string> ids;
    // Kept in a named variable because the loop takes a reference into it. Looping over
    // registry_json()["profiles"] directly would, before C++23, leave that reference pointing into
    // a destroyed temporary.
    const auto registry = f.registry_json();
    for (const auto& record : registry["profiles"]) ids.push_back(record["profile_id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"claude-code", "codex"}));
  }
  {
    SCOPED_TRACE("a profile id with auto fails before detection, with no host installed");
    InstallCmdFixture f;
    InstallOptions options = installcmd_options(InstallHost::kAuto);
    // One id cannot serve several hosts, so the combination is refused up front. The home is empty
    // here: had detection run first, the outcome would have been status 1 and one scan, as in the
    // first block.
    options.profile = "work";
    const auto result = f.run(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "host installer: --profile cannot be used with --host auto; install one host explicitly");
    EXPECT_EQ(f.scans, 0);
  }
}

// Refused profiles stop the run before any host file is touched.
TEST(InstallCommand, RefusedProfilesWriteNothing) {
  struct RefusalCase {
    const char* label;
    std::optional<std::string> profile;
    bool legacy_identity;
    const char* registered;  // a profiles.json to start from, or nullptr
    const char* expected;
  };
  // The first two cases differ in where the conflict comes from: "codex" is refused for Cursor
  // with no registry at all, while "work" is refused because the given registry assigns it to
  // Codex. The last case names no profile, so the refusal comes from the existing identity file
  // alone.
  const std::vector<RefusalCase> cases = {
      {"another host kind's own id", "codex", false, nullptr,
       "host installer: profile id codex is reserved for host_kind codex; refusing to register it for host_kind "
       "cursor"},
      {"an id registered to another host kind", "work", false,
       R"({"schema_version":1,"default_mode":"independent","profiles":[{"profile_id":"work","host_kind":"codex",)"
       R"("scope":"user","mode":"independent","data_dir":"/x","ipc_transport":"uds","ipc_endpoint":"/x/ipc.sock",)"
       R"("service_label":"l","service_managed":false,"created_at":"unix:1","updated_at":"unix:1"}]})",
       "host installer: profile id work already belongs to host_kind codex; refusing to shadow it with host_kind "
       "cursor"},
      {"an invalid id", "Work", false, nullptr, "host installer: profile id Work must start with a lowercase letter"},
      {"a legacy shared identity", std::nullopt, true, nullptr,
       "host installer: Legacy shared Tavrel install detected with active identity. Use --profile-mode shared to keep "
       "existing behavior, or wait for the explicit migration tool in a later rc."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InstallCmdFixture f;
    installcmd_put(f.home / ".cursor/mcp.json", "{}\n");
    // Two bytes of text are enough for agent.db to count as an active identity here, so the
    // planner is not expected to open it as a database.
    if (c.legacy_identity) installcmd_put(f.home / ".tavrel/agent.db", "db");
    if (c.registered != nullptr) installcmd_put(f.home / ".tavrel/profiles.json", c.registered);
    const auto before = installcmd_tree(f.home.path());
    InstallOptions options = installcmd_options(InstallHost::kCursor);
    options.profile = c.profile;
    const auto result = f.run(options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, InstallError::Kind::kHost);
    EXPECT_EQ(result.error().display(), c.expected);
    // The snapshot includes the starting profiles.json and agent.db where a case has them, so this
    // also shows that a refusal neither rewrites the registry nor migrates the old identity.
    EXPECT_EQ(installcmd_tree(f.home.path()), before);
  }
}

// Only an independent, real, successful run changes the registry; uninstall takes the record out
// after the host file was cleaned. The entry's environment points the server at the profile.
TEST(InstallCommand, RegistryFollowsIndependentInstalls) {
  // The steps share one home and their order matters: the dry run and the shared install must
  // leave no registry behind, otherwise the single record expected after the independent install
  // would prove nothing.
  InstallCmdFixture f;
  const fs::path cursor = f.home / ".cursor/mcp.json";
  installcmd_put(cursor, "{}\n");

  InstallOptions dry = installcmd_options(InstallHost::kCursor);
  dry.dry_run = true;
  ASSERT_TRUE(f.run(dry));
  EXPECT_TRUE(f.registry_json().is_null());
  EXPECT_EQ(installcmd_get(cursor), "{}\n");
  // The proposed change goes to out, headed by the path of the file it would alter.
  EXPECT_TRUE(f.out.str().starts_with("--- " + cursor.string() + "\n+++ (proposed)\n")) << f.out.str();

  InstallOptions shared = installcmd_options(InstallHost::kCursor);
  shared.profile_mode = ProfileMode::Shared;
  ASSERT_TRUE(f.run(shared));
  EXPECT_TRUE(f.registry_json().is_null());
  auto entry = nlohmann::json::parse(installcmd_get(cursor))["mcpServers"]["tavrel"];
  // Equality on the whole entry shows that a shared install writes no env key at all, rather than
  // an empty one.
  EXPECT_EQ(entry, nlohmann::json::parse(R"({"command":"/opt/tavrel/bin/tavrel-zizaru","args":["mcp-server"]})"));

  // The options leave profile_mode at its default, which plans an independent profile. The shared
  // entry from the previous step is still in the file and gets updated with the environment.
  ASSERT_TRUE(f.run(installcmd_options(InstallHost::kCursor)));
  const fs::path profile_dir = f.home / ".tavrel/profiles/cursor";
  entry = nlohmann::json::parse(installcmd_get(cursor))["mcpServers"]["tavrel"];
  // nlohmann reads this list of string pairs as an object. The comparison is exact, so an
  // additional variable would fail it; TAVREL_IPC_ADDR, for instance, is not expected here.
  EXPECT_EQ(entry["env"], nlohmann::json({{"TAVREL_DATA_DIR", profile_dir.string()},
                                          {"TAVREL_HOST_KIND", "cursor"},
                                          {"TAVREL_PROFILE_ID", "cursor"},
                                          {"TAVREL_RELAY_URL", std::string(kBuiltInRelayUrl)}}));
  const auto registry = f.registry_json();
  ASSERT_EQ(registry["profiles"].size(), 1u);
  EXPECT_EQ(registry["profiles"][0]["profile_id"], "cursor");
  EXPECT_EQ(registry["profiles"][0]["host_kind"], "cursor");
  EXPECT_EQ(registry["profiles"][0]["data_dir"], profile_dir.string());
  EXPECT_EQ(registry["profiles"][0]["mcp_config_path"], cursor.string());

  // A host step that did not end with status 0 leaves the record alone.
  auto plan = plan_install_profile(InstallHost::kCursor, std::nullopt, kInstallCmdExe, ProfileMode::Independent, false,
                                   f.seams().env);
  ASSERT_TRUE(plan) << plan.error();
  // The second argument is the host step's status. With 1 the call still succeeds, but the record
  // made by the install above must stay as it was.
  ASSERT_TRUE(record_install_profile(*plan, 1, true, false, f.seams().env));
  EXPECT_EQ(f.registry_json()["profiles"].size(), 1u);

  InstallOptions uninstall = installcmd_options(InstallHost::kCursor);
  uninstall.uninstall = true;
  ASSERT_TRUE(f.run(uninstall));
  EXPECT_EQ(installcmd_get(cursor), "{}\n");
  // The registry file remains with an empty profiles list. That differs from the null seen after
  // the dry run, when no file had been written.
  EXPECT_TRUE(f.registry_json()["profiles"].empty());
}

// An uninstall in a home that never saw an install finds nothing to take out and leaves the home
// exactly as empty as it was: no host file, no registry, no registry lock, no data folder.
TEST(InstallCommand, UninstallInFreshHomeCreatesNothing) {
  for (const InstallHost host : {InstallHost::kHermes, InstallHost::kClaudeDesktop, InstallHost::kClaudeCode,
                                 InstallHost::kCursor, InstallHost::kCodex, InstallHost::kAuto}) {
    SCOPED_TRACE(install_host_text(host));
    InstallCmdFixture f;
    InstallOptions uninstall = installcmd_options(host);
    uninstall.uninstall = true;
    const auto result = f.run(uninstall);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, host == InstallHost::kAuto ? 1 : 0);  // auto finds no host to uninstall from
    // is_empty also notices stray empty folders, which the file snapshot would miss. The message
    // adds the file count and whether .tavrel exists, to tell a leftover folder from a leftover
    // file.
    EXPECT_TRUE(fs::is_empty(f.home.path())) << installcmd_tree(f.home.path()).size() << " files, "
                                             << fs::exists(f.home / ".tavrel");
  }
}

// Each host's file as a user wrote it, with no Tavrel entry: an uninstall leaves it byte for byte
// and says so; the first install keeps those bytes as "<name>.tavrel-original", which no later
// install or uninstall replaces.
TEST(InstallCommand, FirstBytesAreKeptAndAnUninstallWithoutAnEntryWritesNothing) {
  struct Row {
    InstallHost host;
    const char* file;
    const char* first;
    const char* label;  // the outcome lines' prefix
  };
  // Each text has details that parsing and writing it back could lose: comments, uneven spacing,
  // compact JSON, a missing final newline. Several also hold an empty mcpServers, which an
  // uninstall could be tempted to tidy away. Hermes has an empty label because its outcome lines
  // carry no host prefix.
  const Row rows[] = {
      {InstallHost::kHermes, ".hermes/config.yaml",
       "# my settings\nmodel: big   # the large one\nmcp_servers:\n  other:\n    command: o\n", ""},
      {InstallHost::kCursor, ".cursor/mcp.json", "{\"mcpServers\": {}, \"x\": 1}\n", "[cursor] "},
      {InstallHost::kClaudeDesktop, "Library/Application Support/Claude/claude_desktop_config.json",
       "{\n    \"mcpServers\": {}\n}", "[claude-desktop] "},
      {InstallHost::kClaudeCode, ".claude.json", "{\"theme\":\"dark\",\"mcpServers\":{}}\n", "[claude-code] "},
      {InstallHost::kCodex, ".codex/config.toml", "# codex\n[mcp_servers.other]\ncommand = \"o\"\n", "[codex] "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(install_host_text(row.host));
    InstallCmdFixture f;
    const fs::path file = f.home / row.file;
    installcmd_put(file, row.first);
    const fs::path original = agent::host_adapters::original_path_for(file);
    const fs::path backup = agent::host_adapters::backup_path_for(file);
    InstallOptions uninstall = installcmd_options(row.host);
    uninstall.uninstall = true;

    ASSERT_TRUE(f.run(uninstall));
    EXPECT_EQ(installcmd_get(file), row.first);
    EXPECT_NE(f.err.str().find(std::string(row.label) + "no changes needed for " + file.string() + " (already absent)"),
              std::string::npos)
        << f.err.str();
    // Neither copy may exist yet: with nothing to take out, the file is not written and so nothing
    // is backed up.
    EXPECT_FALSE(fs::exists(original));
    EXPECT_FALSE(fs::exists(backup));

    ASSERT_TRUE(f.run(installcmd_options(row.host)));
    const std::string installed = installcmd_get(file);
    EXPECT_NE(installed, row.first);
    // The two copies follow different rules. The original is set by the first install and then
    // stays fixed; the backup holds the bytes from just before the latest write. After the
    // uninstall the backup therefore equals the installed text, while the original still equals
    // the first text, even after a second install.
    EXPECT_EQ(installcmd_get(original), row.first);
    ASSERT_TRUE(f.run(uninstall));
    EXPECT_EQ(installcmd_get(backup), installed);
    ASSERT_TRUE(f.run(installcmd_options(row.host)));
    EXPECT_EQ(installcmd_get(original), row.first);
  }
}

// A configuration file that is a symbolic link into the user's dotfiles stays a link: the file it
// names is edited, with its backups beside it. A link naming nothing is refused, naming both.
TEST(InstallCommand, SymlinkedConfigurationStaysALink) {
  InstallCmdFixture f;
  const fs::path link = f.home / ".claude.json";
  const fs::path real = f.home / "dotfiles" / "claude.json";
  const std::string first = "{\n  \"theme\": \"dark\"\n}\n";
  installcmd_put(real, first);
  // The target is relative and resolves against the link's own folder, the home. Reading the link
  // back must give this same relative text, so replacing it with an absolute link would fail too.
  fs::create_symlink("dotfiles/claude.json", link);
  InstallOptions install = installcmd_options(InstallHost::kClaudeCode);
  install.profile_mode = ProfileMode::Shared;
  InstallOptions uninstall = install;
  uninstall.uninstall = true;

  ASSERT_TRUE(f.run(install));
  // Renaming a finished temporary file over the link's path would turn the link into a regular
  // file and leave the dotfiles copy stale. The write has to go to the resolved target, which is
  // also why the copies are looked for beside the real file and not beside the link.
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "dotfiles/claude.json");
  EXPECT_NE(installcmd_get(real).find("\"tavrel\""), std::string::npos);
  EXPECT_EQ(installcmd_get(agent::host_adapters::original_path_for(real)), first);
  EXPECT_FALSE(fs::exists(agent::host_adapters::backup_path_for(link)));
  EXPECT_FALSE(fs::exists(agent::host_adapters::original_path_for(link)));
  ASSERT_TRUE(f.run(uninstall));
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(installcmd_get(real), first);

  const fs::path dangling = f.home / ".cursor" / "mcp.json";
  fs::create_directories(dangling.parent_path());
  // The dotfiles folder exists from the first half and just the file is absent, so a write through
  // the link could have created it. The run must refuse instead. The expected message joins the
  // link's folder and its target without normalizing, so the ".." stays in the path.
  fs::create_symlink("../dotfiles/cursor.json", dangling);
  const auto refused = f.run(installcmd_options(InstallHost::kCursor));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "host installer: atomic write " + dangling.string() + ": " + dangling.string() +
                                           " is a symbolic link to " + (dangling.parent_path() / "../dotfiles/cursor.json").string() +
                                           ", which does not exist");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_FALSE(fs::exists(f.home / "dotfiles" / "cursor.json"));
}

TEST(InstallCommand, ServerEnvironmentTable) {
  ProfilePlan plan;
  plan.profile_id = "work";
  plan.host_kind = HostKind::Codex;
  plan.data_dir = "/h/.tavrel/profiles/work";
  plan.ipc_endpoint = "127.0.0.1:7788";
  plan.mode = ProfileMode::Shared;
  // A shared plan gives no environment, even though the profile fields are filled in.
  EXPECT_FALSE(build_server_env(plan));

  plan.mode = ProfileMode::Independent;
  // The endpoint still holds a TCP address, but with the uds transport TAVREL_IPC_ADDR must not be
  // among the names. Switching to kTcp below makes that same endpoint appear.
  plan.ipc_transport = IpcTransport::kUds;
  auto env = build_server_env(plan);
  ASSERT_TRUE(env);
  std::vector<std::string> names;
  for (const auto& [name, value] : *env) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"TAVREL_DATA_DIR", "TAVREL_HOST_KIND", "TAVREL_PROFILE_ID",
                                             "TAVREL_RELAY_URL"}));
  EXPECT_EQ(env->at("TAVREL_DATA_DIR"), "/h/.tavrel/profiles/work");
  EXPECT_EQ(env->at("TAVREL_HOST_KIND"), "codex");

  plan.ipc_transport = IpcTransport::kTcp;
  // The byte 0xff cannot occur in valid UTF-8. The environment value must carry the replacement
  // character U+FFFD instead, which is the three bytes ef bf bd expected below, so the value can
  // be written into JSON or TOML.
  plan.data_dir = std::string("/h/\xff");
  env = build_server_env(plan);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->at("TAVREL_IPC_ADDR"), "127.0.0.1:7788");
  EXPECT_EQ(env->at("TAVREL_DATA_DIR"), "/h/\xef\xbf\xbd");
}

TEST(InstallCommand, ExecutablePathAndHermes) {
  const auto own = resolve_zizaru_path();
  ASSERT_TRUE(own) << own.error();
  // On Linux /proc/self/exe links to the running program, so the resolved path has to be that of
  // this test binary.
  EXPECT_EQ(*own, fs::canonical("/proc/self/exe"));

  InstallCmdFixture f;
  InstallSeams seams = f.seams();
  // Replaces one seam and leaves the others working, so the failure can come from nothing but the
  // path lookup. No .codex folder may appear, which means the path is resolved before the host's
  // file is created.
  seams.zizaru_path = [] {
    return base::Expected<fs::path, std::string>(base::unexpected(std::string("current_exe() failed: gone")));
  };
  const auto failed = run_install(installcmd_options(InstallHost::kCodex), f.data, seams);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "cannot resolve zizaru binary path: current_exe() failed: gone");
  EXPECT_FALSE(fs::exists(f.home / ".codex"));

  // Hermes: taking out an entry that is not there; putting it in without a manifest writes the
  // entry and no push IPC file.
  InstallOptions uninstall = installcmd_options(InstallHost::kHermes);
  uninstall.uninstall = true;
  const auto removed = f.run(uninstall);
  ASSERT_TRUE(removed) << removed.error().display();
  // Having nothing to remove counts as success for a named host, so the status is 0 and the
  // absence is reported as a message.
  EXPECT_EQ(*removed, 0);
  EXPECT_NE(f.err.str().find("no Hermes config found at any of"), std::string::npos) << f.err.str();
  const auto installed = f.run(installcmd_options(InstallHost::kHermes));
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_NE(installcmd_get(f.home / ".hermes/config.yaml").find("  tavrel:\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.home / ".hermes/tavrel-push-ipc"));
  EXPECT_FALSE(fs::exists(f.home / "Library"));
  // The earlier uninstall added no record, so the single one comes from the Hermes install, which
  // is registered like the other hosts.
  EXPECT_EQ(f.registry_json()["profiles"].size(), 1u);
}

}  // namespace
}  // namespace tavrel::zizaru::installers
