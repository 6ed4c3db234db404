// Which OpenClaw profile the resolver picks, in a temporary home with a stub `ps` first on PATH that
// logs its arguments and prints a prepared process list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/openclaw_profile.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;

// Creates the parent directories too, so writing an openclaw.json also makes its state directory.
// Truncation lets a test replace a file with shorter content.
void openclaw_write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A missing file gives an empty string.
std::string openclaw_read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

constexpr const char* kOpenclawTavrelEntry = R"({"mcp":{"servers":{"tavrel":{"command":"x"}}}})";

// Gives each test its own empty home and a stub `ps` that at first lists nothing. A test then adds
// state directories, a process list or a hint and calls resolve(), so each source can be tried
// alone or against the others.
class OpenclawProfile : public ::testing::Test {
 protected:
  // The members are declared further down but are built before this body runs, so home() and bin()
  // can be used here.
  OpenclawProfile() {
    fs::create_directories(home());
    fs::create_directories(bin());
    set_ps("");
  }

  fs::path home() const { return root_ / "home"; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path argv_log() const { return root_ / "ps.argv"; }

  // The stub prints `listing` and exits with `status`; with `hang` it sleeps far past any limit.
  void set_ps(const std::string& listing, int status = 0, bool hang = false) {
    // The listing is printed from a file instead of being placed in the script, so quotes and
    // backslashes in it need no shell escaping.
    openclaw_write(root_ / "ps.out", listing);
    // Writes one argument per line, which lets a test compare the exact command line.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argv_log().string() + "'\n";
    // With exec the sleep takes the place of the shell, so ending the started process ends the
    // sleep as well and leaves no child behind.
    script += hang ? "exec sleep 10\n" : "cat '" + (root_ / "ps.out").string() + "'\nexit " + std::to_string(status) + "\n";
    openclaw_write(bin() / "ps", script);
    ::chmod((bin() / "ps").c_str(), 0755);
    // Clears the log of earlier runs: if it exists later, `ps` has run since this call.
    fs::remove(argv_log());
  }

  agent::OrderedJson resolve(std::optional<std::string> profile, std::map<std::string, std::string> env = {}) {
    // emplace keeps a value that is already there, so a test can pass its own HOME or PATH. By
    // default the stub's directory comes before the system ones, and its `ps` is found first.
    env.emplace("HOME", home().string());
    env.emplace("PATH", bin().string() + ":/usr/bin:/bin");
    seams_.env = test::env_of(std::move(env));
    OpenclawResolverInput input;
    input.profile = std::move(profile);
    return resolve_openclaw_profile(input, seams_);
  }

  std::string text(const agent::OrderedJson& doc, const char* member) const { return doc.at(member).get<std::string>(); }

  test::TempDir root_;
  // Kept between calls of resolve(), which replaces only env; a time limit set by a test stays in
  // force for its later calls.
  OpenclawResolverSeams seams_;
};

TEST_F(OpenclawProfile, WorkHintGivesItsPathsWithoutReadingTheProcessList) {
  const std::string h = home().string();
  const auto doc = resolve("work");
  // Comparing the whole text also fixes the order of the members and the indentation.
  EXPECT_EQ(doc.dump(2), "{\n"
                         "  \"status\": \"resolved\",\n"
                         "  \"profile_name\": \"work\",\n"
                         "  \"state_dir\": \"" + h + "/.openclaw-work\",\n"
                         "  \"config_path\": \"" + h + "/.openclaw-work/openclaw.json\",\n"
                         "  \"schema_kind\": \"v1\",\n"
                         "  \"extensions_dir\": \"" + h + "/.openclaw-work/extensions/tavrel\",\n"
                         "  \"skills_dir\": \"" + h + "/.openclaw-work/skills\",\n"
                         "  \"source\": \"explicit_hint\",\n"
                         "  \"confidence\": \"high\",\n"
                         "  \"warnings\": [\n"
                         "    \"explicit hint resolved to " + h +
                         "/.openclaw-work but state dir does not exist yet — will be created on install\"\n"
                         "  ]\n"
                         "}");
  // The constructor removed the log, so its absence shows that an explicit hint is answered
  // without starting `ps`.
  EXPECT_FALSE(fs::exists(argv_log()));

  // The only warning was about the missing directory, so it goes once the directory exists.
  fs::create_directories(home() / ".openclaw-work");
  EXPECT_TRUE(resolve("work").at("warnings").empty());
}

struct OpenclawHintCase {
  const char* name;
  // nullopt means the option was not given, which differs from an empty string: the empty one
  // still hides the variable.
  std::optional<std::string> profile;
  std::optional<std::string> env_value;
  std::string profile_name;
  std::string state_dir;  // under the home directory
  std::string source;
  std::vector<std::string> warnings;  // "*" stands for any one warning
};

// The home and the process list are empty here, so a hint that is dropped falls through to
// default_fallback. A path-like name is reported in a warning, while a variable that is not UTF-8
// is passed over without one.
TEST_F(OpenclawProfile, HintsComeFromTheOptionThenTheVariable) {
  const std::string not_found = "no OpenClaw state directory found under $HOME";
  const OpenclawHintCase cases[] = {
      {"default maps to .openclaw", "default", std::nullopt, "default", ".openclaw", "explicit_hint", {"*"}},
      {"variable alone", std::nullopt, "work", "work", ".openclaw-work", "explicit_hint", {"*"}},
      {"option over variable", "lab", "work", "lab", ".openclaw-lab", "explicit_hint", {"*"}},
      {"empty option suppresses the variable", "", "work", "default", ".openclaw", "default_fallback", {not_found}},
      {"empty variable", std::nullopt, "", "default", ".openclaw", "default_fallback", {not_found}},
      {"variable not UTF-8", std::nullopt, "w\xff", "default", ".openclaw", "default_fallback", {not_found}},
      {"path-like option dropped", "../x", std::nullopt, "default", ".openclaw", "default_fallback",
       {"ignored profile hint ../x: not a valid OpenClaw profile name", not_found}},
      {"slash in variable dropped", std::nullopt, "a/b", "default", ".openclaw", "default_fallback",
       {"ignored profile hint a/b: not a valid OpenClaw profile name", not_found}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env;
    // Set only when the case has a value, which keeps an absent variable apart from an empty one.
    if (c.env_value) env["TAVREL_OPENCLAW_PROFILE"] = *c.env_value;
    const auto doc = resolve(c.profile, env);
    EXPECT_EQ(text(doc, "profile_name"), c.profile_name);
    EXPECT_EQ(text(doc, "state_dir"), (home() / c.state_dir).string());
    EXPECT_EQ(text(doc, "source"), c.source);
    const auto& warnings = doc.at("warnings");
    // Must stop the test on a mismatch, because the loop indexes both lists with the same i.
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      if (c.warnings[i] != "*") {
        EXPECT_EQ(warnings[i].get<std::string>(), c.warnings[i]);
      }
    }
  }
}

// "default" means a gateway that names no profile; nullopt means the line is no gateway or names
// an unfit profile. An unfit name does not turn into "default". Names must match as whole words,
// so "my-gateway" and "openclaw-cli" don't count. In "--profile= --profile=b" the empty value is
// skipped and b is taken. Tabs and the no-break space U+00A0 separate words as well.
TEST_F(OpenclawProfile, GatewayLinesAndTheirProfiles) {
  const std::pair<const char*, std::optional<std::string>> lines[] = {
      {"/usr/bin/node /usr/lib/node_modules/openclaw/bin/openclaw gateway --profile lab", "lab"},
      {"openclaw-gateway --profile=lab", "lab"},
      {"/opt/oc/openclaw-gateway", "default"},
      {"'openclaw-gateway'", "default"},
      {R"(C:\Program Files\oc\openclaw-gateway.exe --profile work)", "work"},
      {"CommandLine=\"C:\\oc\\openclaw.exe\" gateway", "default"},
      {"  openclaw\tgateway\u00a0--profile   x  ", "x"},
      {"openclaw gateway --profile= --profile=b", "b"},
      {"openclaw gateway --profile", "default"},
      {"openclaw status", std::nullopt},
      {"openclaw my-gateway", std::nullopt},
      {"gateway openclaw-cli", std::nullopt},
      {"", std::nullopt},
      {"openclaw gateway --profile ../../etc", std::nullopt},
      {"openclaw-gateway --profile=a/b", std::nullopt},
      {"openclaw-gateway --profile ..", std::nullopt},
  };
  for (const auto& [line, profile] : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(gateway_line_profile(line), profile);
  }
}

// A CommandLine= prefix, matching outer quotes and a lower-case .exe are removed, and both slash
// kinds end a directory. Nested quotes go too: "'/a/b'" inside double quotes gives b. A lone or
// mismatched quote stays, as does the upper-case ending in node.EXE, and a path that ends in a
// slash gives an empty name.
TEST_F(OpenclawProfile, ExecutableBasename) {
  const std::pair<const char*, const char*> tokens[] = {
      {"openclaw", "openclaw"},
      {"/usr/local/bin/openclaw-gateway", "openclaw-gateway"},
      {"'openclaw-gateway'", "openclaw-gateway"},
      {R"(C:\oc\openclaw-gateway.exe)", "openclaw-gateway"},
      {"CommandLine='/x/openclaw'", "openclaw"},
      {"CommandLine=", ""},
      {"\"'/a/b'\"", "b"},
      {"/x/", ""},
      {"'", "'"},
      {"''", ""},
      {"'a\"", "'a\""},
      {"node.EXE", "node.EXE"},
  };
  for (const auto& [token, expected] : tokens) {
    SCOPED_TRACE(token);
    EXPECT_EQ(executable_basename(token), expected);
  }
}

// A name becomes part of a directory name under the home, so separators are refused, as are the
// special names "." and "..", though "..a" is allowed. The length runs from 1 to 64; spaces and
// non-ASCII letters are refused.
TEST_F(OpenclawProfile, ProfileNamesThatMayBecomePaths) {
  for (const std::string& good :
       {std::string("default"), std::string("a"), std::string("Work_2.x-y"), std::string("..a"), std::string(64, 'n')}) {
    EXPECT_TRUE(is_valid_openclaw_profile_name(good)) << good;
  }
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string(65, 'n'),
                                std::string("a b"), std::string("a/b"), std::string("a\\b"), std::string("é")}) {
    EXPECT_FALSE(is_valid_openclaw_profile_name(bad)) << bad;
  }
}

TEST_F(OpenclawProfile, RunningGatewayOfThisUserDecidesFirstLineWins) {
  // The first two lines are no gateways and the third has an unfit profile, so the fourth decides
  // with "lab" and the last is never used. The carriage return after "lab" must not become part of
  // the name.
  set_ps("bash\r\nopenclaw status\nopenclaw gateway --profile a/b\n/usr/bin/node /x/openclaw gateway --profile lab\r\n"
         "openclaw-gateway --profile=other\n");
  // These two directories alone would make the answer ambiguous; the running gateway outranks
  // them. Its own .openclaw-lab does not exist, and unlike with an explicit hint that brings no
  // warning.
  fs::create_directories(home() / ".openclaw");
  fs::create_directories(home() / ".openclaw-work");
  const auto doc = resolve(std::nullopt);
  EXPECT_EQ(text(doc, "profile_name"), "lab");
  EXPECT_EQ(text(doc, "state_dir"), (home() / ".openclaw-lab").string());
  EXPECT_EQ(text(doc, "source"), "running_gateway_argv");
  EXPECT_EQ(text(doc, "confidence"), "high");
  EXPECT_EQ(text(doc, "status"), "resolved");
  EXPECT_TRUE(doc.at("warnings").empty());
  // -U limits the list to this user's processes, and the empty title in "args=" suppresses the
  // header line.
  EXPECT_EQ(openclaw_read(argv_log()), "-U\n" + std::to_string(::getuid()) + "\n-o\nargs=\n");

  set_ps("openclaw-gateway\n");
  const auto plain = resolve(std::nullopt);
  EXPECT_EQ(text(plain, "profile_name"), "default");
  EXPECT_EQ(text(plain, "source"), "running_gateway_argv");
}

TEST_F(OpenclawProfile, AProcessListThatFailsOrHangsIsSkipped) {
  fs::create_directories(home() / ".openclaw-work");
  // The listing names "lab", but the exit status 1 makes the whole output worthless, so the one
  // state directory decides.
  set_ps("openclaw-gateway --profile=lab\n", 1);
  EXPECT_EQ(text(resolve(std::nullopt), "source"), "single_candidate_fallback");

  set_ps("openclaw-gateway --profile=lab\n", 0, /*hang=*/true);
  seams_.ps_time_limit = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(text(resolve(std::nullopt), "profile_name"), "work");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(200));  // it did wait for the stub
  // The stub sleeps for ten seconds, so finishing in under five shows that the resolver gave up at
  // its limit and did not wait for the stub to end.
  EXPECT_LT(took, std::chrono::seconds(5));

  fs::remove(bin() / "ps");  // no ps at all
  // PATH holds only the emptied stub directory, since with the default one the system's own `ps`
  // would be found.
  EXPECT_EQ(text(resolve(std::nullopt, {{"PATH", bin().string()}}), "profile_name"), "work");
}

TEST_F(OpenclawProfile, OneStateDirectoryIsABestEffortAnswer) {
  fs::create_directories(home() / ".openclaw");
  // A directory alone says little about which profile is in use, hence the low confidence; the
  // tavrel entry written below raises it to medium.
  auto doc = resolve(std::nullopt);
  EXPECT_EQ(text(doc, "status"), "resolved_best_effort");
  EXPECT_EQ(text(doc, "profile_name"), "default");
  EXPECT_EQ(text(doc, "source"), "single_candidate_fallback");
  EXPECT_EQ(text(doc, "confidence"), "low");

  openclaw_write(home() / ".openclaw" / "openclaw.json", kOpenclawTavrelEntry);
  doc = resolve(std::nullopt);
  EXPECT_EQ(text(doc, "source"), "state_dir_active_mcp");
  EXPECT_EQ(text(doc, "confidence"), "medium");
  EXPECT_TRUE(doc.at("warnings").empty());

  // Neither a bare ".openclaw-", a plain file, nor a name that could leave the home is a candidate.
  fs::create_directories(home() / ".openclaw-");
  fs::create_directories(home() / ".openclaw-a b");
  openclaw_write(home() / ".openclaw-file", "x");
  // Had any of the three names counted, there would be two candidates and the status would be
  // ambiguous.
  EXPECT_EQ(text(resolve(std::nullopt), "status"), "resolved_best_effort");
}

TEST_F(OpenclawProfile, TwoStateDirectoriesAreAmbiguousAndFailOnlyWhenStrict) {
  fs::create_directories(home() / ".openclaw-work");
  fs::create_directories(home() / ".openclaw");
  // The names are listed in sorted order, although the work directory was made first.
  const std::string head = "found 2 candidate profile(s) (default, work); ";
  const std::string tail = "; pass --openclaw-profile <name> or set TAVREL_OPENCLAW_PROFILE to disambiguate";
  const std::pair<std::vector<const char*>, std::string> registrations[] = {
      {{}, "no profile carries an active tavrel MCP registration"},
      {{".openclaw-work"},
       "profile 'work' carries an `mcp.servers.tavrel` entry but it may be stale (no running gateway signal); "
       "cannot confirm it is the active profile"},
      {{".openclaw-work", ".openclaw"}, "2 profiles carry `mcp.servers.tavrel` entries (default, work)"},
  };
  // The home is shared by all rounds and the files stay, so the rounds must go from no
  // registration to one and then to both.
  for (const auto& [dirs, middle] : registrations) {
    SCOPED_TRACE(middle);
    for (const char* dir : dirs) openclaw_write(home() / dir / "openclaw.json", kOpenclawTavrelEntry);
    const auto doc = resolve(std::nullopt);
    EXPECT_EQ(text(doc, "status"), "ambiguous");
    // Even when only "work" is registered, the ambiguous answer falls back to the default profile
    // and leaves the choice to the user.
    EXPECT_EQ(text(doc, "profile_name"), "default");
    EXPECT_EQ(text(doc, "state_dir"), (home() / ".openclaw").string());
    EXPECT_EQ(text(doc, "source"), "ambiguous");
    EXPECT_EQ(doc.at("warnings"), agent::OrderedJson::array({head + middle + tail}));
    std::ostringstream out;
    EXPECT_EQ(print_openclaw_resolution(doc, true, out), 2);
    // Strict mode changes the exit code to 2 but still prints the document. This check must come
    // before the next call, which writes to the same stream.
    EXPECT_EQ(out.str(), doc.dump(2) + "\n");
    EXPECT_EQ(print_openclaw_resolution(doc, false, out), 0);
  }
}

TEST_F(OpenclawProfile, NothingFoundIsNoFailureEvenWhenStrict) {
  const auto doc = resolve(std::nullopt);
  EXPECT_EQ(text(doc, "status"), "not_found");
  EXPECT_EQ(text(doc, "source"), "default_fallback");
  EXPECT_EQ(text(doc, "confidence"), "low");
  EXPECT_EQ(doc.at("warnings"), agent::OrderedJson::array({"no OpenClaw state directory found under $HOME"}));
  std::ostringstream out;
  // Strict mode fails on an ambiguous answer; here there is nothing to choose between, so the code
  // stays 0.
  EXPECT_EQ(print_openclaw_resolution(doc, true, out), 0);
}

TEST_F(OpenclawProfile, AHomeThatIsNotUtf8GivesTheWritersError) {
  OpenclawResolverInput input;
  input.profile = "work";
  // The byte 0xff can't occur in UTF-8, so a path containing it can't be written as a JSON string.
  // The result is then a lone error member instead of a profile. The home is given in the input
  // here, not through HOME.
  input.home = fs::path("/tmp/h\xff");
  const auto doc = resolve_openclaw_profile(input, seams_);
  EXPECT_EQ(doc.dump(), R"({"error":"path contains invalid UTF-8 characters"})");
}

// The key has to be present, whatever its value, so null counts. Each level above it must be an
// object: an array under "servers" fails even when an element holds the key. Text that doesn't
// parse gives false, not an exception.
TEST_F(OpenclawProfile, McpEntryNeedsTheWholeObjectPath) {
  const std::pair<const char*, bool> files[] = {
      {kOpenclawTavrelEntry, true},
      {R"({"mcp":{"servers":{"tavrel":null}}})", true},
      {R"({"mcp":{"servers":{"other":{}}}})", false},
      {R"({"mcp":{"servers":[{"tavrel":{}}]}})", false},
      {R"({"mcp":"servers"})", false},
      {R"([{"mcp":{}}])", false},
      {R"({"mcp":{"servers":{"tavrel":{}}})", false},  // cut short
  };
  test::TempDir dir;
  EXPECT_FALSE(state_dir_has_mcp_entry(dir.path()));  // no file
  for (const auto& [content, expected] : files) {
    SCOPED_TRACE(content);
    // The same file is overwritten in each round, so a result depends on the current content
    // alone.
    openclaw_write(dir.path() / "openclaw.json", content);
    EXPECT_EQ(state_dir_has_mcp_entry(dir.path()), expected);
  }
}

}  // namespace
}  // namespace tavrel::zizaru
