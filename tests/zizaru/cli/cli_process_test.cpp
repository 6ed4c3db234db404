// The built executable as a user meets it: refusals end with status 2 before anything runs (nothing
// appears in the home or data directory), install refuses without a verified manifest, and the
// one-shot commands do their work on real files, with real locks held by other processes, and end
// with the statuses their callers read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/process/child.hpp"
#include "tests/support/held_lock.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CliProcessEnvVars = std::vector<std::pair<std::string, std::string>>;

// A run that never started, or that ended without an exit code, keeps the status -1, which no case
// expects, so the caller's check of the status fails too.
struct CliProcessRun {
  int status = -1;
  std::string out;
  std::string err;
};

struct CliProcessOptions {
  CliProcessEnvVars env{};                   // set last
  base::Nanos limit = 60s;                   // the child is ended there, and the case fails
  std::optional<std::string> stdin_bytes{};  // none: /dev/null
};

// A private home and data directory, and an IPC address where nothing listens. Variables of the
// caller's environment that would steer a command (a proxy, an OpenClaw profile) are left out.
CliProcessRun cli_process_run(const fs::path& home, std::vector<std::string> args, CliProcessOptions options = {}) {
  base::ChildSpec spec;
  spec.program = TAVREL_ZIZARU_BINARY;
  spec.args = std::move(args);
  // The data directory `d` is only named here, not created. Cases that expect an empty home rely
  // on that, and cases that need files in it create it through cli_process_write.
  spec.env.set = {{"HOME", home.string()},
                  {"TAVREL_DATA_DIR", (home / "d").string()},
                  {"TAVREL_IPC_ADDR", "127.0.0.1:1"},
                  {"NO_COLOR", "1"}};
  spec.env.set.insert(spec.env.set.end(), options.env.begin(), options.env.end());
  // HTTPS_PROXY is in this list, yet the doctor case passes it through options.env and expects to
  // see it reported. That works only if removals clear inherited variables and do not undo what
  // `set` holds.
  spec.env.remove = {"TAVREL_OPENCLAW_PROFILE", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                     "ALL_PROXY", "all_proxy"};
  spec.time_limit = options.limit;
  spec.stdin_bytes = std::move(options.stdin_bytes);
  const auto outcome = base::run_child_blocking(std::move(spec));
  // EXPECT and not ASSERT, because an ASSERT returns nothing and this function returns a value.
  // The streamed message is evaluated only when the check fails, so error() is not asked of a
  // successful outcome.
  EXPECT_TRUE(outcome) << outcome.error().message;
  if (!outcome) return {};
  EXPECT_FALSE(outcome->timed_out);
  return {outcome->exit_code.value_or(-1), outcome->out.bytes, outcome->err.bytes};
}

// Hidden entries such as `.tavrel` count as content, since the iterator leaves out only `.` and
// `..`. The directory must exist: constructing the iterator on a missing one throws.
bool cli_process_dir_is_empty(const fs::path& dir) {
  return fs::directory_iterator(dir) == fs::directory_iterator();
}

// A file that cannot be opened reads as "", the same as an empty one, so callers compare with a
// size or with bytes that are not empty.
std::string cli_process_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Missing parent directories are created, and an existing file is replaced. The stream is a
// temporary, closed at the end of its statement, so the bytes are in the file before the next
// child starts.
void cli_process_write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100600
// for a regular file becomes 0600. A path that cannot be examined gives 0, which differs from each
// mode expected here.
unsigned cli_process_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Whole seconds, rounded down. Cases take one reading before the child runs and one after it, so a
// time the child records in whole seconds must lie between the two, both ends included.
std::int64_t cli_process_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One refused command line, and the fragments that must each occur somewhere in its standard
// error. The text around the fragments is left open.
struct CliProcessRefusal {
  std::vector<std::string> args;
  std::vector<std::string> err_holds;
};

TEST(CliProcess, RefusalsExitTwoAndTouchNothing) {
  const CliProcessRefusal cases[] = {
      {{"reset", "--dry-run", "--full"}, {"--dry-run", "--full"}},
      {{"verify-install", "--token", "abc"}, {"--token"}},
      {{"install", "--uninstall"}, {"--host"}},
      {{"setup-status", "--json=false"}, {"--json"}},
      // A group alone shows its own help, which lists its subcommands.
      {{"profiles"}, {"Usage: tavrel-zizaru profiles", "\n  list ", "\n  status ", "\n  register ", "\n  remove "}},
      {{"profiles", "register", "--profile", "x", "--host-kind", "claude"},
       {"claude-code, cursor, codex, openclaw, hermes, claude-desktop", "'claude-code'"}},
  };
  for (const auto& c : cases) {
    // `profiles` alone has no second argument, so args[1] is read only after the size check.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // Each case gets its own home, so an entry left by one refusal cannot make the emptiness check
    // of a later one fail.
    test::TempDir home;
    const auto run = cli_process_run(home.path(), c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    for (const auto& fragment : c.err_holds) {
      EXPECT_NE(run.err.find(fragment), std::string::npos) << fragment << "\n" << run.err;
    }
    EXPECT_TRUE(cli_process_dir_is_empty(home.path()));
  }
}

// Both runs must give the same refusal, which shows that --dry-run does not skip the manifest
// check. They can share one home because the first run must leave it empty, without even the data
// directory.
TEST(CliProcess, InstallWithoutManifestRefusesAndWritesNothing) {
  test::TempDir home;
  for (const bool dry_run : {false, true}) {
    std::vector<std::string> args{"install", "--host", "auto"};
    if (dry_run) args.emplace_back("--dry-run");
    const auto run = cli_process_run(home.path(), args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: manifest signature verify failed: cannot read manifest " + (home.path() / "d").string() +
                           "/manifest.json: No such file or directory (os error 2). Run install.sh first or pass "
                           "--skip-verify at your own risk.\n");
    EXPECT_TRUE(cli_process_dir_is_empty(home.path()));
  }
}

TEST(CliProcess, HelpAndVersionGoToStandardOutput) {
  test::TempDir home;
  const auto version = cli_process_run(home.path(), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tavrel-zizaru 0.1.22\n");
  // Help that is asked for goes to standard output with status 0. The bare `profiles` group in the
  // refusal cases also prints a usage text, but to standard error and with status 2.
  const auto help = cli_process_run(home.path(), {"profiles", "register", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: tavrel-zizaru profiles register [OPTIONS]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
}


// The line of `text` that begins with `label`, or "" when there is none.
std::string cli_process_line(const std::string& text, const std::string& label) {
  std::istringstream lines(text);
  // getline drops the newline, so the returned line ends with its last character, and the doctor
  // case can check that it ends with ")".
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(label)) return line;
  }
  return "";
}

// The directory must exist, or the iterator throws. Entries come in no fixed order, so callers
// rely on the count and take an element only when there is exactly one.
std::vector<fs::path> cli_process_backup_dirs(const fs::path& data) {
  std::vector<fs::path> dirs;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("backup-")) dirs.push_back(entry.path());
  }
  return dirs;
}

TEST(CliProcess, KeygenSignAndVerifyAFileAsReleaseSigningDoes) {
  test::TempDir home;
  const fs::path keys = home / "k";
  const auto keygen = cli_process_run(home.path(), {"keygen", "-o", keys.string()});
  EXPECT_EQ(keygen.status, 0);
  EXPECT_EQ(keygen.out, "");
  EXPECT_EQ(keygen.err, "keypair generated:\n  private: " + (keys / "signing-key.seed").string() +
                            "\n  public:  " + (keys / "signing-key.pub").string() + "\n");
  EXPECT_EQ(cli_process_mode(keys / "signing-key.seed"), 0600u);
  EXPECT_EQ(cli_process_read(keys / "signing-key.seed").size(), 64u);
  const std::string pub = cli_process_read(keys / "signing-key.pub");
  EXPECT_EQ(pub.size(), 88u) << pub;
  // The prefix takes 24 of the 88 characters. The other 64 are not compared, since each run
  // generates a new key pair.
  EXPECT_TRUE(pub.starts_with("302a300506032b6570032100")) << pub;

  const fs::path file = home / "f";
  const fs::path sig = home / "f.sig";
  cli_process_write(file, "hi\n");
  // No output path is given: the signature is expected beside the file, under the file's name with
  // `.sig` added, so `f` gives `f.sig`.
  const auto sign = cli_process_run(home.path(), {"sign", file.string(), "-k", (keys / "signing-key.seed").string()});
  EXPECT_EQ(sign.status, 0);
  EXPECT_EQ(sign.out, "");
  EXPECT_EQ(sign.err, "signature: " + sig.string() + "\n");
  EXPECT_EQ(cli_process_read(sig).size(), 64u);

  // The same signature before and after one byte is appended to the file.
  struct Verification {
    std::string appended;
    int status;
    std::string err;
  };
  // The order matters, because what is appended stays in the file. The first round appends nothing
  // and verifies "hi\n" as it was signed; the second verifies "hi\nx" against the same signature
  // and must fail.
  const Verification verifications[] = {{"", 0, "verification: OK\n"}, {"x", 1, "verification: FAILED\n"}};
  for (const auto& v : verifications) {
    SCOPED_TRACE("appended '" + v.appended + "'");
    std::ofstream(file, std::ios::binary | std::ios::app) << v.appended;
    const auto verify = cli_process_run(
        home.path(), {"verify", file.string(), "-s", sig.string(), "-p", (keys / "signing-key.pub").string()});
    EXPECT_EQ(verify.status, v.status);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err, v.err);
  }
}

TEST(CliProcess, ProfilesListRegisterAndSeeADaemonByItsLock) {
  test::TempDir home;
  // The registry lies under the home directory, not under TAVREL_DATA_DIR, so the emptiness check
  // on the home covers both places.
  const fs::path registry = home / ".tavrel" / "profiles.json";
  const auto list = cli_process_run(home.path(), {"profiles", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "{\n  \"schema_version\": 1,\n  \"default_mode\": \"independent\",\n  \"profiles\": []\n}\n");
  EXPECT_TRUE(cli_process_dir_is_empty(home.path()));  // reading a missing registry creates nothing

  const auto reg = cli_process_run(home.path(), {"profiles", "register", "--profile", "codex", "--host-kind", "codex"});
  EXPECT_EQ(reg.status, 0) << reg.err;
  EXPECT_EQ(reg.out, "{\n  \"status\": \"registered\",\n  \"profile_id\": \"codex\"\n}\n");
  EXPECT_EQ(cli_process_mode(registry), 0600u);
  EXPECT_EQ(cli_process_mode(home / ".tavrel" / "profiles.json.lock"), 0600u);

  // A daemon is seen by the flock on its data directory's lock file, held by another process. Before
  // the profile has a data directory, the status writes none.
  const fs::path profile_dir = home / ".tavrel" / "profiles" / "codex";
  const auto no_dir = cli_process_run(home.path(), {"profiles", "status"});
  EXPECT_EQ(no_dir.status, 0) << no_dir.err;
  EXPECT_NE(no_dir.out.find("\"daemon\": \"stopped\""), std::string::npos) << no_dir.out;
  // The check is on the parent `profiles` directory, so it also fails if the status created that
  // level without the profile's own directory.
  EXPECT_FALSE(fs::exists(profile_dir.parent_path()));
  // The lock file lies inside this directory, so the directory must exist before another process
  // can open and lock the file.
  fs::create_directories(profile_dir);
  test::HeldLock daemon(profile_dir / "zizaru.lock");
  ASSERT_TRUE(daemon.held());
  const auto running = cli_process_run(home.path(), {"profiles", "status"});
  EXPECT_EQ(running.status, 0) << running.err;
  EXPECT_NE(running.out.find("\"profile_id\": \"codex\""), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("\"data_dir\": \"" + profile_dir.string() + "\""), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("\"daemon\": \"running\""), std::string::npos) << running.out;
  daemon.release();
  // Only the release of the lock lies between this status and the one before it. The profile
  // directory is still there, so its existence alone must not count as a running daemon.
  const auto stopped = cli_process_run(home.path(), {"profiles", "status"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("\"daemon\": \"stopped\""), std::string::npos) << stopped.out;
}

TEST(CliProcess, DoctorWithoutADaemonExitsTwoAndHidesTheProxyPassword) {
  test::TempDir home;
  const auto run = cli_process_run(home.path(), {"doctor"}, {.env = {{"HTTPS_PROXY", "http://u:pw-7f3a@h:3128"}}});
  EXPECT_EQ(run.status, 2);
  // Only the first line is compared. If the output has no newline, find gives npos and substr
  // returns the whole text, so the comparison still works.
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')), "tavrel-zizaru doctor — v0.1.12 local diagnostic");
  const std::string ipc = cli_process_line(run.out, "ipc:");
  EXPECT_TRUE(ipc.starts_with("ipc:                NOT RUNNING (TCP IPC unreachable: ")) << run.out;
  EXPECT_TRUE(ipc.ends_with(")")) << ipc;
  // The proxy is reported, its password nowhere.
  EXPECT_NE(cli_process_line(run.out, "proxy:").find("h:3128"), std::string::npos) << run.out;
  // Both streams are searched whole, because the password could also appear in an error message or
  // on a line other than the proxy line.
  EXPECT_EQ(run.out.find("pw-7f3a"), std::string::npos) << run.out;
  EXPECT_EQ(run.err.find("pw-7f3a"), std::string::npos) << run.err;
}

// The release binary answers within a second; the bound here only ends a probe that waits on nothing,
// with room for a loaded machine and the sanitizer build, several times slower.
constexpr auto kCliProcessPromptLimit = 20s;

TEST(CliProcess, SetupStatusOnAFreshMachineAnswersCleanPromptly) {
  test::TempDir home;
  const auto run = cli_process_run(home.path(), {"setup-status"}, {.limit = kCliProcessPromptLimit});
  EXPECT_EQ(run.status, 0) << run.err;
  // The first member and the last are fixed, and those between them are left open, so this case
  // does not depend on their values.
  EXPECT_TRUE(run.out.starts_with("{\n  \"state\": \"clean\",\n")) << run.out;
  EXPECT_TRUE(run.out.ends_with(",\n  \"schema_version\": \"v0112-adr039\"\n}\n")) << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(CliProcess, ResetRefusesWhileADaemonHoldsTheDataDirThenKeepsAPrivateCopy) {
  test::TempDir home;
  const fs::path data = home / "d";
  const std::string db_bytes = "bytes of agent.db";
  cli_process_write(data / "agent.db", db_bytes);
  const fs::path lock = data / "zizaru.lock";
  // The lock is taken after agent.db is written, because that write also creates the data
  // directory in which the lock file lies.
  test::HeldLock daemon(lock);
  ASSERT_TRUE(daemon.held());
  const auto refused = cli_process_run(home.path(), {"reset", "--data-only"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: a tavrel-zizaru daemon is running on this data directory (lock: " + lock.string() +
                             "); stop it first\n");
  // The refusal must come before any change: the database keeps its bytes and no backup directory
  // has been started.
  EXPECT_EQ(cli_process_read(data / "agent.db"), db_bytes);
  EXPECT_TRUE(cli_process_backup_dirs(data).empty());

  daemon.release();
  const auto before = cli_process_now_secs();
  const auto done = cli_process_run(home.path(), {"reset", "--data-only"});
  const auto after = cli_process_now_secs();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_FALSE(fs::exists(data / "agent.db"));
  const auto backups = cli_process_backup_dirs(data);
  // ASSERT, because front() on an empty vector is undefined. Exactly one directory also shows that
  // the refused run left none behind.
  ASSERT_EQ(backups.size(), 1u);
  const fs::path backup = backups.front();
  // The name carries the time of the backup in seconds after the seven characters of "backup-":
  // `backup-1700000000` gives 1700000000, which must lie between the two clock readings.
  const auto secs = std::stoll(backup.filename().string().substr(std::string("backup-").size()));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(cli_process_mode(backup), 0700u);
  EXPECT_EQ(cli_process_read(backup / "agent.db"), db_bytes);
  EXPECT_TRUE(done.out.ends_with("\nbackup written to: " + backup.string() + "\ncleared 1 file(s)\ndone.\n"))
      << done.out;
}

// `--full` asks on the terminal's line: only a yes, in any case and with blanks around it, goes on;
// anything else, end of input included, leaves every file and ends with status 0.
TEST(CliProcess, ResetFullGoesOnOnlyAfterAYesReadFromStandardInput) {
  struct Answer {
    std::optional<std::string> stdin_bytes;
    bool proceeds;
  };
  // "YES \n" tries capitals and a trailing blank in one answer. The bare newline is an empty
  // answer, and the case without bytes reads from /dev/null and meets the end of input at once.
  const Answer answers[] = {{"YES \n", true}, {"no\n", false}, {"\n", false}, {std::nullopt, false}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.stdin_bytes ? "'" + *a.stdin_bytes + "'" : "end of input");
    test::TempDir home;
    const fs::path data = home / "d";
    cli_process_write(data / "agent.db", "db");
    cli_process_write(data / "auto-passphrase", "passphrase");
    const auto run = cli_process_run(home.path(), {"reset", "--full"}, {.stdin_bytes = a.stdin_bytes});
    EXPECT_EQ(run.status, 0) << run.err;
    // The prompt ends without a newline. After a yes it is the last text on standard error, and
    // otherwise the abort message follows on the same line.
    EXPECT_TRUE(run.err.ends_with(a.proceeds ? "Type `yes` to proceed: " : "Type `yes` to proceed: aborted by user\n"))
        << run.err;
    EXPECT_EQ(fs::exists(data / "agent.db"), !a.proceeds);
    EXPECT_EQ(fs::exists(data / "auto-passphrase"), !a.proceeds);
    EXPECT_EQ(cli_process_backup_dirs(data).size(), a.proceeds ? 1u : 0u);
    // The two files are agent.db and auto-passphrase, which the lines above check one by one. The
    // comparison works both ways: the text must appear after a yes and must be missing after any
    // other answer.
    EXPECT_EQ(run.out.find("cleared 2 file(s)\ndone.\n") != std::string::npos, a.proceeds) << run.out;
  }
}

TEST(CliProcess, VerifyInstallReportsInOneLineAndFailsOnlyWithoutATokenFile) {
  const std::string token = "TR-INSTALL-0123456789abcdef0123456789abcdef";
  // The first line is the token and the second the time of issue in seconds. Both end in CRLF, so
  // the carriage return must not count as part of either value.
  const std::string crlf_file = token + "\r\n1700000000\r\n";
  struct TokenCase {
    const char* name;
    std::optional<std::string> file;
    std::string given;
    int status;
    std::string out_before_age;  // the document up to the age, or all of it when `age_from` is unset
    std::optional<std::int64_t> age_from;
  };
  // A token that does not match still ends with status 0 and is reported as "verified":false, so a
  // caller has to read the document. Status 1 is expected only where the token file is missing.
  const TokenCase cases[] = {
      {"padded token, CRLF file", crlf_file, " " + token + " ", 0,
       R"({"verified":true,"issued_at":1700000000,"token_age_secs":)", 1700000000},
      {"other letter case", crlf_file, "tr-install-0123456789ABCDEF0123456789ABCDEF", 0,
       R"({"verified":false,"issued_at":1700000000,"token_age_secs":)", 1700000000},
      {"no token file", std::nullopt, token, 1,
       R"({"verified":false,"issued_at":0,"token_age_secs":0,"reason":"token_file_unreadable"})" "\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const fs::path token_file = home / "d" / "install-completed-token.txt";
    if (c.file) cli_process_write(token_file, *c.file);
    const auto before = cli_process_now_secs();
    const auto run = cli_process_run(home.path(), {"verify-install", c.given});
    const auto after = cli_process_now_secs();
    EXPECT_EQ(run.status, c.status);
    if (!c.age_from) {
      EXPECT_EQ(run.out, c.out_before_age);
      EXPECT_TRUE(run.err.starts_with("verify-install: cannot read " + token_file.string() + ": ")) << run.err;
      continue;
    }
    EXPECT_EQ(run.err, "");
    // These two are ASSERTs because the cut below needs both ends in place. With a shorter output
    // substr could throw or the length could wrap around.
    ASSERT_TRUE(run.out.starts_with(c.out_before_age)) << run.out;
    ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
    // What is left between the known start and the closing "}\n" is the age: an output ending in
    // `"token_age_secs":42}` and a newline gives "42". The 2 stands for those last two characters.
    const std::string age = run.out.substr(c.out_before_age.size(), run.out.size() - c.out_before_age.size() - 2);
    ASSERT_EQ(age.find_first_not_of("0123456789"), std::string::npos) << run.out;
    // The age is compared with a range because the clock moves on during the run. With before at
    // 1700000100 and after at 1700000102, any age from 100 to 102 passes.
    EXPECT_GE(std::stoll(age), before - *c.age_from);
    EXPECT_LE(std::stoll(age), after - *c.age_from);
  }
}

TEST(CliProcess, OpenclawProfileHintResolvesUnderHomeWithOneWarning) {
  test::TempDir home;
  const std::string dir = (home / ".openclaw-work").string();
  // The home has no `.openclaw-work`, so the answer comes from the name alone: `work` becomes that
  // directory, and the missing directory causes a warning and not a failure.
  const auto run = cli_process_run(home.path(), {"openclaw-profile", "resolve", "--profile", "work"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "{\n"
                     "  \"status\": \"resolved\",\n"
                     "  \"profile_name\": \"work\",\n"
                     "  \"state_dir\": \"" + dir + "\",\n"
                     "  \"config_path\": \"" + dir + "/openclaw.json\",\n"
                     "  \"schema_kind\": \"v1\",\n"
                     "  \"extensions_dir\": \"" + dir + "/extensions/tavrel\",\n"
                     "  \"skills_dir\": \"" + dir + "/skills\",\n"
                     "  \"source\": \"explicit_hint\",\n"
                     "  \"confidence\": \"high\",\n"
                     "  \"warnings\": [\n"
                     "    \"explicit hint resolved to " + dir +
                     " but state dir does not exist yet — will be created on install\"\n"
                     "  ]\n"
                     "}\n");
}

// Only an ambiguous answer under --json-strict-fail ends with status 2. `ps` is off the PATH, so no
// gateway process of this machine decides instead of the directories.
TEST(CliProcess, OpenclawProfileExitsTwoOnlyWhenStrictAndAmbiguous) {
  struct StrictCase {
    std::vector<std::string> dirs;
    bool strict;
    int status;
    std::string answer;
  };
  // The first two cases differ only in the flag, so the flag alone turns the status from 0 to 2.
  // The last two keep it set and still end with 0, because no directory, or just one, is not
  // ambiguous.
  const StrictCase cases[] = {
      {{".openclaw", ".openclaw-work"}, true, 2, "ambiguous"},
      {{".openclaw", ".openclaw-work"}, false, 0, "ambiguous"},
      {{}, true, 0, "not_found"},
      {{".openclaw-work"}, true, 0, "resolved_best_effort"},
  };
  for (const auto& c : cases) {
    test::TempDir home;
    SCOPED_TRACE(std::to_string(c.dirs.size()) + " dirs, strict " + std::to_string(c.strict));
    for (const auto& d : c.dirs) fs::create_directories(home / d);
    // This directory also lies in the home, but the case without profile directories still expects
    // "not_found", so it must not be taken for a profile.
    fs::create_directories(home / "empty-bin");
    std::vector<std::string> args = {"openclaw-profile", "resolve"};
    if (c.strict) args.emplace_back("--json-strict-fail");
    const auto run = cli_process_run(home.path(), args, {.env = {{"PATH", (home / "empty-bin").string()}}});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(run.out.starts_with("{\n  \"status\": \"" + c.answer + "\",\n")) << run.out;
  }
}

// The same id on both sides is refused before the registry is read: a registry that cannot be read
// shows the order.
TEST(CliProcess, MigrateIdentityRefusesTheSameProfileBeforeReadingTheRegistry) {
  test::TempDir home;
  const fs::path registry = home / ".tavrel" / "profiles.json";
  // "{}" is valid JSON but lacks `schema_version`, so any command that loads this registry fails
  // with a parse error.
  cli_process_write(registry, "{}");
  struct MigrationCase {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string same = "error: source and destination must be different profiles (both = 'codex')\n";
  // The third case is the control: with two different ids the command does reach the registry and
  // reports the parse error. The second shows that --force does not lift the check for equal ids.
  const MigrationCase cases[] = {
      {{"migrate-identity", "--from", "codex", "--to", "codex"}, same},
      {{"migrate-identity", "--from", "codex", "--to", "codex", "--force"}, same},
      {{"migrate-identity", "--from", "codex", "--to", "cursor"},
       "error: load profile registry: parse " + registry.string() +
           ": missing field `schema_version` at line 1 column 2\n"},
  };
  for (const auto& c : cases) {
    // args[4] is the value of --to, and args[5] exists only where --force is given, so the size is
    // checked first.
    SCOPED_TRACE(c.args[4] + (c.args.size() > 5 ? " " + c.args[5] : ""));
    const auto run = cli_process_run(home.path(), c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(cli_process_read(registry), "{}");
  }
}

// An answer that cannot be written is a failed command: its status says so, and standard error why.
TEST(CliProcess, AnAnswerThatCannotBeWrittenFails) {
  test::TempDir home;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"profiles", "list"},
                                               std::vector<std::string>{"setup-status"},
                                               std::vector<std::string>{"openclaw-profile", "resolve"}}) {
    // The spec is built here because cli_process_run captures standard output, while this case
    // needs it connected to a device that refuses each write.
    base::ChildSpec spec;
    spec.program = "/bin/sh";
    // The shell takes "sh" as $0, so "$@" begins with the binary, followed by the arguments added
    // below. Writes to /dev/full fail as on a full disk, and exec puts the command in the shell's
    // place, so the exit code is the command's own.
    spec.args = {"-c", "exec \"$@\" > /dev/full", "sh", TAVREL_ZIZARU_BINARY};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env.set = {{"HOME", home.path().string()},
                    {"TAVREL_DATA_DIR", (home.path() / "d").string()},
                    {"TAVREL_IPC_ADDR", "127.0.0.1:1"}};
    spec.env.remove = {"TAVREL_OPENCLAW_PROFILE"};
    spec.time_limit = 60s;
    const auto outcome = base::run_child_blocking(std::move(spec));
    ASSERT_TRUE(outcome) << outcome.error().message;
    // With a working output, `profiles list` and `setup-status` end with 0 on an empty home, as
    // the cases above show, so the 1 here comes from the failed write.
    EXPECT_EQ(outcome->exit_code.value_or(-1), 1) << args[0];
    EXPECT_NE(outcome->err.bytes.find("could not be written to standard output"), std::string::npos)
        << outcome->err.bytes;
  }
}

}  // namespace
}  // namespace tavrel::zizaru
