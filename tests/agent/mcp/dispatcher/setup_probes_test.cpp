/*
 * Runs the setup probes on made-up machines and compares what they report about proxies,
 * passphrase files, agent hosts, profile variables and the kind of install. Most tests are tables
 * of cases: a map stands in for the process environment, and files written under one temporary
 * directory stand in for the home and data directories. That directory is shared by the cases of a
 * test, so a loop rewrites or removes its file before each probe. The file probes answer Unknown
 * when a file cannot be read or parsed, and No when it parses but lacks the expected entry.
 */
#include "agent/mcp/dispatcher/setup_probes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/agent/mcp/dispatcher/probe_answer_print.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/fake_env.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

using test::env_of;

// Replaces an existing file, so a loop can reuse one path. The stream is a temporary that closes
// at the end of its statement, so the bytes are in the file before a probe opens it.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A temporary home with the files each probe reads, and sources that never reach the machine's own
// service files or user database.
class SetupProbes : public testing::Test {
 protected:
  // Without an account_home the user database seems to know no home directory, and a probe that
  // falls back on it finds nothing.
  ProbeSources sources(Env env, std::optional<fs::path> account_home = std::nullopt) const {
    ProbeSources s;
    s.env = env_of(std::move(env));
    // Service files that may name a data directory. They do not exist until a test writes them.
    s.data_dir_files = {dir_ / "zizaru.env", dir_ / "tavrel-zizaru.service"};
    // Captured by value, since the function is called after sources() has returned.
    s.account_home = [account_home] { return account_home; };
    return s;
  }
  // Only names the directory; it comes into being when a test first writes below it.
  fs::path home() const { return dir_ / "home"; }
  fs::path path(const std::string& name) const { return dir_ / name; }

 private:
  test::TempDir dir_;
};

// The path appears as the probe reached it: for a linked file that is the link, not its target.
std::string passphrase_warning(const fs::path& file) {
  return "TAVREL_MASTER_PASSPHRASE env var is set while " + file.string() +
         " is also available; remove the env var from your agent host config for 0600-only storage. See "
         "docs/runbooks/hermes-passphrase-cleanup.md";
}

constexpr const char* kPassphraseSuggestion =
    "Remove TAVREL_MASTER_PASSPHRASE from your agent host config; the daemon will read the 0600 auto-passphrase "
    "file. See docs/runbooks/hermes-passphrase-cleanup.md.";

TEST_F(SetupProbes, ProxyPrecedence) {
  struct Case {
    Env env;
    // The variable's name as it was found, upper or lower case, then "=" and its value.
    std::optional<std::string> expected;
  };
  // The WSS variable wins over the HTTPS one and that over the ALL one, in either case of letters.
  // An empty value or one that is not UTF-8 is passed over: with HTTPS_PROXY empty, all_proxy is
  // reported. NO_PROXY alone counts as no proxy.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"NO_PROXY", "*"}}, std::nullopt},
      {{{"HTTPS_PROXY", ""}, {"all_proxy", "http://p:1"}}, "all_proxy=http://p:1"},
      {{{"WSS_PROXY", "http://w:1"}, {"HTTPS_PROXY", "http://h:2"}}, "WSS_PROXY=http://w:1"},
      {{{"wss_proxy", "http://w:1"}, {"HTTPS_PROXY", "http://h:2"}}, "wss_proxy=http://w:1"},
      {{{"https_proxy", "http://h:2"}, {"ALL_PROXY", "http://a:3"}}, "https_proxy=http://h:2"},
      {{{"HTTPS_PROXY", "http://h\xff:2"}, {"ALL_PROXY", "http://a:3"}}, "ALL_PROXY=http://a:3"},
      {{{"all_proxy", "socks5://a:3"}}, "all_proxy=socks5://a:3"},
  };
  for (const Case& c : cases) {
    const SetupDiagnostics result = collect_setup_diagnostics(sources(c.env));
    EXPECT_EQ(result.detected_proxy_env, c.expected) << c.expected.value_or("(none)");
    // The flag has to agree with the text: set exactly when a proxy variable was found.
    EXPECT_EQ(result.proxy_used_by_daemon, c.expected.has_value());
    EXPECT_TRUE(result.warnings.empty());
    EXPECT_FALSE(result.mismatch_warning || result.suggestion || result.last_error);
  }
}

// The value is handed to the host's model: its password must not travel with it.
TEST_F(SetupProbes, ProxyCredentialsMasked) {
  // With this file and the passphrase variable both present, the result also carries a warning and
  // a suggestion, so the search below covers those texts too.
  write_file(path("data/auto-passphrase"), "p");
  const SetupDiagnostics result = collect_setup_diagnostics(sources({{"https_proxy", "http://u:pw-7f3a@h:3128"},
                                                                     {"TAVREL_DATA_DIR", path("data").string()},
                                                                     {"TAVREL_MASTER_PASSPHRASE", "x"}}));
  // User name and password are replaced together by ***, while scheme, host and port stay
  // readable.
  EXPECT_EQ(result.detected_proxy_env, "https_proxy=http://***@h:3128");
  EXPECT_TRUE(result.proxy_used_by_daemon);
  std::string everything = result.detected_proxy_env.value_or("") + result.suggestion.value_or("");
  for (const std::string& warning : result.warnings) everything += warning;
  EXPECT_EQ(everything.find("pw-7f3a"), std::string::npos) << everything;
}

TEST_F(SetupProbes, PassphraseWarning) {
  write_file(path("data/auto-passphrase"), "p");
  // This file also exists in the case of the service file, where HOME is set as well, so that case
  // shows that the directory named by the service file comes before the one under HOME.
  write_file(home() / ".tavrel/auto-passphrase", "p");
  write_file(path("service-data/auto-passphrase"), "p");
  fs::create_directories(path("empty"));
  fs::create_directories(path("linked"));
  fs::create_symlink(path("data/auto-passphrase"), path("linked/auto-passphrase"));
  fs::create_directories(path("dangling"));
  // The target is never created, so the link exists but leads nowhere.
  fs::create_symlink(path("gone"), path("dangling/auto-passphrase"));

  // A warning needs both halves: a passphrase that is non-empty UTF-8, and a passphrase file that
  // can be reached in the data directory. That directory comes from TAVREL_DATA_DIR, else from a
  // service file, else from HOME.
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> service_file;  // content of the service environment file
    std::optional<fs::path> warned_file;
  };
  const std::string home_text = home().string();
  const Case cases[] = {
      {"the file of TAVREL_DATA_DIR",
       {{"TAVREL_MASTER_PASSPHRASE", "x"}, {"TAVREL_DATA_DIR", path("data").string()}},
       std::nullopt,
       path("data/auto-passphrase")},
      {"the file under HOME", {{"TAVREL_MASTER_PASSPHRASE", "x"}, {"HOME", home_text}}, std::nullopt,
       home() / ".tavrel/auto-passphrase"},
      {"the directory a service file names",
       {{"TAVREL_MASTER_PASSPHRASE", "x"}, {"HOME", home_text}},
       "TAVREL_DATA_DIR=" + path("service-data").string() + "\n",
       path("service-data/auto-passphrase")},
      {"a link to the file counts",
       {{"TAVREL_MASTER_PASSPHRASE", "x"}, {"TAVREL_DATA_DIR", path("linked").string()}},
       std::nullopt,
       path("linked/auto-passphrase")},
      {"a dangling link does not",
       {{"TAVREL_MASTER_PASSPHRASE", "x"}, {"TAVREL_DATA_DIR", path("dangling").string()}},
       std::nullopt,
       std::nullopt},
      {"no file", {{"TAVREL_MASTER_PASSPHRASE", "x"}, {"TAVREL_DATA_DIR", path("empty").string()}}, std::nullopt,
       std::nullopt},
      {"an empty passphrase", {{"TAVREL_MASTER_PASSPHRASE", ""}, {"TAVREL_DATA_DIR", path("data").string()}},
       std::nullopt, std::nullopt},
      {"a passphrase that is not UTF-8",
       {{"TAVREL_MASTER_PASSPHRASE", "\xff"}, {"TAVREL_DATA_DIR", path("data").string()}},
       std::nullopt,
       std::nullopt},
      {"no passphrase", {{"TAVREL_DATA_DIR", path("data").string()}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Written for each case, empty when the case has no content; otherwise the line of the
    // service-file case would still be there for the cases after it.
    write_file(path("zizaru.env"), c.service_file.value_or(""));
    const SetupDiagnostics result = collect_setup_diagnostics(sources(c.env));
    if (c.warned_file) {
      // Compared as a whole list, so a second warning would fail as well.
      EXPECT_EQ(result.warnings, std::vector<std::string>{passphrase_warning(*c.warned_file)}) << c.name;
      EXPECT_EQ(result.suggestion, kPassphraseSuggestion) << c.name;
    } else {
      EXPECT_TRUE(result.warnings.empty()) << c.name;
      EXPECT_EQ(result.suggestion, std::nullopt) << c.name;
    }
    EXPECT_FALSE(result.detected_proxy_env || result.proxy_used_by_daemon) << c.name;
  }
}

TEST_F(SetupProbes, HostDetection) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content of host-detection.json
    ProbeAnswer expected;
  };
  // Yes takes a hermes text that is neither empty nor "none", or an openclaw text that is exactly
  // "present". Valid JSON of another shape is No; JSON that does not parse, bytes that are not
  // UTF-8 and a missing file are Unknown.
  const Case cases[] = {
      {"hermes with a version", R"({"hermes":"0.4.1","openclaw":"absent"})", ProbeAnswer::Yes},
      {"openclaw present", R"({"openclaw":"present"})", ProbeAnswer::Yes},
      {"hermes none", R"({"hermes":"none"})", ProbeAnswer::No},
      {"hermes empty", R"({"hermes":"","openclaw":"absent"})", ProbeAnswer::No},
      {"openclaw in another case", R"({"openclaw":"Present"})", ProbeAnswer::No},
      {"members of other types", R"({"hermes":5,"openclaw":true})", ProbeAnswer::No},
      {"a repeated member keeps its last value", R"({"hermes":"none","hermes":"1.0"})", ProbeAnswer::Yes},
      {"an array", R"(["hermes","present"])", ProbeAnswer::No},
      {"a text", R"("present")", ProbeAnswer::No},
      {"invalid JSON", R"({"hermes":"1.0")", ProbeAnswer::Unknown},
      {"bytes that are not UTF-8", "{\"hermes\":\"1\xff\"}", ProbeAnswer::Unknown},
      {"no file", std::nullopt, ProbeAnswer::Unknown},
  };
  for (const Case& c : cases) {
    const fs::path file = home() / ".tavrel/host-detection.json";
    // Removing a file that is not there is no error, so the first pass works too. Without this the
    // "no file" case would read what an earlier case left.
    fs::remove(file);
    if (c.file) write_file(file, *c.file);
    EXPECT_EQ(read_host_detection(env_of({{"HOME", home().string()}})), c.expected) << c.name;
  }
}

TEST_F(SetupProbes, HostDetectionFileLocation) {
  const std::string yes = R"({"openclaw":"present"})";
  // Both places under the data directory hold a file that would give Yes, so an answer of Unknown
  // shows that neither was read.
  write_file(path("data/.tavrel/host-detection.json"), yes);
  write_file(path("data/host-detection.json"), yes);
  EXPECT_EQ(read_host_detection(env_of({{"TAVREL_DATA_DIR", path("data").string()}})), ProbeAnswer::Unknown)
      << "without HOME; the data directory is not consulted";
  EXPECT_EQ(read_host_detection(env_of({{"HOME", home().string()}, {"TAVREL_DATA_DIR", path("data").string()}})),
            ProbeAnswer::Unknown);

  // The directory name holds a byte that is not UTF-8, and the file below it must still be found.
  // The openclaw probe differs: it drops such a HOME and asks the user database.
  const fs::path odd_home = path("h\xff");
  write_file(odd_home / ".tavrel/host-detection.json", yes);
  EXPECT_EQ(read_host_detection(env_of({{"HOME", odd_home.string()}})), ProbeAnswer::Yes)
      << "HOME counts in any encoding";

  // The path exists but cannot be read as a file, which counts as Unknown and not as No.
  fs::create_directories(home() / ".tavrel/host-detection.json");
  EXPECT_EQ(read_host_detection(env_of({{"HOME", home().string()}})), ProbeAnswer::Unknown) << "a directory";
}

TEST_F(SetupProbes, OpenclawRegistration) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // content of openclaw.json
    ProbeAnswer expected;
  };
  // What counts is that the key mcp.servers.tavrel exists, with objects all the way down to it;
  // its value may even be null. An array at one of those levels gives No, even when the right key
  // lies inside it.
  const Case cases[] = {
      {"registered", R"({"mcp":{"servers":{"other":{},"tavrel":{"command":"tavrel-zizaru"}}}})", ProbeAnswer::Yes},
      {"an entry that is null", R"({"mcp":{"servers":{"tavrel":null}}})", ProbeAnswer::Yes},
      {"servers as an array", R"({"mcp":{"servers":[{"tavrel":{}}]}})", ProbeAnswer::No},
      {"another server only", R"({"mcp":{"servers":{"other":{}}}})", ProbeAnswer::No},
      {"mcp as an array", R"({"mcp":[]})", ProbeAnswer::No},
      {"no mcp", R"({"servers":{"tavrel":{}}})", ProbeAnswer::No},
      {"an array", R"([{"mcp":{"servers":{"tavrel":{}}}}])", ProbeAnswer::No},
      {"invalid JSON", "{mcp:{}}", ProbeAnswer::Unknown},
      {"no file", std::nullopt, ProbeAnswer::Unknown},
  };
  for (const Case& c : cases) {
    const fs::path file = home() / ".openclaw/openclaw.json";
    // Clears the previous case's file, so that "no file" really has none.
    fs::remove(file);
    if (c.file) write_file(file, *c.file);
    EXPECT_EQ(openclaw_mcp_registered(sources({{"HOME", home().string()}})), c.expected) << c.name;
  }
}

TEST_F(SetupProbes, OpenclawHomeDirectory) {
  const fs::path account = path("account");
  // The account's file has the entry and the one under HOME has not, so the answer tells which of
  // them was read.
  write_file(account / ".openclaw/openclaw.json", R"({"mcp":{"servers":{"tavrel":{}}}})");
  write_file(home() / ".openclaw/openclaw.json", R"({"mcp":{"servers":{}}})");
  struct Case {
    const char* name;
    Env env;
    std::optional<fs::path> account_home;
    ProbeAnswer expected;
  };
  // A HOME that is non-empty UTF-8 settles the matter: its No stands, and the account's file is
  // not tried after it. In the other cases the user database gives the directory, and with no
  // directory from either the answer is Unknown.
  const Case cases[] = {
      {"HOME first", {{"HOME", home().string()}}, account, ProbeAnswer::No},
      {"HOME unset: the user database", {}, account, ProbeAnswer::Yes},
      {"HOME empty: the user database", {{"HOME", ""}}, account, ProbeAnswer::Yes},
      {"HOME not UTF-8: the user database", {{"HOME", home().string() + "\xff"}}, account, ProbeAnswer::Yes},
      {"no home directory at all", {}, std::nullopt, ProbeAnswer::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openclaw_mcp_registered(sources(c.env, c.account_home)), c.expected) << c.name;
  }
}

TEST_F(SetupProbes, ProfileVariables) {
  struct Case {
    const char* name;
    Env env;
    // Profile id, host kind and mode, in that order.
    ProfileEnvInfo expected;
    // The current profile is read on its own and does not touch the other three: " p1 " is
    // returned with its blanks while the id stays "shared".
    std::optional<std::string> current;
  };
  // A value that is blank, Unicode blanks included, or not UTF-8 counts as not set; others are
  // kept untrimmed. An unset mode follows the id: "shared" without one, "independent" with one. A
  // given mode is taken only in its exact spelling, so "Shared" gives "unknown" and does not fall
  // back on the id.
  const Case cases[] = {
      {"nothing set", {}, {"shared", "unknown", "shared"}, std::nullopt},
      {"an id of blanks", {{"TAVREL_PROFILE_ID", " \t"}}, {"shared", "unknown", "shared"}, std::nullopt},
      {"an id of Unicode blanks", {{"TAVREL_PROFILE_ID", "\xc2\xa0\xe3\x80\x80"}}, {"shared", "unknown", "shared"},
       std::nullopt},
      {"an id that is not UTF-8", {{"TAVREL_PROFILE_ID", "w\xff"}}, {"shared", "unknown", "shared"}, std::nullopt},
      {"an id makes the profile independent", {{"TAVREL_PROFILE_ID", "work"}}, {"work", "unknown", "independent"},
       std::nullopt},
      {"a provided value is not trimmed", {{"TAVREL_PROFILE_ID", " work "}, {"TAVREL_HOST_KIND", " hermes"}},
       {" work ", " hermes", "independent"}, std::nullopt},
      {"mode Shared is no mode", {{"TAVREL_PROFILE_ID", "work"}, {"TAVREL_PROFILE_MODE", "Shared"}},
       {"work", "unknown", "unknown"}, std::nullopt},
      {"mode shared kept with an id", {{"TAVREL_PROFILE_ID", "work"}, {"TAVREL_PROFILE_MODE", "shared"}},
       {"work", "unknown", "shared"}, std::nullopt},
      {"mode independent without an id", {{"TAVREL_PROFILE_MODE", "independent"}},
       {"shared", "unknown", "independent"}, std::nullopt},
      {"a blank mode is not provided", {{"TAVREL_PROFILE_ID", "work"}, {"TAVREL_PROFILE_MODE", "  "}},
       {"work", "unknown", "independent"}, std::nullopt},
      {"the current profile unchanged", {{"TAVREL_CURRENT_PROFILE", " p1 "}}, {"shared", "unknown", "shared"},
       " p1 "},
      {"a blank current profile", {{"TAVREL_CURRENT_PROFILE", " \n"}}, {"shared", "unknown", "shared"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(profile_env_info(env_of(c.env)), c.expected) << c.name;
    EXPECT_EQ(current_profile_env(env_of(c.env)), c.current) << c.name;
  }
}

TEST_F(SetupProbes, InstallKindByExecutablePath) {
  struct Case {
    std::optional<std::string> path;
    std::string_view expected;
  };
  // The build directories are looked for first: /usr/local/bin/target/debug/tavrel-zizaru is a
  // dev_build although it also lies under an install directory. Letter case matters, and a path
  // that ends in target/debug has no file below it and stays unknown. Paths are judged as text, so
  // those with backslashes are recognised on this platform too.
  const Case cases[] = {
      {"/usr/local/bin/target/debug/tavrel-zizaru", "dev_build"},
      {"/home/u/src/zizaru/target/release/tavrel-zizaru", "dev_build"},
      {"C:\\src\\target\\debug\\tavrel-zizaru.exe", "dev_build"},
      {"D:\\w\\target\\release\\tavrel-zizaru.exe", "dev_build"},
      {"/home/u/.tavrel/bin/tavrel-zizaru", "managed_install"},
      {"/home/u/.local/bin/tavrel-zizaru", "managed_install"},
      {"/usr/local/bin/tavrel-zizaru", "managed_install"},
      {"C:\\Users\\u\\AppData\\Local\\Tavrel\\tavrel-zizaru.exe", "managed_install"},
      {"C:\\Program Files\\Tavrel\\tavrel-zizaru.exe", "managed_install"},
      {"/home/u/.local/bin/\xff/tavrel-zizaru", "managed_install"},
      {"/usr/bin/tavrel-zizaru", "unknown"},
      {"/src/Target/Debug/tavrel-zizaru", "unknown"},
      {"/src/target/debug", "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const Case& c : cases) {
    // An empty optional stands for an executable whose path could not be found out; its kind is
    // unknown.
    const auto executable = c.path ? std::optional<fs::path>(*c.path) : std::nullopt;
    EXPECT_EQ(detect_install_kind(executable), c.expected) << c.path.value_or("(none)");
  }
  const auto running = running_executable_path();
  ASSERT_TRUE(running);
  // canonical() follows the /proc link to the real file, so the function has to return the
  // resolved path and not the link.
  EXPECT_EQ(*running, fs::canonical("/proc/self/exe"));
}

TEST_F(SetupProbes, ToolsSummaryLineAppendedOnce) {
  const std::string line(kToolsSummaryLine);
  // Pins the length in bytes, so a change of the line's wording fails here first; the cases below
  // build on the constant and would follow the change unnoticed.
  ASSERT_EQ(line.size(), 110u);
  struct Case {
    std::string text;
    bool append;
    std::string expected;
  };
  // The line is joined with ". ", even to an empty text, which then starts with the full stop. A
  // text that already holds the line, also in its middle, comes back unchanged, so appending twice
  // adds it once.
  const Case cases[] = {
      {"", true, ". " + line},
      {"", false, ""},
      {"Paired with Ann", true, "Paired with Ann. " + line},
      {"Paired with Ann", false, "Paired with Ann"},
      {"Done. " + line + " Bye", true, "Done. " + line + " Bye"},
  };
  for (const Case& c : cases) EXPECT_EQ(tools_summary_text(c.text, c.append), c.expected) << c.text;
}

}  // namespace
}  // namespace tavrel::agent::mcp
