// The registry's writers against real files, real flocks (second descriptors, forked children) and
// real sockets on loopback; the home directory of every case is a temporary one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A throwaway home directory with an environment whose HOME points into it. The member order
// matters: env is initialised from dir.path(), so dir has to be declared first. canonical() and
// registry() merely compute paths and create nothing, which lets the tests check that reading or
// planning leaves the directory absent.
struct RegwHome {
  test::TempDir dir;
  base::EnvReader env = test::env_of({{"HOME", dir.path().string()}});
  fs::path canonical() const { return dir.path() / ".tavrel"; }
  fs::path registry() const { return canonical() / "profiles.json"; }
};

std::string regw_read(const fs::path& path) { return testing::read_file(path); }

// Returns the nine permission bits without the file type. A path that cannot be stat'ed gives 0,
// so a missing file fails a comparison with 0600 or 0700 instead of slipping through.
unsigned regw_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Builds a complete record whose paths and label all follow from the id: "def" gives /srv/def and
// /srv/def/ipc.sock. The one stamp goes into both created_at and updated_at, so registering the
// same id again with another stamp shows which of the two fields was kept. The id is moved away
// first, which is why the later lines read r.profile_id.
ProfileRecord regw_record(std::string id, HostKind kind = HostKind::Codex, std::string stamp = "unix:5") {
  ProfileRecord r;
  r.profile_id = std::move(id);
  r.host_kind = kind;
  r.data_dir = "/srv/" + r.profile_id;
  r.ipc_endpoint = r.data_dir + "/ipc.sock";
  r.service_label = "ai.tavrel.zizaru." + r.profile_id;
  r.created_at = stamp;
  r.updated_at = stamp;
  return r;
}

// Keeps the order of the registry, so comparing the result checks position as well as membership.
std::vector<std::string> regw_ids(const ProfileRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& r : registry.profiles) ids.push_back(r.profile_id);
  return ids;
}

// Pins both the wording and the order of the id checks. Several ids break more than one rule, and
// the expected message names the rule that has to be tested first.
TEST(ProfileRegistryWrite, ProfileIdRules) {
  const std::string long_id(33, 'a');
  // An empty second member means the id is accepted. " a" is both padded and too short, and
  // whitespace is reported. The bytes E2 80 83 are U+2003, so trimming covers Unicode spaces too.
  // Length is counted in bytes: a lone é is two bytes and reads as "got 2", while é followed by
  // "ab" is four bytes, passes the length check and fails on its first letter. "com10" passes
  // because the reserved device names match as whole ids.
  const std::pair<std::string, std::string> cases[] = {
      {"codex", ""},
      {"a1-b2", ""},
      {std::string(32, 'a'), ""},
      {"", "profile id must not be empty"},
      {" abc", "profile id must not have leading or trailing whitespace"},
      {" a", "profile id must not have leading or trailing whitespace"},
      {"abc\xE2\x80\x83", "profile id must not have leading or trailing whitespace"},
      {"ab", "profile id length must be 3-32 characters (got 2)"},
      {long_id, "profile id length must be 3-32 characters (got 33)"},
      {"\xC3\xA9", "profile id length must be 3-32 characters (got 2)"},
      {"\xC3\xA9" "ab", "profile id \xC3\xA9" "ab must start with a lowercase letter"},
      {"Abc", "profile id Abc must start with a lowercase letter"},
      {"1ab", "profile id 1ab must start with a lowercase letter"},
      {"ab-", "profile id ab- must not end with '-'"},
      {"a--b", "profile id a--b must not contain consecutive '-'"},
      {"ab_c", "profile id ab_c contains invalid characters (allowed: a-z, 0-9, '-')"},
      {"abC", "profile id abC contains invalid characters (allowed: a-z, 0-9, '-')"},
      {"com1", "profile id com1 is reserved"},
      {"lpt9", "profile id lpt9 is reserved"},
      {"root", "profile id root is reserved"},
      {"shared", "profile id shared is reserved"},
      {"canonical", "profile id canonical is reserved"},
      {"com10", ""},
  };
  for (const auto& [id, error] : cases) {
    SCOPED_TRACE(id);
    const auto checked = validate_profile_id(id);
    if (error.empty()) {
      ASSERT_TRUE(checked) << checked.error();
      // An accepted id comes back unchanged, neither trimmed nor lowercased.
      EXPECT_EQ(*checked, id);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), error);
    }
  }
  // Asked directly because validate_profile_id cannot show all of these as reserved: "." and ".."
  // are already refused for their length.
  for (const char* reserved : {".", "..", "tmp", "con", "prn", "aux", "nul", "system", "default", "com5", "lpt1"}) {
    EXPECT_TRUE(is_reserved_profile_id(reserved)) << reserved;
  }
  // The reserved lookup is case-sensitive. Within validate_profile_id the capital letter would be
  // refused earlier, as "Abc" is above.
  EXPECT_FALSE(is_reserved_profile_id("Root"));
  EXPECT_FALSE(is_reserved_profile_id("com0"));
}

// The last argument is the host kind that already owns the id, or nullopt when nobody does. Two
// rules are covered: a name reserved for one host kind, and an id already registered by another.
TEST(ProfileRegistryWrite, HostKindClaims) {
  const auto refused = check_host_kind_claim("codex", HostKind::Cursor, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "profile id codex is reserved for host_kind codex; refusing to register it for host_kind cursor");
  // "work" is not a reserved name, so here the existing owner alone decides.
  const auto shadowed = check_host_kind_claim("work", HostKind::Cursor, HostKind::ClaudeDesktop);
  ASSERT_FALSE(shadowed);
  EXPECT_EQ(shadowed.error(),
            "profile id work already belongs to host_kind claude-desktop; refusing to shadow it with host_kind cursor");
  // The reservation is checked before the owner.
  const auto both = check_host_kind_claim("hermes", HostKind::Codex, HostKind::Cursor);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().find("reserved for host_kind hermes"), std::string::npos);
  // A kind may claim its own reserved name again even when it already owns it; re-registration
  // depends on this.
  EXPECT_TRUE(check_host_kind_claim("codex", HostKind::Codex, HostKind::Codex));
  EXPECT_TRUE(check_host_kind_claim("work", HostKind::Hermes, std::nullopt));
}

// Follows an empty home through a read, which must leave no trace, and then through a removal,
// which writes the default registry although there was nothing to remove.
TEST(ProfileRegistryWrite, NoFileReadsDefaultAndRemoveWritesIt) {
  RegwHome home;
  const auto loaded = load_registry(home.env);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->schema_version, 1u);
  EXPECT_EQ(loaded->default_mode, ProfileMode::Independent);
  EXPECT_TRUE(loaded->profiles.empty());
  // Loading creates neither the directory nor a lock file, so a plain read has no side effects on
  // a fresh home.
  EXPECT_FALSE(fs::exists(home.canonical()));

  // Removing an id that was never registered is a success, not an error, and the registry is
  // written all the same.
  const auto removed = remove_profile("nobody", home.env);
  ASSERT_TRUE(removed) << removed.error();
  // Compared byte for byte: two-space indent, fixed member order, an empty array on one line and a
  // final newline.
  EXPECT_EQ(regw_read(home.registry()),
            "{\n  \"schema_version\": 1,\n  \"default_mode\": \"independent\",\n  \"profiles\": []\n}\n");
  // The directory is open to its owner alone, and the registry and lock file can be read and
  // written by the owner only.
  EXPECT_EQ(regw_mode(home.canonical()), 0700u);
  EXPECT_EQ(regw_mode(home.registry()), 0600u);
  EXPECT_EQ(regw_mode(home.canonical() / "profiles.json.lock"), 0600u);
  // The lock file stays behind after a write, but the temporary file must be gone.
  EXPECT_FALSE(fs::exists(home.canonical() / "profiles.json.tmp"));
}

// Registering a second record rewrites the whole file, which shows what happens to members the
// code does not know. They survive with their values and relative order but move behind the known
// ones, both at the top level and inside a record.
TEST(ProfileRegistryWrite, LayoutExtrasAndNullConfigPath) {
  RegwHome home;
  fs::create_directories(home.canonical());
  // Unknown members are placed before, between and after the known ones on purpose.
  // service_managed is absent and mcp_config_path is null, so the expected text below also shows
  // how each of these is written back.
  std::ofstream(home.registry())
      << R"({"zeta":[1,2],"schema_version":1,"default_mode":"shared","profiles":[{"profile_id":"abc","host_kind":"cursor",)"
         R"("x2":{"k":"v"},"scope":"user","mode":"independent","data_dir":"/d/é","ipc_transport":"tcp",)"
         R"("ipc_endpoint":"127.0.0.1:9","service_label":"l","mcp_config_path":null,"created_at":"c","updated_at":"u",)"
         R"("a1":true}],"alpha":{}})";
  const auto written = register_profile(regw_record("def"), home.env);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(regw_ids(*written), (std::vector<std::string>{"abc", "def"}));
  // service_managed appears as false though the input lacked it, while the null mcp_config_path is
  // left out altogether. "zeta" stays ahead of "alpha", so extras follow the input order and are
  // not sorted.
  EXPECT_EQ(regw_read(home.registry()), R"({
  "schema_version": 1,
  "default_mode": "shared",
  "profiles": [
    {
      "profile_id": "abc",
      "host_kind": "cursor",
      "scope": "user",
      "mode": "independent",
      "data_dir": "/d/é",
      "ipc_transport": "tcp",
      "ipc_endpoint": "127.0.0.1:9",
      "service_label": "l",
      "service_managed": false,
      "created_at": "c",
      "updated_at": "u",
      "x2": {
        "k": "v"
      },
      "a1": true
    },
    {
      "profile_id": "def",
      "host_kind": "codex",
      "scope": "user",
      "mode": "independent",
      "data_dir": "/srv/def",
      "ipc_transport": "uds",
      "ipc_endpoint": "/srv/def/ipc.sock",
      "service_label": "ai.tavrel.zizaru.def",
      "service_managed": false,
      "created_at": "unix:5",
      "updated_at": "unix:5"
    }
  ],
  "zeta": [
    1,
    2
  ],
  "alpha": {}
}
)");

  // A re-registered record carries exactly the extras of the record passed in.
  ProfileRecord again = regw_record("abc", HostKind::Cursor, "unix:9");
  again.mcp_config_path = "/cfg.json";
  again.extra["fresh"] = 1;
  const auto replaced = register_profile(again, home.env);
  ASSERT_TRUE(replaced) << replaced.error();
  const auto& first = replaced->profiles.at(0);
  // The old x2 and a1 are gone: extras of a record are replaced, not merged.
  EXPECT_EQ(first.extra.dump(), R"({"fresh":1})");
  // The record passed in carried "unix:9" in both stamps. created_at still comes from the stored
  // record, and only updated_at takes the new value.
  EXPECT_EQ(first.created_at, "c");
  EXPECT_EQ(first.updated_at, "unix:9");
  const auto reread = load_registry(home.env);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(reread->profiles.at(0).mcp_config_path, std::optional<std::string>("/cfg.json"));
  // The top-level extras belong to the registry and not to a record, so replacing "abc" leaves
  // them alone.
  EXPECT_EQ(reread->extra.dump(), R"({"zeta":[1,2],"alpha":{}})");
}

// Writes straight to a path with write_registry and reads it back, so that an escape applied twice
// or missed would show both in the file text and in the values.
TEST(ProfileRegistryWrite, StringsAreEscapedOnceAndReadBackWhole) {
  test::TempDir dir;
  const fs::path path = dir.path() / "profiles.json";
  ProfileRegistry registry;
  registry.default_mode = ProfileMode::Shared;
  ProfileRecord r = regw_record("abc");
  r.ipc_endpoint = "s\n\t\r\b\f\x01\x1f\x7f/";
  r.service_label = "q\"b\\s";
  r.mcp_config_path = "/c é 😀\n.json";
  r.service_managed = true;
  registry.profiles.push_back(r);
  ASSERT_TRUE(write_registry(path, registry));
  // Inside the raw literal each backslash is a character of the file, so \n here means two bytes
  // on disk. The literal is interrupted once to insert the real 0x7F byte, which JSON permits
  // unescaped. é and the emoji are stored as plain UTF-8.
  EXPECT_EQ(regw_read(path), R"({
  "schema_version": 1,
  "default_mode": "shared",
  "profiles": [
    {
      "profile_id": "abc",
      "host_kind": "codex",
      "scope": "user",
      "mode": "independent",
      "data_dir": "/srv/abc",
      "ipc_transport": "uds",
      "ipc_endpoint": "s\n\t\r\b\f\u0001\u001f)" "\x7f" R"(/",
      "service_label": "q\"b\\s",
      "service_managed": true,
      "mcp_config_path": "/c é 😀\n.json",
      "created_at": "unix:5",
      "updated_at": "unix:5"
    }
  ]
}
)");
  const auto read = read_registry_file(path);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->profiles.size(), 1u);
  EXPECT_EQ(read->profiles[0].ipc_endpoint, r.ipc_endpoint);
  EXPECT_EQ(read->profiles[0].service_label, r.service_label);
  EXPECT_EQ(read->profiles[0].mcp_config_path, r.mcp_config_path);

  // Bad UTF-8 outside the paths is refused by the serializer, and the file stays.
  const std::string before = regw_read(path);
  // The valid 'l' is byte 0 and the bad byte follows it, hence "index 1" in the message.
  registry.profiles[0].service_label = "l\xff";
  const auto refused = write_registry(path, registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "serialize registry: [json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
  // The refusal must come before the registry file is touched, so the previous contents are still
  // there in full.
  EXPECT_EQ(regw_read(path), before);
}

// Registering a known id updates it in place, and a refused claim leaves the file byte for byte as
// it was.
TEST(ProfileRegistryWrite, ReRegisterKeepsPlaceAndCreatedAtAndRefusesOtherOwner) {
  RegwHome home;
  // "two" sits in the middle, so an update that removed the record and appended it again would
  // change the order and be noticed.
  for (const char* id : {"one", "two", "six"}) ASSERT_TRUE(register_profile(regw_record(id, HostKind::Codex, "unix:1"), home.env));
  const auto again = register_profile(regw_record("two", HostKind::Codex, "unix:7"), home.env);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(regw_ids(*again), (std::vector<std::string>{"one", "two", "six"}));
  EXPECT_EQ(again->profiles[1].created_at, "unix:1");
  EXPECT_EQ(again->profiles[1].updated_at, "unix:7");

  // Taken after the accepted update, so the comparison below covers both refusals: the one for
  // another owner and the one for a reserved name.
  const std::string before = regw_read(home.registry());
  const auto refused = register_profile(regw_record("two", HostKind::Hermes, "unix:8"), home.env);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "profile id two already belongs to host_kind codex; refusing to shadow it with host_kind hermes");
  const auto reserved = register_profile(regw_record("codex", HostKind::Cursor), home.env);
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error(),
            "profile id codex is reserved for host_kind codex; refusing to register it for host_kind cursor");
  EXPECT_EQ(regw_read(home.registry()), before);

  // Removal closes the gap and keeps the order of the remaining records.
  const auto removed = remove_profile("one", home.env);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(regw_ids(*removed), (std::vector<std::string>{"two", "six"}));
}

// A registry that cannot be understood must stop a writer, since writing back a default one would
// discard the user's profiles. Both writers are tried against a broken document and against a
// newer schema.
TEST(ProfileRegistryWrite, UnsupportedOrBrokenRegistryIsNeverOverwritten) {
  RegwHome home;
  fs::create_directories(home.canonical());
  for (const std::string& text : {std::string("{}"),
                                 std::string(R"({"schema_version":2,"default_mode":"independent","profiles":[]})")}) {
    SCOPED_TRACE(text);
    std::ofstream(home.registry(), std::ios::trunc) << text;
    const auto registered = register_profile(regw_record("abc"), home.env);
    const auto removed = remove_profile("abc", home.env);
    ASSERT_FALSE(registered);
    ASSERT_FALSE(removed);
    if (text == "{}") {
      // The position is that of the closing brace: the missing member is noticed when the object
      // ends, at column 2 of "{}".
      EXPECT_EQ(registered.error(), "parse " + home.registry().string() +
                                        ": missing field `schema_version` at line 1 column 2");
    } else {
      EXPECT_EQ(registered.error(),
                "registry schema_version 2 is not supported (expected 1); refusing to overwrite");
    }
    // Removal meets the same load error as registration, with identical wording.
    EXPECT_EQ(removed.error(), registered.error());
    EXPECT_EQ(regw_read(home.registry()), text);
  }
  ProfileRegistry future;
  future.schema_version = 2;
  // write_registry checks the version of the registry it is handed as well, and does so before
  // creating the parent directory, as the missing "other" shows.
  const auto refused = write_registry(home.dir.path() / "other" / "profiles.json", future);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to write unsupported registry schema_version 2");
  EXPECT_FALSE(fs::exists(home.dir.path() / "other"));
}

// Makes one step of a write fail at a time: the temporary file, serialization, the directory, the
// read and the lock. Each error has to name its own step, and the registry at path has to keep its
// first contents throughout.
TEST(ProfileRegistryWrite, WriteFailuresLeaveTheOldFile) {
  test::TempDir dir;
  const fs::path path = dir.path() / "profiles.json";
  ProfileRegistry registry;
  registry.profiles.push_back(regw_record("abc"));
  ASSERT_TRUE(write_registry(path, registry));
  const std::string before = regw_read(path);

  registry.profiles.push_back(regw_record("def"));
  // A directory under the temporary file's name makes opening it for writing fail with EISDIR. The
  // old registry survives because the new text goes to that name first and not into profiles.json
  // itself.
  fs::create_directory(dir.path() / "profiles.json.tmp");
  const auto blocked = write_registry(path, registry);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "write " + (dir.path() / "profiles.json.tmp").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(regw_read(path), before);
  // Cleared so that the next write can fail only for its own reason.
  fs::remove(dir.path() / "profiles.json.tmp");

  // A bad byte in data_dir is reported with a message about paths, unlike one in service_label,
  // which gets the JSON library's own error.
  registry.profiles.back().data_dir = "/srv/\xff";
  const auto bad_path = write_registry(path, registry);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error(), "serialize registry: path contains invalid UTF-8 characters");
  EXPECT_EQ(regw_read(path), before);

  std::ofstream(dir.path() / "file") << "x";
  // "file" is a regular file, so no directory can be made below it. The registry still holds the
  // bad data_dir at this point, so getting the mkdir error shows that the directory is created
  // before anything is serialized.
  const auto no_dir = write_registry(dir.path() / "file" / "sub" / "profiles.json", registry);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "mkdir " + (dir.path() / "file" / "sub").string() + ": Not a directory (os error 20)");
  // Registration needs the directory for its lock file and reports the same mkdir error as a
  // direct write.
  const auto no_dir_change = register_profile(dir.path() / "file" / "sub" / "profiles.json", regw_record("ghi"));
  ASSERT_FALSE(no_dir_change);
  EXPECT_EQ(no_dir_change.error(), no_dir.error());
  // Neither "a" nor "b" exists yet. Missing parents are created on the way, and the one that holds
  // the registry gets mode 0700.
  const fs::path deep = dir.path() / "a" / "b" / "profiles.json";
  ASSERT_TRUE(register_profile(deep, regw_record("ghi")));
  EXPECT_EQ(regw_mode(deep.parent_path()), 0700u);
  EXPECT_EQ(regw_ids(read_registry_file(deep).value()), std::vector<std::string>{"ghi"});

  const fs::path folder = dir.path() / "folder" / "profiles.json";
  // This makes profiles.json itself a directory, so the failure comes from reading the registry
  // and not from its parent.
  fs::create_directories(folder);
  const auto unreadable = register_profile(folder, regw_record("ghi"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "read " + folder.string() + ": Is a directory (os error 21)");

  // A FIFO in the registry's place is refused at once rather than read once a writer comes.
  const fs::path fifo = dir.path() / "fifo" / "profiles.json";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on a second thread because opening or reading a FIFO without a writer can block for good,
  // and the test has to be able to notice that.
  auto on_fifo = std::async(std::launch::async, [&] { return register_profile(fifo, regw_record("ghi")); });
  // A future from std::async waits for its call when destroyed, so returning from the test with
  // the call stuck would hang as well. Aborting is the way to end the run.
  if (on_fifo.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO registry waited for a writer";
    std::abort();  // the call still holds this test's paths
  }
  const auto fifo_refused = on_fifo.get();
  ASSERT_FALSE(fifo_refused);
  EXPECT_EQ(fifo_refused.error(), "read " + fifo.string() + ": not a regular file");
  EXPECT_FALSE(fs::exists(fifo.parent_path() / "profiles.json.tmp"));

  // With a directory in the lock file's place the lock cannot be opened, and registration has to
  // give up instead of going on unlocked.
  fs::create_directory(dir.path() / "profiles.json.lock");
  const auto no_lock = register_profile(path, regw_record("ghi"));
  ASSERT_FALSE(no_lock);
  EXPECT_EQ(no_lock.error(), "open registry lock " + (dir.path() / "profiles.json.lock").string() +
                                 ": Is a directory (os error 21)");
  EXPECT_EQ(regw_read(path), before);
}

// Holds the registry lock from outside while a registration runs on another thread. The writer
// must neither fail nor write while the lock is taken, and must finish once it is released.
TEST(ProfileRegistryWrite, HeldLockMakesAWriterBackOffThenWait) {
  RegwHome home;
  fs::create_directories(home.canonical());
  // flock belongs to the open file description, so this descriptor conflicts with the one
  // register_profile opens even within one process. O_CREAT is needed because no writer has made
  // the lock file yet.
  const base::UniqueFd holder(::open((home.canonical() / "profiles.json.lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  std::atomic<bool> returned{false};
  const auto start = std::chrono::steady_clock::now();
  auto writer = std::async(std::launch::async, [&] {
    auto result = register_profile(regw_record("late"), home.env);
    returned = true;
    return result;
  });
  std::this_thread::sleep_for(600ms);  // past the three pauses: the writer now blocks in flock
  EXPECT_FALSE(returned.load());
  // No registry file yet: the writer has to own the lock before it creates or changes anything.
  EXPECT_FALSE(fs::exists(home.registry()));
  const auto released_at = std::chrono::steady_clock::now();
  ASSERT_EQ(::flock(holder.get(), LOCK_UN), 0);
  // The wait is bounded, so a writer that misses the release shows up as a failure here.
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  const auto result = writer.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_GE(released_at - start, 300ms);
  EXPECT_EQ(regw_ids(*result), std::vector<std::string>{"late"});
}

// Each registration reads the registry, adds its record and writes the whole file back. Without a
// lock around all three steps, two processes could start from the same contents and the later
// write would drop the other's record. Separate processes are used, so a mutex inside one process
// could not make this pass.
TEST(ProfileRegistryWrite, TwentyForkedWritersLoseNoRecord) {
  RegwHome home;
  // The pipe is a starting gate. Every child blocks reading it until the last write end is closed,
  // which is why each child first closes its own inherited copy.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)!::read(go[0], &byte, 1);  // all start together once the parent closes its end
      // The child leaves through _exit so that it skips destructors and gtest's teardown;
      // otherwise it could delete the temporary home that its siblings and the parent still use.
      const bool ok = register_profile(regw_record("writer-" + std::to_string(i)), home.env).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  // One deadline covers all the children together, not 30 seconds for each.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (const pid_t pid : children) {
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls and can
    // check the deadline in between.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        for (const pid_t p : children) ::kill(p, SIGKILL);
        FAIL() << "a registering child did not finish within 30 s";
      }
      std::this_thread::sleep_for(10ms);
    }
    // A child that was killed by a signal counts as a failure too, not just one with a nonzero
    // exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto loaded = load_registry(home.env);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto ids = regw_ids(*loaded);
  // Twenty entries and twenty distinct ids together rule out both a lost record and one written
  // twice.
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 20u);
}

// Planning only computes a profile and decides whether it is allowed. The cases go through the
// default id, the claim and id rules, the socket path limit, the check for an existing identity,
// and the turning of a plan into a record.
TEST(ProfileRegistryWrite, PlanChecksLegacyIdentityClaimsAndSocketLength) {
  RegwHome home;
  // Without an id the name of the host kind is used, here "codex", and the directory, socket path
  // and label are derived from it.
  const auto planned = plan_profile(HostKind::Codex, std::nullopt, "/bin/tz", ProfileMode::Independent, std::nullopt, home.env);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(planned->profile_id, "codex");
  EXPECT_EQ(planned->data_dir, home.canonical() / "profiles" / "codex");
  EXPECT_EQ(planned->ipc_endpoint, (home.canonical() / "profiles" / "codex" / "ipc.sock").string());
  EXPECT_EQ(planned->service_label, "ai.tavrel.zizaru.codex");
  EXPECT_EQ(planned->program, "/bin/tz");
  // A plan writes nothing, not even the directory it names.
  EXPECT_FALSE(fs::exists(home.canonical()));

  const auto claimed = plan_profile(HostKind::Cursor, "codex", "", ProfileMode::Independent, std::nullopt, home.env);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), "profile id codex is reserved for host_kind codex; refusing to register it for host_kind cursor");
  // An empty id that was given explicitly is refused; the default applies only to nullopt.
  const auto invalid = plan_profile(HostKind::Cursor, "", "", ProfileMode::Independent, std::nullopt, home.env);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "profile id must not be empty");

  // <home>/.tavrel/profiles/abc/ipc.sock is the home plus 30 bytes.
  const auto home_of = [](std::size_t bytes) { return "/" + std::string(bytes - 1, 'h'); };
  // 73 + 30 = 103 bytes, the longest socket path accepted. One more byte of home below gives 104
  // and is refused. Neither home exists on disk, since the length is judged from the text alone.
  const auto fits = plan_profile(HostKind::Codex, "abc", "", ProfileMode::Independent, std::nullopt,
                                 test::env_of({{"HOME", home_of(73)}}));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->ipc_endpoint.size(), 103u);
  const auto too_long = plan_profile(HostKind::Codex, "abc", "", ProfileMode::Independent, std::nullopt,
                                     test::env_of({{"HOME", home_of(74)}}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "IPC socket path is too long for macOS sun_path (104 bytes, max 103 before NUL): " +
                                  home_of(74) + "/.tavrel/profiles/abc/ipc.sock");

  fs::create_directories(home.canonical());
  EXPECT_FALSE(has_identity_files(home.env));
  // Any one of these files is enough to count as an identity. Each is removed at the end of its
  // round so that the next one is tested alone.
  for (const char* name : {"contacts.db", "master_key.enc", "agent.db"}) {
    SCOPED_TRACE(name);
    std::ofstream(home.canonical() / name) << "x";
    EXPECT_TRUE(has_identity_files(home.env));
    // An existing identity blocks the independent mode, even though the planned profile directory
    // would be a different one.
    const auto legacy = plan_profile(HostKind::Codex, std::nullopt, "", ProfileMode::Independent, std::nullopt, home.env);
    ASSERT_FALSE(legacy);
    EXPECT_EQ(legacy.error(),
              "Legacy shared Tavrel install detected with active identity. Use --profile-mode shared to keep existing "
              "behavior, or wait for the explicit migration tool in a later rc.");
    fs::remove(home.canonical() / name);
  }
  std::ofstream(home.canonical() / "agent.db") << "x";
  // With the same kind of identity file present, shared mode is allowed: it uses the canonical
  // directory itself as data directory, and a label without the profile id.
  const auto shared = plan_profile(HostKind::Hermes, std::nullopt, "", ProfileMode::Shared, fs::path("/m.json"), home.env);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared->data_dir, home.canonical());
  EXPECT_EQ(shared->service_label, "com.tavrel.zizaru");
  // The clock is set to 42 seconds after the epoch, so both stamps of the new record must read
  // "unix:42".
  const ProfileRecord record = new_profile_record(*shared, base::ManualClock(base::SystemTime{std::chrono::seconds(42)}));
  EXPECT_EQ(record.profile_id, "hermes");
  EXPECT_EQ(record.mode, ProfileMode::Shared);
  EXPECT_EQ(record.scope, "user");
  EXPECT_EQ(record.mcp_config_path, std::optional<std::string>("/m.json"));
  EXPECT_EQ(record.created_at, "unix:42");
  EXPECT_EQ(record.updated_at, "unix:42");
  EXPECT_EQ(record.ipc_transport, IpcTransport::kUds);
  EXPECT_TRUE(record.extra.empty());
}

// A record for the lock-file probe. Only data_dir is changed; ipc_endpoint still names a socket
// under /srv/probe, so the states seen in the test come from the lock file in data_dir.
ProfileRecord regw_uds(const fs::path& data_dir) {
  ProfileRecord r = regw_record("probe");
  r.data_dir = data_dir.string();
  return r;
}

// A record for the TCP probe, where the endpoint text decides the result.
ProfileRecord regw_tcp(std::string endpoint) {
  ProfileRecord r = regw_record("probe");
  r.ipc_transport = IpcTransport::kTcp;
  r.ipc_endpoint = std::move(endpoint);
  return r;
}

// A loopback TCP socket bound to a free port, listening or not.
struct RegwPort {
  // Holding the descriptor keeps the port occupied for the life of the object, so nothing else can
  // start listening there during the test.
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM, 0)};
  std::uint16_t port = 0;
  // The port in addr stays 0, which lets the kernel choose a free one; getsockname then reports
  // it. With listening false the socket is bound only, so connections to it are refused.
  explicit RegwPort(bool listening) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // On failure port stays 0, which the tests check before they use it.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listening) ::listen(fd.get(), 4);
  }
};

// The probe answers "running", "stopped" or "unknown". For a Unix socket profile it depends on
// whether someone holds the flock on zizaru.lock, and for a TCP profile on whether the endpoint
// accepts a connection.
TEST(ProfileRegistryWrite, ProbeDaemonState) {
  test::TempDir dir;
  EXPECT_EQ(probe_daemon_state(regw_uds(dir.path())), "stopped");  // no lock file
  const fs::path lock = dir.path() / "zizaru.lock";
  std::ofstream(lock) << "";
  // The mere presence of the lock file means nothing, since a daemon that has ended can leave it
  // behind; only a held lock counts.
  EXPECT_EQ(probe_daemon_state(regw_uds(dir.path())), "stopped");
  {
    // The probe released what it took: a daemon can take the lock now.
    const base::UniqueFd daemon(::open(lock.c_str(), O_WRONLY));
    ASSERT_EQ(::flock(daemon.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(probe_daemon_state(regw_uds(dir.path())), "running");
  }
  // Leaving the block closed the daemon's descriptor, and closing it released the lock.
  EXPECT_EQ(probe_daemon_state(regw_uds(dir.path())), "stopped");
  fs::remove(lock);
  // An open that fails for another reason than a missing file says nothing about the daemon, so
  // the answer must not be "stopped".
  fs::create_directory(lock);  // cannot be opened for writing
  EXPECT_EQ(probe_daemon_state(regw_uds(dir.path())), "unknown");

  // A daemon in another process: a child holds the lock until its pipe closes.
  fs::remove(lock);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(hold[1]);
    // The child opens the file itself so that the lock belongs to its own file description.
    // O_CREAT is needed because the path was just removed.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT, 0600);
    // The lock is requested without LOCK_NB because the parent's probe may hold it for a moment;
    // the child then waits instead of giving up.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char byte = 0;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  // Polled, because the child may not have taken the lock yet when the parent gets here.
  EXPECT_TRUE(testing::eventually([&] { return probe_daemon_state(regw_uds(dir.path())) == "running"; }, 5s));
  ::close(hold[1]);
  int status = -1;
  // The child must be gone before the last probe: its exit closes the descriptor and so releases
  // the lock.
  ASSERT_TRUE(testing::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 5s));
  EXPECT_EQ(probe_daemon_state(regw_uds(dir.path())), "stopped");

  const RegwPort listening(true);
  ASSERT_NE(listening.port, 0);
  EXPECT_EQ(probe_daemon_state(regw_tcp("127.0.0.1:" + std::to_string(listening.port))), "running");
  // Bound but not listening, so the connection is refused while the port cannot go to another
  // program.
  const RegwPort closed(false);
  ASSERT_NE(closed.port, 0);
  EXPECT_EQ(probe_daemon_state(regw_tcp("127.0.0.1:" + std::to_string(closed.port))), "stopped");
  // Endpoints that are not a numeric address with a port give "unknown". A host name is not
  // resolved, 70000 exceeds the largest port 65535, and an IPv6 address needs both its brackets
  // and a colon before the port.
  for (const char* bad : {"not-an-addr", "localhost:80", "127.0.0.1", "127.0.0.1:70000", "::1:80", "[::1]80"}) {
    EXPECT_EQ(probe_daemon_state(regw_tcp(bad)), "unknown") << bad;
  }
}

}  // namespace
}  // namespace tavrel::zizaru
