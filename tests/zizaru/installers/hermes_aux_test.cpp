// The Hermes push IPC files against a real HTTP server on loopback and manifests signed with the
// release test key: which manifest entries count and when the manifest must be signed, unsafe
// paths, the download order that stops at the first failure, the files and LaunchAgent written
// (with a recording launchctl first on the PATH), and the Hermes install that writes its YAML only
// after every file verified.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/host_adapters/host_file.hpp"
#include "agent/skills/package.hpp"
#include "base/version.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/signed_manifest.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_http_server.hpp"
#include "zizaru/installers/hermes.hpp"
#include "zizaru/installers/hermes_aux.hpp"
#include "zizaru/installers/install_command.hpp"

namespace tavrel::zizaru::installers {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::skills::sha256_hex;

// Takes the Hermes step from a manifest in a data directory through download and verification to
// the files, the LaunchAgent and the YAML entry. The early tests call the reading, verifying and
// installing functions one at a time; later ones run install_hermes or the whole install command.
// HermesAuxFixture holds what they act on: a temporary home, a loopback server and a script in
// place of launchctl. The server's request counts and the script's call log show what was not
// attempted, which matters as much here as the files written. Both streams accumulate across
// calls, so tests clear them between steps.
const fs::path kHermesAuxFixtures = TAVREL_RELEASE_FIXTURES;

// The marker also serves as an expected value: comparing with it asserts that a file was never
// created, such as the launchctl call log.
std::string hermes_aux_read(const fs::path& path) {
  auto text = agent::host_adapters::read_host_file(path);
  return text ? *text : "<missing>";
}

// The unsigned release fixture with `aux_files` in place of its own member.
std::string hermes_aux_manifest_object(const nlohmann::ordered_json& aux_files) {
  // ordered_json keeps the members in the order of the fixture, and assigning to an existing key
  // replaces the value where it stands.
  auto object = nlohmann::ordered_json::parse(test::release_fixture_text(kHermesAuxFixtures, "manifest.unsigned.json"));
  object["aux_files"] = aux_files;
  return object.dump(2);
}

// The digest is taken as given, so a test can pass a short or wrong one. The size stays 1 whatever
// the body is; installs of two-byte bodies still succeed, so the size is not held against the
// download.
nlohmann::ordered_json hermes_aux_entry(const std::string& path, const std::string& url, const std::string& digest) {
  return {{"path", path}, {"url", url}, {"sha256", digest}, {"size", 1}};
}

// A home with a data directory, a recording launchctl first on the PATH, and a plain HTTP server.
struct HermesAuxFixture {
  test::TempDir home;
  fs::path data = home / "d";
  fs::path bin = home / "bin";
  test::TestHttpServer server;
  std::ostringstream out;
  std::ostringstream err;

  HermesAuxFixture() {
    fs::create_directories(data);
    fake_launchctl(0);
  }
  // The fixture's own bin directory comes first, so a lookup of launchctl finds the recording
  // script. Names other than HOME and PATH read as unset.
  base::EnvReader env() const {
    return [home = home.path(), bin = bin](const char* name) -> std::optional<std::string> {
      const std::string_view wanted(name);
      if (wanted == "HOME") return home.string();
      if (wanted == "PATH") return bin.string() + ":/usr/bin:/bin";
      return std::nullopt;
    };
  }
  AuxFetchSettings settings() const {
    AuxFetchSettings s;
    s.proxy = nullptr;
    // Well below the default of 30 seconds, so a stuck request fails the test soon.
    s.timeout = 5s;
    return s;
  }
  // Pairs the test public key with the data directory, so manifests from put_signed are accepted.
  // A read that leaves the key out falls back to another one, which the refusal test relies on.
  HermesInstallContext context() const {
    return {data, test::release_test_public_key(kHermesAuxFixtures), settings()};
  }
  // Binary mode keeps the text byte for byte as it was signed. The temporary stream is closed at
  // the end of the statement, so the file is complete before the next call reads it, and a second
  // call replaces the first manifest.
  void put_manifest(const std::string& text) const { std::ofstream(data / "manifest.json", std::ios::binary) << text; }
  void put_signed(const nlohmann::ordered_json& aux_files) const {
    put_manifest(test::sign_release_manifest(kHermesAuxFixtures, hermes_aux_manifest_object(aux_files)));
  }
  // Serves `body` at `path` and returns its manifest entry.
  nlohmann::ordered_json serve(const std::string& manifest_path, const std::string& body) {
    // The URL path mirrors the manifest path, so "hermes/hook.py" is counted under
    // "/hermes/hook.py". The digest comes from the same body, so the entry verifies unless a test
    // alters it afterwards.
    const std::string url_path = "/" + manifest_path;
    server.route(url_path, {.status = 200, .body = body});
    return hermes_aux_entry(manifest_path, server.url(url_path), sha256_hex(body));
  }
  void fake_launchctl(int load_exit) const {
    fs::create_directories(bin);
    const fs::path fake = bin / "launchctl";
    // Every call appends its arguments to the log before anything else, so failed loads are
    // recorded too. A load prints its message to stderr even when it exits with 0; the exact log
    // comparison for that case shows that such output alone causes no warning.
    std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >> \"" << (home / "launchctl.calls").string() << "\"\n"
                        << "if [ \"$1\" = load ]; then echo 'load says no' >&2; exit " << load_exit << "; fi\nexit 0\n";
    fs::permissions(fake, fs::perms::owner_all);
  }
  std::string launchctl_calls() const { return hermes_aux_read(home / "launchctl.calls"); }
  fs::path ipc_dir() const { return home / ".hermes/tavrel-push-ipc"; }
  fs::path plist() const { return home / "Library/LaunchAgents/com.tavrel.push-ipc.plist"; }
  fs::path config() const { return home / ".hermes/config.yaml"; }
  // Builds the environment and context anew for each run, while the manifest, the home and the
  // streams carry over. Repeated calls therefore act like repeated installs on one machine.
  HostStepResult install(bool dry_run = false) {
    HostStepInput input;
    input.executable = "/opt/t/tavrel-zizaru";
    input.dry_run = dry_run;
    return install_hermes(env(), input, HostIo{out, err}, context());
  }
};

TEST(HermesAux, ReadKeepsOnlyHermesEntriesOfASignedManifest) {
  HermesAuxFixture f;
  // No manifest has been written yet. That counts as an empty list, not as an error.
  auto none = read_hermes_aux_files(f.data, test::release_test_public_key(kHermesAuxFixtures));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // Other hosts' entries are never examined, so they need neither url, digest nor signature.
  f.put_manifest(hermes_aux_manifest_object(nlohmann::ordered_json::array(
      {{{"path", "openclaw/skill.md"}}, {{"path", "claude/x"}, {"url", 5}}})));
  auto others = read_hermes_aux_files(f.data);
  ASSERT_TRUE(others) << others.error();
  EXPECT_TRUE(others->empty());

  // Two normalizations in one entry: the digest must come back in lower case, and the negative
  // size as 0.
  nlohmann::ordered_json upper = hermes_aux_entry("hermes/hook.py", "http://h/a", "ABCDEF0123");
  upper["size"] = -4;
  // A size given as text also becomes 0 instead of failing the read.
  nlohmann::ordered_json text_size = hermes_aux_entry("hermes/bin/tool", "http://h/b", "ff");
  text_size["size"] = "12";
  // The foreign entry sits between Hermes ones to show that dropping it leaves the order of the
  // rest unchanged.
  f.put_signed(nlohmann::ordered_json::array(
      {upper, {{"path", "other/x"}}, text_size, hermes_aux_entry("hermes/lib.py", "http://h/c", "aa")}));
  auto entries = read_hermes_aux_files(f.data, test::release_test_public_key(kHermesAuxFixtures));
  ASSERT_TRUE(entries) << entries.error();
  const std::vector<AuxFileEntry> expected = {{"hermes/hook.py", "http://h/a", "abcdef0123", 0},
                                              {"hermes/bin/tool", "http://h/b", "ff", 0},
                                              {"hermes/lib.py", "http://h/c", "aa", 1}};
  EXPECT_EQ(*entries, expected);
  // The plan shows at most 16 digits of the digest, so the 20 given here lose the final "0123".
  // The "hermes/" prefix is replaced by the install directory.
  EXPECT_EQ(aux_plan_line(AuxFileEntry{"hermes/bin/tool", "http://h/b", "0123456789abcdef0123", 0}),
            "  would download http://h/b \u2192 verify SHA-256=0123456789abcdef... \u2192 install at "
            "~/.hermes/tavrel-push-ipc/bin/tool\n");
  // A digest shorter than 16 digits is shown whole, still followed by the dots.
  EXPECT_EQ(aux_plan_line(expected[2]),
            "  would download http://h/c \u2192 verify SHA-256=aa... \u2192 install at ~/.hermes/tavrel-push-ipc/lib.py\n");
}

TEST(HermesAux, ReadRefusals) {
  HermesAuxFixture f;
  const std::string manifest = (f.data / "manifest.json").string();
  const std::string key = test::release_test_public_key(kHermesAuxFixtures);
  // array() is spelled out because nlohmann's brace lists otherwise decide by themselves between
  // array and object.
  const auto one = [](nlohmann::ordered_json entry) { return nlohmann::ordered_json::array({std::move(entry)}); };
  struct Row {
    const char* name;
    std::string text;  // written as is
    std::string error;
  };
  // Errors of the signature check start with the manifest path in this form; the parse error and
  // the entry errors have their own openings.
  const std::string ok_signed_prefix = "manifest " + manifest + ": ";
  // The signed rows carry a valid signature, so their errors come from the entries themselves. An
  // entry without a path cannot be assigned to another host and skipped, so it fails the whole
  // read, even after a good entry. Only the start of each error is compared, because the parser
  // adds its own detail.
  const Row rows[] = {
      {"unsigned with a Hermes entry",
       hermes_aux_manifest_object(one(hermes_aux_entry("hermes/hook.py", "http://h/a", "aa"))),
       ok_signed_prefix + "upgrade: E01: tavrel.json signature missing"},
      {"not JSON", "{\"aux_files\": [", "parse manifest " + manifest + ": "},
      {"entry without a path",
       test::sign_release_manifest(kHermesAuxFixtures,
                                   hermes_aux_manifest_object(nlohmann::ordered_json::array(
                                       {hermes_aux_entry("hermes/a", "u", "aa"), {{"url", "u"}}}))),
       "aux_files entry missing 'path'"},
      {"Hermes entry without url",
       test::sign_release_manifest(kHermesAuxFixtures,
                                   hermes_aux_manifest_object(one({{"path", "hermes/a"}, {"sha256", "aa"}}))),
       "aux_files entry hermes/a missing 'url'"},
      {"Hermes entry without sha256",
       test::sign_release_manifest(kHermesAuxFixtures,
                                   hermes_aux_manifest_object(one({{"path", "hermes/a"}, {"url", "u"}}))),
       "aux_files entry hermes/a missing 'sha256'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    f.put_manifest(row.text);
    auto read = read_hermes_aux_files(f.data, key);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with(row.error)) << read.error();
  }
  // A signature by another key is refused just like none.
  f.put_signed(one(hermes_aux_entry("hermes/hook.py", "http://h/a", "aa")));
  // The manifest is signed with the test key, but the call omits that key and so checks against
  // the default one.
  auto foreign = read_hermes_aux_files(f.data);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().starts_with(ok_signed_prefix + "upgrade: ")) << foreign.error();

  // Every path that could leave the push IPC directory, even in a signed manifest.
  for (const char* unsafe : {"hermes/", "hermes//etc/x", "hermes/../../.zshrc", "hermes/a/../../b", "hermes/./a",
                             "hermes/a//b", "hermes/a/", "hermes/.."}) {
    SCOPED_TRACE(unsafe);
    // Signed with the right key, so the refusal can only come from the path check. That check
    // looks at the parts of the path, not at where it ends up: "hermes/./a" and "hermes/a//b"
    // would resolve inside the directory and are still refused, as is the bare "hermes/".
    f.put_signed(one(hermes_aux_entry(unsafe, "http://h/a", "aa")));
    auto read = read_hermes_aux_files(f.data, key);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::string("aux_files entry ") + unsafe + " has an unsafe path");
  }
}

TEST(HermesAux, VerifyFetchesInOrderAndStopsAtTheFirstFailure) {
  HermesAuxFixture f;
  const std::string hook = "print('hook')\n";
  (void)f.serve("hermes/hook.py", hook);
  // The first digest is right and the second is wrong. The third file has no route; it is there to
  // show that it is never requested.
  std::vector<AuxFileEntry> entries = {
      {"hermes/hook.py", f.server.url("/hermes/hook.py"), sha256_hex(hook), 0},
      {"hermes/b", f.server.url("/hermes/b"), std::string(64, '0'), 0},
      {"hermes/c", f.server.url("/hermes/c"), std::string(64, '0'), 0},
  };
  f.server.route("/hermes/b", {.status = 200, .body = "not what was signed"});

  auto mismatch = verify_hermes_aux_files(entries, f.err, f.settings());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "aux_file SHA-256 mismatch for hermes/b: expected " + std::string(64, '0') + ", got " +
                                  sha256_hex("not what was signed") +
                                  ". No retry. Re-run install.sh to fetch a signed manifest.");
  // One request for the mismatching file means no retry, and none for the next one means the loop
  // ended there.
  EXPECT_EQ(f.server.request_count("/hermes/hook.py"), 1u);
  EXPECT_EQ(f.server.request_count("/hermes/b"), 1u);
  EXPECT_EQ(f.server.request_count("/hermes/c"), 0u);
  // The failing file leaves a fetching line but no match line. The log shortens digests to 16
  // digits, while the returned error gives both in full.
  EXPECT_EQ(f.err.str(), "aux_files: fetching " + entries[0].url + " (expect sha256=" +
                             sha256_hex(hook).substr(0, 16) + "\u2026)\naux_files: SHA-256 match for hermes/hook.py\n" +
                             "aux_files: fetching " + entries[1].url + " (expect sha256=0000000000000000\u2026)\n");
  const auto requests = f.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.front().headers.at("user-agent"), std::string("tavrel-zizaru/") + base::kVersion);

  // 404, an unreachable server and a body over the limit, each with its own text.
  f.server.route("/gone", {.status = 404, .body = "no"});
  const std::string gone = f.server.url("/gone");
  auto not_found = fetch_aux_file(f.settings(), gone);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "GET " + gone + " returned HTTP 404");
  // Port 1 on loopback is expected to have no listener. The text after the URL comes from the
  // client, so only the start is compared.
  auto refused = fetch_aux_file(f.settings(), "http://127.0.0.1:1/x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("GET http://127.0.0.1:1/x: ")) << refused.error();
  AuxFetchSettings small = f.settings();
  // The hook body is 14 bytes long, so a limit of 4 is exceeded although the status is 200.
  small.body_limit = 4;
  auto large = fetch_aux_file(small, entries[0].url);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "read body " + entries[0].url + ": response larger than 4 bytes");
  // 64 times 1024 times 1024 bytes.
  EXPECT_EQ(kAuxBodyLimit, 67108864u);
  EXPECT_EQ(AuxFetchSettings{}.timeout, 30s);

  // Keeps just the entry with the matching digest, so the same function now runs to its end.
  entries.resize(1);
  auto verified = verify_hermes_aux_files(entries, f.err, f.settings());
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_EQ(verified->size(), 1u);
  EXPECT_EQ((*verified)[0].path, "hermes/hook.py");
  // The result carries the very bytes that were hashed. The install function takes such pairs of
  // path and content, so nothing has to be downloaded a second time between check and write.
  EXPECT_EQ((*verified)[0].content, hook);
}

TEST(HermesAux, InstallWritesExecutablesAndTheLaunchAgent) {
  HermesAuxFixture f;
  // An empty list is a success that does not even create the directory.
  EXPECT_TRUE(install_hermes_aux_files({}, f.env(), f.err));
  EXPECT_FALSE(fs::exists(f.ipc_dir()));

  // Without a hook no agent is registered.
  ASSERT_TRUE(install_hermes_aux_files({{"hermes/bin/tool", "#!/bin/sh\n"}}, f.env(), f.err));
  const fs::path tool = f.ipc_dir() / "bin/tool";
  EXPECT_EQ(hermes_aux_read(tool), "#!/bin/sh\n");
  struct stat st {};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  // The mask removes the file type and keeps the permission and special bits, so the check fails
  // for any access by group or others and for a setuid bit.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(f.err.str(), "aux_files: wrote " + tool.string() + "\n");
  EXPECT_FALSE(fs::exists(f.plist()));
  // The log file does not exist, so launchctl was not called at all, not even for an unload.
  EXPECT_EQ(f.launchctl_calls(), "<missing>");

  f.err.str("");
  ASSERT_TRUE(install_hermes_aux_files({{"hermes/hook.py", "print(1)\n"}}, f.env(), f.err));
  std::string golden = hermes_aux_read(fs::path(TAVREL_INSTALLERS_GOLDEN) / "push_ipc.plist");
  // The golden file cannot know the temporary home, so each placeholder, six characters long, is
  // filled in. The search restarts from the beginning and ends because the inserted path does not
  // contain the placeholder.
  for (auto at = golden.find("@HOME@"); at != std::string::npos; at = golden.find("@HOME@")) {
    golden.replace(at, 6, f.home.path().string());
  }
  EXPECT_EQ(hermes_aux_read(f.plist()), golden);
  // The order is part of the contract: unloading first lets a job from an earlier install give way
  // to the new plist.
  EXPECT_EQ(f.launchctl_calls(), "unload " + f.plist().string() + "\nload " + f.plist().string() + "\n");
  EXPECT_EQ(f.err.str(), "aux_files: wrote " + (f.ipc_dir() / "hook.py").string() + "\ninstalled LaunchAgent at " +
                             f.plist().string() + "\n");

  // A failing load is a warning with its message; the install still succeeds.
  f.fake_launchctl(1);
  f.err.str("");
  ASSERT_TRUE(install_hermes_aux_files({{"hermes/hook.py", "print(2)\n"}}, f.env(), f.err));
  EXPECT_EQ(hermes_aux_read(f.ipc_dir() / "hook.py"), "print(2)\n");
  // The two line feeds in a row are expected: the script's message ends with one and the warning
  // adds its own. The closing line about the LaunchAgent still follows the warning.
  EXPECT_NE(f.err.str().find("launchctl load warning (next login will pick up): load says no\n\ninstalled "
                             "LaunchAgent at " +
                             f.plist().string() + "\n"),
            std::string::npos)
      << f.err.str();

  // No launchctl at all: the registration warns how to run the hook by hand.
  fs::remove(f.bin / "launchctl");
  f.err.str("");
  ASSERT_TRUE(install_hermes_aux_files({{"hermes/hook.py", "print(3)\n"}}, f.env(), f.err));
  // This differs from a failing load: the program cannot be started, so the registration itself
  // fails. The call still returns success, because the hook file is already in place.
  EXPECT_NE(f.err.str().find("WARNING: push IPC service registration failed: launchctl load: spawn launchctl: "),
            std::string::npos)
      << f.err.str();
  EXPECT_NE(f.err.str().find("hook.py is installed; run it manually via `python3 " +
                             (f.ipc_dir() / "hook.py").string() + "` to test.\n"),
            std::string::npos);

  // A directory where a file must go fails the installation with the writer's text.
  fs::create_directories(f.ipc_dir() / "taken");
  // A file cannot replace a directory, so the write fails. Unlike the launchctl problems above,
  // this makes the whole call fail.
  auto blocked = install_hermes_aux_files({{"hermes/taken", "x"}}, f.env(), f.err);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("atomic write " + (f.ipc_dir() / "taken").string() + ": "))
      << blocked.error();
}

TEST(HermesAux, ConfigIsWrittenOnlyAfterEveryFileVerified) {
  HermesAuxFixture f;
  const std::string yaml = "# mine\nmcp_servers:\n  other:\n    command: x\n";
  fs::create_directories(f.config().parent_path());
  std::ofstream(f.config(), std::ios::binary) << yaml;

  // Unsigned manifest naming a Hermes file: refused before any write.
  f.put_manifest(hermes_aux_manifest_object(nlohmann::ordered_json::array({f.serve("hermes/hook.py", "h\n")})));
  auto unsigned_run = f.install();
  ASSERT_FALSE(unsigned_run);
  EXPECT_EQ(unsigned_run.error(),
            "aux_files supply-chain verify FAILED — install aborted before any config write: manifest " +
                (f.data / "manifest.json").string() + ": upgrade: E01: tavrel.json signature missing");
  EXPECT_EQ(hermes_aux_read(f.config()), yaml);
  // The hook was being served, so zero requests shows that the signature is checked before any
  // download.
  EXPECT_EQ(f.server.request_count(), 0u);

  // A digest that does not match: refused, nothing written anywhere.
  nlohmann::ordered_json bad = f.serve("hermes/b", "b\n");
  bad["sha256"] = std::string(64, 'e');
  // The good file comes first, so it has already passed when the second one fails. The missing
  // directory below shows that verified files are held back until all have passed.
  f.put_signed(nlohmann::ordered_json::array({f.serve("hermes/hook.py", "h\n"), bad}));
  auto mismatch = f.install();
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().starts_with(
      "aux_files supply-chain verify FAILED — install aborted before any config write: aux_file SHA-256 mismatch "
      "for hermes/b: "))
      << mismatch.error();
  EXPECT_EQ(hermes_aux_read(f.config()), yaml);
  // A backup would be a trace of a started config write, so its absence is checked along with the
  // unchanged YAML.
  EXPECT_FALSE(fs::exists(agent::host_adapters::backup_path_for(f.config())));
  EXPECT_FALSE(fs::exists(f.ipc_dir()));

  // A 404: the same refusal with the status.
  nlohmann::ordered_json missing = hermes_aux_entry("hermes/m", f.server.url("/nowhere"), std::string(64, 'e'));
  f.put_signed(nlohmann::ordered_json::array({missing}));
  auto not_found = f.install();
  ASSERT_FALSE(not_found);
  EXPECT_TRUE(not_found.error().ends_with(": GET " + f.server.url("/nowhere") + " returned HTTP 404"))
      << not_found.error();
  EXPECT_EQ(hermes_aux_read(f.config()), yaml);

  // A dry run shows the diff and the plan and asks the server nothing.
  f.put_signed(nlohmann::ordered_json::array({f.serve("hermes/hook.py", "h\n"), f.serve("hermes/bin/tool", "t\n")}));
  // The server counts over the whole test, so the dry run is judged by the difference and not by
  // zero.
  const auto asked = f.server.request_count();
  ASSERT_TRUE(f.install(true));
  EXPECT_EQ(f.server.request_count(), asked);
  EXPECT_EQ(hermes_aux_read(f.config()), yaml);
  EXPECT_NE(f.out.str().find("+    command: \"/opt/t/tavrel-zizaru\"\n"), std::string::npos) << f.out.str();
  EXPECT_NE(f.out.str().find("aux_files plan (hard-fail on mismatch before YAML write):\n  would download " +
                             f.server.url("/hermes/hook.py")),
            std::string::npos)
      << f.out.str();
  EXPECT_NE(f.out.str().find("install at ~/.hermes/tavrel-push-ipc/bin/tool\n"), std::string::npos);

  // Verified: the entry, then the files and the agent, then the report.
  f.err.str("");
  ASSERT_TRUE(f.install());
  EXPECT_NE(hermes_aux_read(f.config()).find("  tavrel:\n    command: \"/opt/t/tavrel-zizaru\""), std::string::npos);
  // The backup equals the very first text, so none of the refused or dry runs before this one
  // changed the config.
  EXPECT_EQ(hermes_aux_read(agent::host_adapters::backup_path_for(f.config())), yaml);
  EXPECT_EQ(hermes_aux_read(f.ipc_dir() / "bin/tool"), "t\n");
  EXPECT_TRUE(fs::exists(f.plist()));
  const std::string log = f.err.str();
  const auto registered = log.find("registered Tavrel MCP server entry at " + f.config().string() + "\n");
  const auto wrote = log.find("aux_files: wrote ");
  const auto report = log.find("Hermes binary not detected; durable workflow probe skipped.\n");
  // This has to be asserted first: find returns npos, the largest value, for a missing text, and
  // the comparison below would then pass without proving anything.
  ASSERT_NE(registered, std::string::npos) << log;
  // The order that keeps the config consistent: every digest checked, then the YAML entry, then
  // the files, then the workflow report.
  EXPECT_LT(log.find("aux_files: SHA-256 match for hermes/bin/tool"), registered);
  EXPECT_LT(registered, wrote);
  EXPECT_LT(wrote, report);

  // Again: no change to the YAML, the files are installed again; a failure there is the error.
  f.err.str("");
  ASSERT_TRUE(f.install());
  EXPECT_NE(f.err.str().find("no changes needed for " + f.config().string() + " (already registered)\n"),
            std::string::npos);
  // The tool exists as a regular file from the earlier run and has to go before a directory can
  // take its name.
  fs::remove_all(f.ipc_dir() / "bin");
  fs::create_directories(f.ipc_dir() / "bin/tool");
  // The YAML needs no change in this run, so the file failure is returned as the error. When the
  // run has just written the YAML, the same failure is only a warning.
  auto blocked = f.install();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("atomic write " + (f.ipc_dir() / "bin/tool").string())) << blocked.error();
}

// A dry run reports a manifest it cannot use after the diff and still succeeds; one without Hermes
// files says so.
TEST(HermesAux, DryRunPreflightLines) {
  HermesAuxFixture f;
  f.put_manifest("{not json");
  // Success in spite of the unreadable manifest: a real install refuses one, while a dry run only
  // reports it, since nothing would be written.
  ASSERT_TRUE(f.install(true));
  const std::string shown = f.out.str();
  const auto diff = shown.find("+++ (proposed)\n");
  const auto preflight = shown.find("aux_files preflight: parse manifest " + (f.data / "manifest.json").string() + ": ");
  ASSERT_NE(diff, std::string::npos) << shown;
  ASSERT_NE(preflight, std::string::npos) << shown;
  EXPECT_LT(diff, preflight);
  EXPECT_FALSE(fs::exists(f.config()));

  f.out.str("");
  fs::remove(f.data / "manifest.json");
  ASSERT_TRUE(f.install(true));
  EXPECT_TRUE(f.out.str().ends_with("(no aux_files[] entries rooted at hermes/ in manifest)\n")) << f.out.str();
  // The error stream was not cleared between the two runs, so this covers both: a dry run speaks
  // only through the output stream.
  EXPECT_EQ(f.err.str(), "");
}

// After the YAML changed, a failing file install is only a warning.
TEST(HermesAux, FileInstallFailureAfterTheWriteOnlyWarns) {
  HermesAuxFixture f;
  f.put_signed(nlohmann::ordered_json::array({f.serve("hermes/bin/tool", "t\n")}));
  // The directory blocks the write but not the download. Verification passes and the YAML is
  // committed, so the failure falls in the last stage.
  fs::create_directories(f.ipc_dir() / "bin/tool");
  ASSERT_TRUE(f.install());
  EXPECT_NE(hermes_aux_read(f.config()).find("tavrel:"), std::string::npos);
  EXPECT_NE(f.err.str().find("WARNING: aux_files post-YAML install step had issues: atomic write "),
            std::string::npos)
      << f.err.str();
  EXPECT_NE(f.err.str().find(". YAML config already committed. Re-run `tavrel-zizaru upgrade` or `install.sh` to "
                             "retry. Push disabled until resolved.\n"),
            std::string::npos);
}

TEST(HermesAux, WorkflowReportTable) {
  using agent::host_adapters::HermesProbe;
  const auto newer = [](std::optional<bool> kanban, std::optional<bool> goal) {
    HermesProbe p;
    p.host_detected = true;
    p.host_version = "0.13.0";
    p.kanban_supported = kanban;
    p.goal_supported = goal;
    // Comparing an empty optional with true gives false, so the flag is set only when both answers
    // are known and positive.
    p.workflow_available_but_disabled = kanban == true && goal == true;
    return p;
  };
  HermesProbe undetected;
  HermesProbe no_version;
  no_version.host_detected = true;
  // Copied after host_detected was set, so this probe differs from the previous one only by its
  // version.
  HermesProbe old = no_version;
  old.host_version = "0.12.9";
  const std::string tail = "  - workflow mode: off (enable in v0.1.18+)\n";
  // The rows go from less to more knowledge: no binary, no version, a version below 0.13.0, then
  // the two capabilities. An unknown capability gives "probe incomplete", a known negative one
  // gives "not fully available", and each capability is listed on its own line.
  const std::pair<HermesProbe, std::string> rows[] = {
      {undetected,
       "Hermes binary not detected; durable workflow probe skipped.\nTavrel push remains available through "
       "notify-only mode once Hermes is installed.\n"},
      {no_version,
       "Hermes installed, but version output was not recognized.\nTavrel push remains available through notify-only "
       "mode.\n"},
      {old, "Hermes installed; durable workflow requires v0.13.0+.\nTavrel push remains available through notify-only "
            "mode.\n"},
      {newer(true, true), "Hermes durable workflow detected:\n  - kanban: available\n  - goal: available\n" + tail},
      {newer(true, std::nullopt),
       "Hermes durable workflow capability probe incomplete:\n  - kanban: available\n  - goal: unknown\n" + tail},
      {newer(false, true),
       "Hermes durable workflow not fully available:\n  - kanban: unavailable\n  - goal: available\n" + tail},
  };
  for (const auto& [probe, text] : rows) EXPECT_EQ(hermes_workflow_report(probe), text);
}

// Through the install command: the key it verifies the manifest with also admits the Hermes files.
TEST(HermesAux, InstallCommandRunsTheHermesStep) {
  HermesAuxFixture f;
  f.put_signed(nlohmann::ordered_json::array({f.serve("hermes/hook.py", "h\n")}));
  InstallSeams seams;
  seams.env = f.env();
  // Stands in for the lookup of the program's own path, so the command written to the YAML is
  // fixed.
  seams.zizaru_path = [] { return base::Expected<fs::path, std::string>(fs::path("/opt/t/tavrel-zizaru")); };
  seams.manifest_key_hex = test::release_test_public_key(kHermesAuxFixtures);
  seams.aux_fetch = f.settings();
  seams.out = &f.out;
  seams.err = &f.err;
  InstallOptions options;
  // Names the host outright, so the result does not depend on which hosts are detected.
  options.host = InstallHost::kHermes;
  const auto status = run_install(options, f.data, seams);
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(hermes_aux_read(f.ipc_dir() / "hook.py"), "h\n");
  // One request for the whole command: the bytes that were verified are the ones installed.
  EXPECT_EQ(f.server.request_count("/hermes/hook.py"), 1u);
  // The test sets no profile anywhere, so this value must come from the install command itself,
  // which passes it on to the Hermes step.
  EXPECT_NE(hermes_aux_read(f.config()).find("\"TAVREL_PROFILE_ID\": \"hermes\""), std::string::npos);
}

}  // namespace
}  // namespace tavrel::zizaru::installers
