/*
 * Drives the install proof dispatch as a whole, through the files it reads and writes. A pass
 * reads the pending record in the data directory, delivers the proof by host type (an openclaw
 * subprocess, or a line in a queue file for hermes), and writes a status file. A delivered or
 * queued proof removes the pending record; a failed or unsupported one keeps it. The fixture fixes
 * the clock, the environment and the hostname file so that output can be compared byte for byte,
 * and puts a shell script in place of openclaw. Tests write the record, call pass(), then read the
 * files or the captured log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/install_proof/delivery.hpp"
#include "agent/install_proof/dispatch.hpp"
#include "agent/install_proof/pending.hpp"
#include "agent/install_proof/status.hpp"
#include "base/log/capture.hpp"
#include "base/time.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::install_proof {
namespace {

namespace fs = std::filesystem;

// A file that doesn't exist reads as an empty string, so a missing status shows up as a failed
// comparison.
std::string proof_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void proof_write_file(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before a pass
  // reads it or runs it. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

base::EnvReader proof_env(std::map<std::string, std::string> vars) {
  // The reader owns its map and can outlive the call. A variable that is set but empty comes back
  // as an empty string, which differs from an absent one.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class InstallProof : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.path() / "d";
    fs::create_directories(data);
    // A fixed name makes the proof message predictable, and a path with no file behind it keeps
    // the machine's own hostname file out of the test.
    options.env = proof_env({{"HOSTNAME", "proofhost"}});
    options.hostname_file = dir.path() / "no-hostname-file";
  }
  // A fake openclaw that appends its arguments (a line feed inside one written as \n) to calls.
  std::string fake_openclaw(const std::string& body) {
    const auto path = dir.path() / "openclaw";
    const std::string log = (dir.path() / "calls").string();
    // printf puts a space after each argument, awk joins the lines with a literal \n, and the echo
    // ends the record, so each run adds exactly one line to calls. The body comes after the
    // logging: its last command decides the exit status, and even a body that kills the shell
    // leaves its record.
    proof_write_file(path, "#!/bin/sh\nprintf '%s ' \"$@\" | awk 'BEGIN{ORS=\"\"} NR>1{print \"\\\\n\"} {print}' >> '" + log +
                               "'\necho >> '" + log + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string calls() { return proof_read_file(dir.path() / "calls"); }
  void pending(const std::string& json) { proof_write_file(data / "install-proof-pending.json", json); }
  // The path goes into the JSON unescaped, so it must not contain quotes or backslashes.
  std::string openclaw_pending(const std::string& bin) {
    return R"({"token":"abc","channel":"telegram","chat_id":"1234567890","host_type":"openclaw","openclaw_bin":")" + bin +
           R"(","issued_at":1700000000})";
  }
  void pass() { dispatch_install_proof(data, clock, options); }
  std::string status_text() { return proof_read_file(data / "install-proof-status.json"); }
  bool pending_exists() { return fs::exists(data / "install-proof-pending.json"); }

  // Declared first, so it is destroyed last, after the members whose paths point into it.
  test::TempDir dir;
  fs::path data;
  base::ManualClock clock;
  InstallProofOptions options;
};

TEST_F(InstallProof, OpenclawOutcomesGiveTheirStatusBytesAndPendingFate) {
  struct Case {
    const char* script;
    const char* status;
    const char* error;  // JSON form
    bool pending_kept;
  };
  // A non-zero exit still counts as delivered when the output reports success, on either stream
  // and in upper or lower case; "not sent" doesn't count. Only stderr goes into the error text:
  // "boom" is quoted after the colon, while the last row wrote to stdout and has nothing there.
  // Death by a signal is reported as status -1.
  const Case cases[] = {
      {"exit 0", "delivered", "null", false},
      {"printf 'boom' >&2; exit 3", "failed", R"("openclaw subprocess exited with status 3: boom")", true},
      {"echo 'Message Delivered'; exit 1", "delivered", "null", false},
      {"echo 'Sent via telegram' >&2; exit 2", "delivered", "null", false},
      {"echo '{\"SUCCESS\": true}'; exit 1", "delivered", "null", false},
      {"echo 'not sent'; kill -9 $$", "failed", R"("openclaw subprocess exited with status -1: ")", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Written anew for each case, since a delivered proof has removed the record and the script
    // differs.
    pending(openclaw_pending(fake_openclaw(c.script)));
    pass();
    // The whole file is compared: member order, two-space indent and no final line end. at_unix is
    // the manual clock's time, and the ten-character chat ID keeps its first four and last three
    // characters.
    EXPECT_EQ(status_text(), std::string("{\n  \"at_unix\": 1780000000,\n  \"status\": \"") + c.status +
                                 "\",\n  \"host_type\": \"openclaw\",\n  \"channel\": \"telegram\",\n"
                                 "  \"chat_id_redacted\": \"1234\u2026890\",\n  \"error\": " + c.error + "\n}");
    struct stat st {};
    ASSERT_EQ(::stat((data / "install-proof-status.json").c_str(), &st), 0);
    // The mask leaves the permission bits: the owner may read and write, and nobody else has
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pending_exists(), c.pending_kept);
    EXPECT_FALSE(fs::exists(data / "install-proof-status.json.tmp"));
  }
  // The log has grown by a line with each case, and the first one is enough to check the
  // arguments.
  const std::string first_line = calls().substr(0, calls().find('\n'));
  // The target carries the full chat ID, while the message text shows the masked one. The space at
  // the end comes from the fake's printf.
  EXPECT_EQ(first_line,
            "message send --channel telegram --target 1234567890 --message Tavrel install proof: TR-INSTALL-abc\\nhost: "
            "proofhost\\nchat: 1234\u2026890  issued_at: 1700000000\\nnote: this confirms Tavrel was installed on the "
            "host above; if you did not just run install.sh / install.ps1 here, ignore. ");
}

TEST_F(InstallProof, MissingOrUnstartableOpenclawFailsAndKeepsThePending) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"token":"t","channel":"c","chat_id":"1","host_type":"openclaw"})",
       "openclaw_bin not provided in pending file (v1 schema or absent)"},
      {R"({"token":"t","channel":"c","chat_id":"1","host_type":"openclaw","openclaw_bin":""})",
       "openclaw_bin not provided in pending file (v1 schema or absent)"},
      {R"({"token":"t","channel":"c","chat_id":"1","host_type":"openclaw","openclaw_bin":"/nonexistent/openclaw"})",
       "openclaw subprocess exited with status -1: spawn /nonexistent/openclaw"},
  };
  for (const auto& [record, error] : cases) {
    pending(record);
    pass();
    const auto status = nlohmann::json::parse(status_text());
    EXPECT_EQ(status["status"], "failed");
    // Only the start is compared, because the system's reason may follow the path when the program
    // can't be started.
    EXPECT_EQ(status["error"].get<std::string>().rfind(error, 0), 0u) << status["error"];
    EXPECT_TRUE(pending_exists());
  }
}

TEST_F(InstallProof, HermesQueueLineAndUnsupportedHost) {
  pending(R"({"token":"abc","channel":"telegram","chat_id":"42","host_type":"hermes","issued_at":5})");
  pass();
  // One JSON object on one line, ended by a line feed; the line feeds of the message stay escaped,
  // so a reader can split the queue by lines. The target joins channel and chat ID, and an ID as
  // short as "42" is masked completely in the message.
  EXPECT_EQ(proof_read_file(data / "install-proof-queue.jsonl"),
            "{\"channel\":\"telegram\",\"target\":\"telegram:42\",\"chat_id\":\"42\",\"message\":\"Tavrel install proof: "
            "TR-INSTALL-abc\\nhost: proofhost\\nchat: **  issued_at: 5\\nnote: this confirms Tavrel was installed on "
            "the host above; if you did not just run install.sh / install.ps1 here, ignore.\",\"purpose\":"
            "\"install_proof\",\"issued_at_unix\":1780000000}\n");
  EXPECT_EQ(nlohmann::json::parse(status_text())["status"], "queued");
  EXPECT_FALSE(pending_exists());

  // Started after the hermes pass, so the count below covers only the second one.
  base::log::ScopedCapture capture("tavrel_agent=info");
  // A record without host_type is read as unsupported. That isn't an error, so the error member is
  // null, yet the record stays.
  pending(R"({"token":"abc","channel":"telegram","chat_id":"42"})");
  pass();
  const auto status = nlohmann::json::parse(status_text());
  EXPECT_EQ(status["status"], "host_unsupported");
  EXPECT_TRUE(status["error"].is_null());
  EXPECT_TRUE(pending_exists());
  EXPECT_EQ(capture.events().size(), 2u);  // the dispatching line and the unsupported-host warning
}

TEST_F(InstallProof, UnreadablePendingIsLoggedAndChangesNothing) {
  // The columns are part of the expected text and point at where reading stopped. In the duplicate
  // row the first member with its brace and comma takes 13 characters and the second "token" ends
  // 7 later, at 20. In the trailing row the object ends at 41, a space follows, and the next brace
  // is column 43.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"token":"t","channel":"c","chat_id":"1","host_type":"Hermes"})",
       "unknown variant `Hermes`, expected one of `openclaw`, `hermes`, `unsupported` at line 1 column 61"},
      {R"({"token":"t","channel":"c"})", "missing field `chat_id` at line 1 column 27"},
      {R"({"token":"t","token":"u","channel":"c","chat_id":"1"})", "duplicate field `token` at line 1 column 20"},
      {R"({"token":"t","channel":"c","chat_id":"1","issued_at":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 56"},
      {R"({"token":"t","channel":"c","chat_id":"1","schema_version":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 60"},
      {R"({"token":"t","channel":"c","chat_id":"1"} {})", "trailing characters at line 1 column 43"},
      {"{\"token\":\"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [record, error] : cases) {
    base::log::ScopedCapture capture("tavrel_agent=trace");
    pending(record);
    pass();
    const auto events = capture.events_with_message("install_proof: pending file present but unreadable");
    ASSERT_EQ(events.size(), 1u) << record;
    EXPECT_EQ(events[0].level, base::log::Level::kError);
    EXPECT_NE(events[0].field("error").find(error), std::string::npos) << events[0].field("error");
    // No case writes a status, so this holds for the whole run of the loop and not just for the
    // first record.
    EXPECT_FALSE(fs::exists(data / "install-proof-status.json"));
    EXPECT_TRUE(pending_exists());
  }
  // The file has to go first, or the directory of the same name couldn't be created.
  fs::remove(data / "install-proof-pending.json");
  fs::create_directory(data / "install-proof-pending.json");  // a directory in the way
  base::log::ScopedCapture capture("tavrel_agent=trace");
  pass();
  EXPECT_EQ(capture.events_with_message("install_proof: pending file present but unreadable").size(), 1u);
}

TEST_F(InstallProof, NoPendingBranch) {
  pass();  // no status file: nothing written
  EXPECT_FALSE(fs::exists(data / "install-proof-status.json"));
  // The second value says whether the pass replaces the file. Delivered, queued and
  // host_unsupported are kept. They are recognised in the raw text, not by parsing: upper case and
  // surrounding junk still match, but a space before the colon or two after it don't, so that
  // "delivered" is rewritten although it is equally good JSON.
  const std::pair<std::string, bool> cases[] = {
      {R"({"status": "delivered"})", false},
      {R"({"STATUS":"QUEUED"})", false},
      {R"(x "status": "host_unsupported" y)", false},
      {R"({"status" : "delivered"})", true},
      {R"({"status":  "failed"})", true},
      {R"({"status": "no_pending"})", true},
      {"not json", true},
  };
  for (const auto& [existing, rewritten] : cases) {
    proof_write_file(data / "install-proof-status.json", existing);
    pass();
    if (rewritten) {
      EXPECT_EQ(status_text(),
                "{\n  \"at_unix\": 1780000000,\n  \"status\": \"no_pending\",\n  \"host_type\": \"unsupported\",\n"
                "  \"channel\": \"\",\n  \"chat_id_redacted\": \"\",\n  \"error\": null\n}")
          << existing;
    } else {
      EXPECT_EQ(status_text(), existing);
    }
  }
}

TEST_F(InstallProof, ChatIdMaskingCountsCharacters) {
  // Up to six characters become stars one for one; from seven on the first four and last three
  // stay. Six accented letters take 12 bytes but still count as six, and a cut by bytes could
  // split a letter in the last row.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", "*"},
      {"abcdef", "******"},
      {"abcdefg", "abcd\u2026efg"},
      {"abcdefghij", "abcd\u2026hij"},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "******"},
      {"\u00e91\u00e92\u00e93\u00e9", "\u00e91\u00e92\u2026\u00e93\u00e9"},
  };
  for (const auto& [id, masked] : cases) EXPECT_EQ(redact_chat_id(id), masked) << id;
}

TEST_F(InstallProof, HostnameSourcesInOrder) {
  const auto file = dir.path() / "hostname";
  proof_write_file(file, "  filehost \n");
  // A value from the environment is used as it is, spaces included, while the file's content below
  // is trimmed.
  EXPECT_EQ(resolve_proof_hostname(proof_env({{"HOSTNAME", " envhost "}, {"COMPUTERNAME", "win"}}), file), " envhost ");
  EXPECT_EQ(resolve_proof_hostname(proof_env({{"HOSTNAME", ""}, {"COMPUTERNAME", "win"}}), file), "win");
  EXPECT_EQ(resolve_proof_hostname(proof_env({{"HOSTNAME", ""}}), file), "filehost");
  // A value that isn't valid UTF-8 is passed over like an empty one.
  EXPECT_EQ(resolve_proof_hostname(proof_env({{"HOSTNAME", "\xFF"}}), file), "filehost");
  proof_write_file(file, " \n");
  // With no variable set and a blank file the last source depends on the machine, so only the form
  // of the result can be checked: not empty, and without spaces or line feeds.
  const std::string from_command = resolve_proof_hostname(proof_env({}), file);
  EXPECT_FALSE(from_command.empty());
  EXPECT_EQ(from_command.find_first_of(" \n"), std::string::npos);
}

TEST_F(InstallProof, TimedOutOpenclawIsKilledOnTime) {
  options.openclaw_limit = std::chrono::seconds(1);
  // A grandchild keeps the output pipes open; the group's kill ends it too.
  pending(openclaw_pending(fake_openclaw("sleep 31.7 & sleep 31.7")));
  // The bound lies between the limit of 1 second and the 31.7 seconds of the sleeps. A pass that
  // waited for the pipes to close, and not just for the script, would exceed it.
  const auto started = std::chrono::steady_clock::now();
  pass();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  const auto status = nlohmann::json::parse(status_text());
  EXPECT_EQ(status["status"], "failed");
  EXPECT_EQ(status["error"], "openclaw subprocess timed out after 1s");
  EXPECT_TRUE(pending_exists());
  // pgrep exits with non-zero when it finds nothing. The brackets around the dot keep the pattern
  // from matching the command line of the shell that runs pgrep, and the odd duration keeps other
  // sleeps out.
  EXPECT_NE(std::system("pgrep -f 'sleep 31[.]7' > /dev/null"), 0) << "a child of the fake is still running";
}

TEST_F(InstallProof, OnePassPerDataDirectoryAtATime) {
  // The sleep keeps the first pass busy long enough for the second to arrive while the record
  // still exists.
  pending(openclaw_pending(fake_openclaw("sleep 1; exit 0")));
  std::thread other([&] { pass(); });
  pass();
  // Both passes must be over before the log and the record are looked at.
  other.join();
  std::size_t lines = 0;
  for (const char c : calls()) lines += c == '\n' ? 1 : 0;
  // One line is one run of openclaw. The pass that came second found the record gone and sent
  // nothing.
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(pending_exists());
}

}  // namespace
}  // namespace tavrel::agent::install_proof
