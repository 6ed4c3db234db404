// The built executable and the process-wide guards, with real second processes: the command line's
// refusals, the instance lock against another holder, core dumps, key-file modes, the banner and
// the one-shot commands against canned daemons and a real encrypted database.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "agent/services/upgrade/manifest.hpp"
#include "agent/storage/database.hpp"
#include "base/log/capture.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "tests/support/held_lock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/daemon/security.hpp"

namespace tavrel::zizaru {
namespace {

using tavrel::testing::ChildOptions;
using tavrel::testing::run_child;
namespace asio = boost::asio;

// Environment of every child: a private home and data directory, no relay reachable.
ChildOptions isolated(const std::filesystem::path& root) {
  // The data directory is `d` below the root and is not created here, so a test can tell whether
  // the child made it. Tests that need it beforehand create it themselves.
  ChildOptions o;
  // Home, runtime directory, data directory and inbox all lie under `root`, so a snapshot of
  // `root` also catches writes a child makes to its home.
  o.extra_env = {"HOME=" + root.string(), "TAVREL_DATA_DIR=" + (root / "d").string(), "XDG_RUNTIME_DIR=" + root.string(),
                 "TAVREL_CLAUDE_CODE_JSONL=" + (root / "inbox.jsonl").string(), "TAVREL_RELAY_URL=wss://127.0.0.1:9/ws",
                 "TAVREL_MASTER_PASSPHRASE="};
  return o;
}

testing::ChildResult zizaru(const test::TempDir& dir, std::vector<std::string> args) {
  // `args` is a copy, so putting the program path in front leaves the caller's table of cases
  // untouched.
  args.insert(args.begin(), TAVREL_ZIZARU_BINARY);
  return run_child(args, isolated(dir.path()));
}

TEST(ServeCommandLine, RefusalsBeforeAnyWork) {
  test::TempDir dir;
  // `err` is a fragment looked for anywhere in standard error, so the wording around it may change
  // without breaking the case.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 goes with arguments the command line rejects: a value given to a switch, an unknown
  // mode, a missing or surplus argument. Status 1 goes with arguments that are well formed but
  // cannot be served, such as `shared` without a profile or a profile that is not registered.
  const Case cases[] = {
      {{"serve", "--watchdog=true"}, 2, "--watchdog"},
      {{"serve", "--accept-intro=1"}, 2, "--accept-intro"},
      {{"serve", "--profile-mode", "other"}, 2, "independent"},
      {{"serve", "--profile-mode", "shared"}, 1,
       "FAIL: --profile-mode requires --profile; the registry is the source of truth for mode when only an id is "
       "supplied\n"},
      {{"serve", "--profile", "p"}, 1, "FAIL: profile 'p' not registered;"},
      {{"setup-helper"}, 2, "the following required argument was not provided: <JSON>"},
      {{"debug"}, 2, "query"},
      {{"push", "generate-proof-code", "x"}, 2, "x"},
      {{"verify-manifest", "-m", "x"}, 2, "pubkey"},
  };
  for (const auto& c : cases) {
    // `setup-helper` and `debug` come with no second word, hence the size check before `args[1]`
    // is read.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto r = zizaru(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // The cases share one temporary directory, so a data directory left by one case also fails the
    // cases after it. Look at the first failure.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "d"));  // nothing written to the data directory
  }
}

TEST(InstanceLock, HeldByAnotherProcessFailsAndKeepsItsSocket) {
  test::TempDir dir;
  // A plain empty file is enough here, because the test only asks whether the path still exists.
  // The temporary stream closes it at the end of the statement.
  std::ofstream(dir.path() / "ipc.sock") << "";
  test::HeldLock holder(dir.path() / "zizaru.lock");
  // Without this check a holder that never got the lock would show up below as a puzzling success
  // of the second acquire.
  ASSERT_TRUE(holder.held());
  const auto started = std::chrono::steady_clock::now();
  const auto second = acquire_instance_lock(dir.path());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another tavrel-zizaru daemon is already running (lock: " +
                                (dir.path() / "zizaru.lock").string() +
                                "). Stop it first: `pkill tavrel-zizaru` (or `killall tavrel-zizaru`) then retry.");
  // Three waits of 50 ms make 150 ms; the bound of 140 leaves 10 ms for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(140));  // three attempts, each followed by 50 ms
  EXPECT_LT(took, std::chrono::seconds(5));  // a bounded wait, not one that waits for the holder
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "ipc.sock"));  // the running daemon's socket stays
  holder.release();

  // The same call on the same directory now succeeds, which shows that the earlier failure came
  // from the holder and left nothing behind that blocks a later start.
  auto first = acquire_instance_lock(dir.path());
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ipc.sock"));  // stale once the lock is won
  // Another process now sees the lock held, until the handle is released.
  const std::string lock = (dir.path() / "zizaru.lock").string();
  // `flock -n` gives up at once with a non-zero status when the lock is taken, and otherwise
  // returns the status of `true`, which is 0. The check after the release expects 0, which rules
  // out a `flock` that simply could not run.
  EXPECT_NE(run_child({"/usr/bin/flock", "-n", lock, "true"}).status, 0);
  first->release();
  EXPECT_EQ(run_child({"/usr/bin/flock", "-n", lock, "true"}).status, 0);
}

TEST(InstanceLock, UnopenableLockFileNamesThePath) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "zizaru.lock");  // a directory cannot be opened for writing
  const auto r = acquire_instance_lock(dir.path());
  ASSERT_FALSE(r);
  // Only the start of the message is fixed: the path and the system's text for EISDIR. Whatever
  // follows is left open.
  EXPECT_TRUE(r.error().starts_with("failed to open lock file " + (dir.path() / "zizaru.lock").string() + ": Is a directory"))
      << r.error();
}

// Runs `body` in a forked child with standard error sent to a pipe; returns what it wrote and
// the child's exit status.
std::pair<std::string, int> in_child(const std::function<int()>& body) {
  // The child writes to `out[1]` through descriptor 2 and the parent reads from `out[0]`. Both
  // sides close the end they do not use.
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 2);
    ::close(out[0]);
    // `_exit` skips exit handlers, static destructors and the flushing of stdio buffers copied
    // from the parent, so the forked test runner does not print its pending output twice.
    _exit(body());
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // Reading goes on until end of file, which comes only once no write end is open; that is why the
  // parent closes its own copy first. Draining the pipe before `waitpid` matters too: a child that
  // fills the pipe would block while the parent waited for it.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and yields -1, which no real exit status (0 to
  // 255) can equal.
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Hardening, CoreDumpLimitIsZeroAfterwards) {
  // The limit is lowered in a forked child because an unprivileged process cannot raise a hard
  // limit again, and the test runner would keep it for the tests that follow.
  const auto [err, status] = in_child([] {
    disable_core_dumps();
    std::ifstream limits("/proc/self/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.starts_with("Max core file size")) {
        // "Max core file size" is 18 characters long, so `substr(18)` leaves the columns after the
        // name: soft limit, hard limit and unit. Stream extraction skips the padding between them.
        std::istringstream fields(line.substr(18));
        std::string soft, hard;
        fields >> soft >> hard;
        // Both limits have to be zero, since a process could raise a zero soft limit back up to a
        // non-zero hard one.
        return soft == "0" && hard == "0" ? 0 : 1;
      }
    }
    // Status 2 means the line was not found, which keeps that apart from a limit with the wrong
    // value (1).
    return 2;
  });
  EXPECT_EQ(status, 0) << err;
}

TEST(Hardening, KeyFileModesAreNarrowedOnceWithOneWarning) {
  test::TempDir dir;
  std::ofstream(dir.path() / "master_key.enc") << "k";
  ::chmod((dir.path() / "master_key.enc").c_str(), 0644);
  // The capture has to exist before the first call, or the warning would be missed. Its filter
  // admits debug level, so a quieter extra event under that target would also break the count of
  // one.
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  enforce_keystore_file_mode(dir.path());
  enforce_keystore_file_mode(dir.path());  // the second check of a start finds nothing to do
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "SEC-P1-M10: keystore file has mode != 0600 at startup — re-applying 0600");
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "tavrel_zizaru::daemon");
  // The mode is reported in octal without a leading zero: 0644 becomes "644".
  EXPECT_EQ(events[0].field("current_mode"), "644");
  EXPECT_EQ(events[0].field("path"), (dir.path() / "master_key.enc").string());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "master_key.enc").c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries, leaving only the permissions to
  // compare with 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Hardening, BannerWhileTheMarkerExistsOfAnyKind) {
  test::TempDir dir;
  const std::string home = dir.path().string();
  std::filesystem::create_directories(dir.path() / ".tavrel" / "SECURITY-BYPASSED.md");  // a directory counts
  // The environment is changed inside the child, so HOME and NO_COLOR of the test runner stay as
  // they were. `home` is captured by value.
  const auto [err, status] = in_child([home] {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    warn_if_security_bypassed();
    return 0;
  });
  EXPECT_EQ(status, 0);
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // This has to be a fatal assertion, because the lines up to index 6 are read below.
  ASSERT_GE(lines.size(), 7u);
  std::string rule;
  // The rule is U+2500 repeated 64 times. In UTF-8 that is three bytes per character, 192 bytes in
  // all, so a byte count would not give its width.
  for (int i = 0; i < 64; ++i) rule += "\u2500";
  // The red escape sequences are expected even though the child set NO_COLOR: the banner ignores
  // that variable. The same rule closes the banner at index 6.
  EXPECT_EQ(lines[0], "\x1b[31m" + rule + "\x1b[0m");
  EXPECT_EQ(lines[3], "\x1b[31m  See: " + home + "/.tavrel/SECURITY-BYPASSED.md\x1b[0m");
  EXPECT_EQ(lines[6], lines[0]);
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(lines[i].starts_with("\x1b[31m")) << i;

  // With HOME unset there is no home to look for the marker in, and the function prints nothing
  // instead of falling back to another path.
  const auto [quiet, st2] = in_child([] {
    ::unsetenv("HOME");
    warn_if_security_bypassed();
    return 0;
  });
  EXPECT_EQ(quiet, "");
}

// A daemon on the Unix socket that answers every request with `reply`.
std::unique_ptr<test::FakeDaemon> canned_daemon(const std::filesystem::path& socket, std::string reply) {
  // The tests remove an old socket file before calling this, because binding a Unix socket to an
  // existing path fails.
  auto daemon = std::make_unique<test::FakeDaemon>(socket);
  daemon->otherwise(test::FakeDaemon::Reply::canned(std::move(reply)));
  return daemon;
}

// The one request the daemon received, head and body.
std::string only_request(const test::FakeDaemon& daemon) {
  // The tests call this after the child has exited, so a second request sent by a retry shows up
  // in the count below.
  EXPECT_TRUE(daemon.wait_for_requests(1));
  const auto requests = daemon.requests();
  EXPECT_EQ(requests.size(), 1u);
  // The count check above does not stop the function, so an empty list is handled here instead of
  // calling `front()` on it.
  return requests.empty() ? std::string() : requests.front().text();
}

TEST(OneShot, StatusAgainstCannedDaemons) {
  test::TempDir dir;
  // The fake daemon binds its socket inside this directory before the child starts, so the
  // directory must exist by then.
  std::filesystem::create_directories(dir.path() / "d");
  const auto sock = dir.path() / "d" / "ipc.sock";
  {
    // The inner block ends the daemon's life before its socket file is removed and the next one
    // binds the same path.
    const auto daemon = canned_daemon(sock, "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n");
    const auto r = zizaru(dir, {"status"});
    // `status` tells three outcomes apart: 0 for a healthy reply, 2 for a daemon that answers with
    // an error status, and 1 when nothing answers.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "daemon: DEGRADED (UDS " + sock.string() + " healthz status 503)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(only_request(*daemon), "GET /healthz HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
  std::filesystem::remove(sock);
  {
    const auto daemon = canned_daemon(sock, "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
    const auto r = zizaru(dir, {"status"});
    EXPECT_EQ(r.status, 0);
    // Only the first two lines are compared, so further lines in the report do not matter here.
    EXPECT_TRUE(r.out.starts_with("daemon: RUNNING\nipc:    UDS " + sock.string() + " (healthz OK)\n")) << r.out;
  }
  std::filesystem::remove(sock);
  const auto r = zizaru(dir, {"status"});  // no socket: TCP on the default port, which is closed here
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("daemon: NOT RUNNING (")) << r.err;
}

TEST(OneShot, RepairRelayAuthRequestAndReplies) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "d");
  const auto sock = dir.path() / "d" / "ipc.sock";
  // The text is 1006 bytes long, well over the 400 that the command quotes, so the cut is really
  // exercised.
  const std::string long_html = "<html>" + std::string(1000, 'x');
  struct Case {
    std::string reply;
    int status;
    std::string err_prefix;
  };
  // An empty `err_prefix` marks a reply whose body could be parsed. The 500 case belongs to these:
  // its body is valid JSON without `data`, so the exit status 3 comes from the body and no
  // complaint is printed.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"status\":\"repair_initiated\"}}", 0, ""},
      {"HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"status\":\"not_auth_failed\"}}", 2, ""},
      // The tool's own answer when there is nothing to repair.
      {"HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"status\":\"noop\",\"reason\":\"not_auth_failed\","
       "\"current_state\":\"Connected\"}}",
       2, ""},
      {"HTTP/1.1 500 X\r\n\r\n{\"error\":{\"code\":1,\"message\":\"m\"}}", 3, ""},
      {"HTTP/1.1 200 OK\r\nno separator", 3, "daemon: REPLY MALFORMED (no body separator)\n"},
      {"HTTP/1.1 200 OK\r\n\r\n" + long_html, 3, "daemon: REPLY UNPARSEABLE ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    // The daemon of the previous round is gone by now, but its socket file may remain, and the
    // path must be free for the next bind.
    std::filesystem::remove(sock);
    const auto daemon = canned_daemon(sock, c.reply);
    const auto r = zizaru(dir, {"repair-relay-auth"});
    EXPECT_EQ(r.status, c.status);
    const std::string request = only_request(*daemon);
    // The exact size covers the whole request, head and the two-byte body `{}`, so an added or
    // changed header of another length is noticed. Update the number when the request changes on
    // purpose.
    EXPECT_EQ(request.size(), 139u);
    EXPECT_TRUE(request.ends_with("Connection: close\r\n\r\n{}"));
    if (c.err_prefix.empty()) {
      // An exact comparison: with a usable reply, standard error holds just the transport that was
      // used.
      EXPECT_EQ(r.err, "ipc: uds\n");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
    if (c.err_prefix.starts_with("daemon: REPLY UNPARSEABLE")) {
      const auto raw = r.err.find("\nraw: ");
      ASSERT_NE(raw, std::string::npos);
      // "\nraw: " is six characters long, so `raw + 6` is the first quoted byte. The quote is
      // "<html>" plus 394 of the x's, 400 bytes, followed by a line end.
      EXPECT_EQ(r.err.substr(raw + 6), long_html.substr(0, 400) + "\n");
    }
  }
  // A socket file with no listener: refused, and no TCP attempt.
  std::filesystem::remove(sock);
  { asio::io_context io; asio::local::stream_protocol::acceptor a(io, asio::local::stream_protocol::endpoint(sock.string())); }
  // Closing the acceptor leaves its file on disk, so the connection is refused rather than the
  // path being missing. `status` above goes on to TCP only when the file is missing.
  const auto r = zizaru(dir, {"repair-relay-auth"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("daemon: NOT RUNNING (UDS connect refused: ")) << r.err;
  EXPECT_EQ(r.err.find("TCP"), std::string::npos);
}

TEST(OneShot, VerifyManifestOutcomes) {
  test::TempDir dir;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_keypair(pk.data(), sk.data());
  // The signature is made over the manifest without its `signature` field. The first case below
  // adds that field and still verifies, so the verifier has to arrive at exactly these bytes
  // again.
  const std::string signed_text = R"({"latest_version":"0.1.22"})";
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_text.data()),
                       signed_text.size(), sk.data());
  const std::string sig_hex = base::hex_encode(sig);
  // Returns the full path so that the call can stand directly in an argument list. Writing the
  // same name again replaces the earlier content.
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
    return (dir.path() / name).string();
  };
  // The blanks before the key and the line end after it are deliberate: the command has to accept
  // a key file with white space around the hex digits.
  const std::string key = write("key.hex", "  " + base::hex_encode(pk) + "\n");
  // The first signature has the right length, 128 hex digits for 64 bytes, but does not match; the
  // second is the genuine one. A parser that keeps the last of two equal keys would accept this
  // text.
  const std::string kRepeated =
      R"({"latest_version":"0.1.22","signature":")" + std::string(128, '0') + R"(","signature":")" + sig_hex + "\"}";
  struct Case {
    std::string manifest;
    int status;
    std::string out, err;
  };
  // Status 1 means the manifest was read but its signature is absent, empty or wrong; status 2
  // means the input could not be used at all. The second case keeps the signature made for 0.1.22
  // but claims 0.1.23.
  const Case cases[] = {
      {R"({"latest_version":"0.1.22","signature":")" + sig_hex + "\"}", 0, "OK: manifest signature verified\n", ""},
      {R"({"latest_version":"0.1.23","signature":")" + sig_hex + "\"}", 1, "",
       "FAIL: manifest signature verification failed: upgrade: E01: tavrel.json signature verification failed\n"},
      {R"({"latest_version":"0.1.22","signature":""})", 1, "", "FAIL: manifest has no `signature` field or it is empty\n"},
      {R"([1])", 1, "", "FAIL: manifest has no `signature` field or it is empty\n"},
      {"{not json", 2, "", "FAIL: manifest is not valid JSON: "},
      // A second signature must not stand in for a first one that fails: the upgrade refuses such a
      // manifest, so this command must not call it verified.
      {kRepeated, 2, "", "FAIL: manifest is not valid JSON: duplicate field `signature`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto r = zizaru(dir, {"verify-manifest", "-m", write("m.json", c.manifest), "--pubkey", key});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // The same text and key go to the upgrade's own parser, so the command and the upgrade cannot
  // drift apart on repeated fields unnoticed.
  const auto upgrade_verdict = agent::parse_signed_manifest(kRepeated, base::hex_encode(pk));
  ASSERT_FALSE(upgrade_verdict);
  EXPECT_NE(upgrade_verdict.error().display().find("duplicate field `signature`"), std::string::npos)
      << upgrade_verdict.error().display();
  const auto r = zizaru(dir, {"verify-manifest", "-m", write("m.json", "{"), "-p", (dir.path() / "none").string()});
  EXPECT_EQ(r.status, 2);  // an unreadable key file stops before the manifest is parsed
  EXPECT_TRUE(r.err.starts_with("FAIL: cannot read pubkey file: ")) << r.err;
}

TEST(OneShot, PushProofCodeIsTheOnlyLineOnStandardOutput) {
  test::TempDir dir;
  const auto r = zizaru(dir, {"push", "generate-proof-code"});
  EXPECT_EQ(r.status, 0);
  // "TR-PUSH-" takes eight of the 15 bytes, which leaves seven for the rest of the line. The note
  // about the code goes to standard error, so a script can capture standard output as it is.
  ASSERT_EQ(r.out.size(), 15u);
  EXPECT_TRUE(r.out.starts_with("TR-PUSH-"));
  EXPECT_TRUE(r.err.starts_with("note: this code is held in this CLI process's memory only."));
}

// A real encrypted agent.db in the child's data directory, made the way the daemon opens it.
void make_agent_db(const std::filesystem::path& data_dir) {
  // The function returns void because the ASSERT macros need that; a failure inside only leaves
  // this function, and the caller has to ask for it.
  std::filesystem::create_directories(data_dir);
  auto store = create_keystore(data_dir, false);
  ASSERT_TRUE(store) << store.error();
  std::array<std::uint8_t, 32> master{};
  base::random_bytes(master);
  // The master key goes into the keystore so that the child process can load it and derive the
  // same database key.
  ASSERT_TRUE((*store)->store_master_key(master));
  const auto key = agent::derive_db_key(master);
  auto db = agent::Database::open(data_dir / "agent.db", key.span());
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE((*db)->execute("CREATE TABLE probe (b BLOB, n INTEGER, r REAL, t TEXT)"));
  ASSERT_TRUE((*db)->execute("INSERT INTO probe VALUES (x'0102', NULL, 3.0, 'a' || char(9) || 'b')"));
  // The cast turns the bytes ff 41 into text that is not valid UTF-8, which the query output must
  // show as U+FFFD followed by "A". The rows also supply a blob, NULLs, a whole-number real and a
  // fraction.
  ASSERT_TRUE((*db)->execute("INSERT INTO probe VALUES (NULL, -7, 0.1, CAST(x'ff41' AS TEXT))"));
  (void)(*db)->execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // For a missing or empty file nothing is copied and the result is an empty string, not an error.
  s << in.rdbuf();
  return s.str();
}

TEST(OneShot, DebugQueryReadsAndNeverWrites) {
  test::TempDir dir;
  make_agent_db(dir.path() / "d");
  // Fatal assertions in the helper do not end this test by themselves; without this line it would
  // go on with no usable database.
  if (HasFatalFailure()) return;
  const auto db_path = dir.path() / "d" / "agent.db";
  // The baseline is read after the helper's checkpoint, which asks SQLite to move the write-ahead
  // log into the main file, so a later log flush should not look like a write by the command.
  const std::string before = file_bytes(db_path);
  struct Case {
    std::string sql;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"  SeLeCt 1", 0, "1\n1\n", ""},
      {"SELECT b, n, r FROM probe", 0, "b\tn\tr\n<BLOB 2 bytes>\tNULL\t3\nNULL\t-7\t0.1\n", ""},
      {"SELECT t FROM probe WHERE n = -7", 0, "t\n\xEF\xBF\xBD" "A\n", ""},
      {"PRAGMA journal_mode", 0, "journal_mode\nwal\n", ""},
      {"PRAGMA user_version", 0, "user_version\n", ""},
      {"select", 2, "", "FAIL: prepare: "},
      {"SELECT ?", 2, "?\n", "FAIL: query: "},
      {"PRAGMA journal_mode(DELETE)", 2, "", "FAIL: prepare: not authorized\n"},
      {"PRAGMA user_version(9)", 2, "", "FAIL: prepare: not authorized\n"},
      {"PRAGMA rekey('x')", 2, "", "FAIL: prepare: not authorized\n"},
      {"SELECT sqlcipher_export('x')", 2, "", "FAIL: prepare: not authorized to use function: sqlcipher_export\n"},
      {"PRAGMA journal_mode=DELETE", 2, "", "FAIL: debug query refuses non-read-only SQL"},
      {"UPDATE probe SET n = 1", 2, "", "FAIL: debug query refuses non-read-only SQL"},
      {"WITH x AS (SELECT 1) SELECT * FROM x", 2, "", "FAIL: debug query refuses non-read-only SQL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto r = zizaru(dir, {"debug", "query", c.sql});
    EXPECT_EQ(r.status, c.status);
    // The value of `user_version` is not fixed by this test, so for that statement only the
    // status, the lack of a failure and the unchanged file are checked.
    if (c.sql != "PRAGMA user_version") {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Compared after accepted and refused statements alike, so a statement that reports failure
    // but still changes the file is caught too.
    EXPECT_EQ(file_bytes(db_path), before);
  }
  // The keystore stays in place, so the command gets past loading the key and fails at opening the
  // database, which is the message expected here.
  std::filesystem::remove(db_path);
  const auto missing = zizaru(dir, {"debug", "query", "SELECT 1"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("FAIL: open DB: "), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(db_path));  // never created
}

// Every path under `root`, directories included, with a regular file's bytes.
std::map<std::string, std::string> paths_under(const std::filesystem::path& root) {
  // An ordered map makes two snapshots comparable whatever order the directory iterator returns.
  // Keys are full paths, so only snapshots of the same root can match.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Anything that is not a regular file gets the same marker, so a change of kind between a
    // folder and a socket would not be seen.
    out[entry.path().string()] = entry.is_regular_file() ? file_bytes(entry.path()) : "<dir>";
  }
  return out;
}

// The read-only commands on a machine without an agent fail naming the data directory and leave
// the machine as it was: no key files, no passphrase, no database, not even the folder.
TEST(OneShot, ReadOnlyCommandsWithoutAnAgentCreateNothing) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    // The test appends the data directory's path to both starts, so the messages must name the
    // actual directory right after this text.
    std::string out_start;  // the reply line's start (empty: no reply)
    std::string err_start;
  };
  const std::string no_agent = "no agent in data directory ";
  const Case cases[] = {
      {"debug query", {"debug", "query", "SELECT 1"}, "", "FAIL: init keystore: " + no_agent},
      {"upgrade check",
       {"setup-helper", R"({"op":"upgrade_check"})"},
       R"({"status":"failed","message":"cannot init keystore: )" + no_agent,
       "[setup-helper] upgrade_check: cannot init keystore: " + no_agent},
  };
  // An existing but empty folder must be treated like a missing one: having the directory does not
  // count as having an agent.
  for (const bool folder_exists : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (folder_exists ? ", empty data directory" : ", no data directory"));
      // A fresh directory per run keeps anything one command created from being part of the next
      // one's starting state.
      test::TempDir dir;
      const auto data = dir.path() / "d";
      if (folder_exists) std::filesystem::create_directories(data);
      // The snapshot covers the whole temporary root, not just `d`, because the child's home and
      // runtime directory point there as well.
      const auto before = paths_under(dir.path());
      const auto r = zizaru(dir, c.args);
      EXPECT_EQ(r.status, 2);
      if (c.out_start.empty()) {
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_TRUE(r.out.starts_with(c.out_start + data.string())) << r.out;
      }
      // Searched for rather than matched at the start, so other lines may come before the failure
      // on standard error.
      EXPECT_NE(r.err.find(c.err_start + data.string()), std::string::npos) << r.err;
      EXPECT_EQ(paths_under(dir.path()), before);
    }
  }
}

}  // namespace
}  // namespace tavrel::zizaru
