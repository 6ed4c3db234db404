// `profiles` through its seams: a temporary home per case, a manual clock, captured streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/profiles_command.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;

// One case's world: its home, its clock and what the command printed.
class PcmdWorld {
 public:
  // Without an argument the home is the temporary directory itself. An explicit home is only
  // stored as a path and not created here, which lets a case use a home of an exact byte length.
  explicit PcmdWorld(std::optional<std::string> home = std::nullopt)
      : home_(home ? fs::path(*home) : dir_.path()), clock_(base::SystemTime{std::chrono::seconds(1700000000)}) {}

  // Runs the command in-process and returns its exit status. Both streams are emptied first, so
  // out() and err() hold the latest run only, while the home and the clock carry over: successive
  // runs on one world act on the same registry.
  int run(ProfilesOptions options) {
    out_.str("");
    err_.str("");
    ProfilesSeams seams;
    // HOME is the one variable passed in, so the paths a case checks follow from home_ alone.
    seams.env = test::env_of({{"HOME", home_.string()}});
    seams.out = &out_;
    seams.err = &err_;
    seams.clock = &clock_;
    seams.program = "/opt/tz/tavrel-zizaru";
    return run_profiles(options, seams);
  }
  int run(std::string action) {
    ProfilesOptions options;
    options.action = std::move(action);
    return run(options);
  }
  // Leaves data_dir and mcp_config_path unset, so the command derives the directory from the id
  // and the mode. Cases that need either field fill in ProfilesOptions themselves.
  int register_id(std::string id, HostKind kind, ProfileMode mode = ProfileMode::Independent) {
    ProfilesOptions options;
    options.action = "register";
    options.profile = std::move(id);
    options.host_kind = kind;
    options.profile_mode = mode;
    return run(options);
  }

  const fs::path& home() const { return home_; }
  // Only composes the path. Several cases check that this directory is still absent after a run,
  // which shows that the command wrote nothing under the home.
  fs::path canonical() const { return home_ / ".tavrel"; }
  // Stays the temporary directory even when an explicit home was given; otherwise it is the same
  // directory as home().
  fs::path scratch() const { return dir_.path(); }
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  // Returned by reference so that a case can advance time between two runs.
  base::ManualClock& clock() { return clock_; }

 private:
  // Must stay declared before home_: members are initialized in declaration order, and home_ may
  // read dir_.path().
  test::TempDir dir_;
  fs::path home_;
  base::ManualClock clock_;
  std::ostringstream out_, err_;
};

// The comparison is byte for byte, so the two-space indent, the empty array on one line and the
// final newline are part of what is checked.
const char* const kPcmdDefaultRegistry =
    "{\n  \"schema_version\": 1,\n  \"default_mode\": \"independent\",\n  \"profiles\": []\n}\n";

// A missing registry counts as an empty one: both subcommands exit 0. The last check follows both
// runs, so neither may create the directory, not even for a lock file.
TEST(ProfilesCommand, NoRegistryListsDefaultAndCreatesNothing) {
  PcmdWorld w;
  EXPECT_EQ(w.run("list"), 0);
  EXPECT_EQ(w.out(), kPcmdDefaultRegistry);
  EXPECT_EQ(w.run("status"), 0);
  EXPECT_EQ(w.out(), "{\n  \"profiles\": []\n}\n");
  EXPECT_EQ(w.err(), "");
  EXPECT_FALSE(fs::exists(w.canonical()));
}

TEST(ProfilesCommand, RegisterCodexGolden) {
  PcmdWorld w;
  ASSERT_EQ(w.register_id("codex", HostKind::Codex), 0) << w.err();
  EXPECT_EQ(w.out(), "{\n  \"status\": \"registered\",\n  \"profile_id\": \"codex\"\n}\n");
  EXPECT_FALSE(fs::exists(w.canonical() / "profiles" / "codex"));  // a record only describes it

  ASSERT_EQ(w.run("list"), 0);
  // The path is spliced into the expected JSON as it stands, so the comparison relies on a
  // temporary path without characters that JSON would escape.
  const std::string dir = (w.canonical() / "profiles" / "codex").string();
  EXPECT_EQ(w.out(), R"({
  "schema_version": 1,
  "default_mode": "independent",
  "profiles": [
    {
      "profile_id": "codex",
      "host_kind": "codex",
      "scope": "user",
      "mode": "independent",
      "data_dir": ")" + dir + R"(",
      "ipc_transport": "uds",
      "ipc_endpoint": ")" + dir + R"(/ipc.sock",
      "service_label": "ai.tavrel.zizaru.codex",
      "service_managed": false,
      "created_at": "unix:1700000000",
      "updated_at": "unix:1700000000"
    }
  ]
}
)");
  // What `list` prints is exactly what is on disk, so a change to the output layout is also a
  // change to the file format.
  EXPECT_EQ(w.out(), testing::read_file(w.canonical() / "profiles.json"));
  // The registry and its lock file must both be owner-only. The 0777 mask drops the file type bits
  // that stat also returns in st_mode.
  for (const char* name : {"profiles.json", "profiles.json.lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((w.canonical() / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // Again later: same place, first created_at, new updated_at.
  w.clock().advance(std::chrono::seconds(60));
  ASSERT_EQ(w.register_id("codex", HostKind::Codex), 0) << w.err();
  EXPECT_EQ(w.out(), "{\n  \"status\": \"registered\",\n  \"profile_id\": \"codex\"\n}\n");
  const auto loaded = load_registry(test::env_of({{"HOME", w.home().string()}}));
  ASSERT_TRUE(loaded) << loaded.error();
  // One record after two registrations of the same id: the second replaces the first instead of
  // adding to it. With the clock moved on by 60 seconds, updated_at becomes 1700000000 + 60 while
  // created_at keeps its value.
  ASSERT_EQ(loaded->profiles.size(), 1u);
  EXPECT_EQ(loaded->profiles[0].created_at, "unix:1700000000");
  EXPECT_EQ(loaded->profiles[0].updated_at, "unix:1700000060");
}

// An agent.db directly in the canonical directory is enough to block an independent profile; its
// content here is a single byte. Shared mode is accepted on the same home.
TEST(ProfilesCommand, LegacyIdentityAndSharedMode) {
  PcmdWorld w;
  fs::create_directories(w.canonical());
  std::ofstream(w.canonical() / "agent.db") << "x";
  EXPECT_EQ(w.register_id("codex", HostKind::Codex), 1);
  EXPECT_EQ(w.out(), "");
  EXPECT_EQ(w.err(),
            "error: Legacy shared Tavrel install detected with active identity. Use --profile-mode shared to keep "
            "existing behavior, or wait for the explicit migration tool in a later rc.\n");
  // The refusal comes before the registry is written, so the shared registration below starts from
  // a home without one.
  EXPECT_FALSE(fs::exists(w.canonical() / "profiles.json"));

  ASSERT_EQ(w.register_id("codex", HostKind::Codex, ProfileMode::Shared), 0) << w.err();
  const auto loaded = load_registry(test::env_of({{"HOME", w.home().string()}}));
  ASSERT_TRUE(loaded && loaded->profiles.size() == 1u);
  // Shared mode takes the canonical directory itself, not a profiles/codex subdirectory, and a
  // fixed service label that does not contain the id.
  EXPECT_EQ(loaded->profiles[0].data_dir, w.canonical().string());
  EXPECT_EQ(loaded->profiles[0].service_label, "com.tavrel.zizaru");
  EXPECT_EQ(loaded->profiles[0].mode, ProfileMode::Shared);
}

// The rows pin down the order of the checks as well as their texts: where two rules could apply,
// the expected error shows which one runs first.
TEST(ProfilesCommand, DataDirRules) {
  struct Case {
    const char* name;
    // Counts the leading slash, so 74 means "/" followed by 73 letters.
    std::size_t home_bytes;   // 0: the case's temporary home
    ProfileMode mode;
    std::string profile;
    std::string data_dir;     // relative to nothing: used as given
    std::string error;        // after "error: "; empty for success
  };
  // 101 bytes, and "/ipc.sock" adds 9, which gives the 110 in the expected error.
  const std::string long_dir = "/" + std::string(100, 'd');
  // 74 bytes, and "/.tavrel/profiles/abc/ipc.sock" adds 30, which makes 104, one over the limit of
  // 103. In that row the given directory "/short" would fit easily, so the error can only come
  // from the default path.
  const std::string long_home = "/" + std::string(73, 'h');  // default socket path of "abc": 104 bytes
  const Case cases[] = {
      {"shared refused before the id is looked at", 0, ProfileMode::Shared, "", "/x",
       "--data-dir is only valid for independent profiles; shared mode uses the canonical Tavrel data dir"},
      {"default socket path checked first", 74, ProfileMode::Independent, "abc", "/short",
       "IPC socket path is too long for macOS sun_path (104 bytes, max 103 before NUL): " + long_home +
           "/.tavrel/profiles/abc/ipc.sock"},
      {"then the given directory", 0, ProfileMode::Independent, "abc", long_dir,
       "IPC socket path is too long for macOS sun_path (110 bytes, max 103 before NUL): " + long_dir + "/ipc.sock"},
      {"relative stays relative", 0, ProfileMode::Independent, "abc", "rel/dir", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the same text as long_home when home_bytes is 74. Each row gets its own world, so
    // no registry carries over to the next.
    PcmdWorld w(c.home_bytes == 0 ? std::nullopt : std::optional<std::string>("/" + std::string(c.home_bytes - 1, 'h')));
    ProfilesOptions options;
    options.action = "register";
    options.profile = c.profile;
    options.host_kind = HostKind::Cursor;
    options.profile_mode = c.mode;
    options.data_dir = c.data_dir;
    const int status = w.run(options);
    if (!c.error.empty()) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(w.err(), "error: " + c.error + "\n");
      EXPECT_EQ(w.out(), "");
      // A refused registration leaves no trace at all: not even the canonical directory is
      // created.
      EXPECT_FALSE(fs::exists(w.canonical()));
      continue;
    }
    ASSERT_EQ(status, 0) << w.err();
    const auto loaded = load_registry(test::env_of({{"HOME", w.home().string()}}));
    ASSERT_TRUE(loaded && loaded->profiles.size() == 1u);
    // The socket path is the given directory plus "/ipc.sock", with no absolute prefix added, and
    // the label follows the id whatever the directory is.
    EXPECT_EQ(loaded->profiles[0].data_dir, c.data_dir);
    EXPECT_EQ(loaded->profiles[0].ipc_endpoint, c.data_dir + "/ipc.sock");
    EXPECT_EQ(loaded->profiles[0].service_label, "ai.tavrel.zizaru.abc");
  }
}

// An invalid id is refused before anything is created, while a valid id that was never registered
// gives exit status 0 and the same "removed" text. The output alone therefore does not tell
// whether a record existed.
TEST(ProfilesCommand, RemoveValidatesThenRemoves) {
  PcmdWorld w;
  ProfilesOptions options;
  options.action = "remove";
  options.profile = "Codex";
  EXPECT_EQ(w.run(options), 1);
  EXPECT_EQ(w.err(), "error: profile id Codex must start with a lowercase letter\n");
  EXPECT_FALSE(fs::exists(w.canonical()));

  ASSERT_EQ(w.register_id("work", HostKind::Hermes), 0) << w.err();
  ASSERT_EQ(w.register_id("home", HostKind::Hermes), 0) << w.err();
  options.profile = "work";
  ASSERT_EQ(w.run(options), 0) << w.err();
  EXPECT_EQ(w.out(), "{\n  \"status\": \"removed\",\n  \"profile_id\": \"work\"\n}\n");
  options.profile = "never";
  ASSERT_EQ(w.run(options), 0) << w.err();  // not registered: rewritten unchanged
  EXPECT_EQ(w.out(), "{\n  \"status\": \"removed\",\n  \"profile_id\": \"never\"\n}\n");
  const auto loaded = load_registry(test::env_of({{"HOME", w.home().string()}}));
  ASSERT_TRUE(loaded && loaded->profiles.size() == 1u);
  EXPECT_EQ(loaded->profiles[0].profile_id, "home");
}

// Three profiles cover the values of each column: lock held or not, key file present or not, and a
// config path that exists, does not exist or was not given.
TEST(ProfilesCommand, StatusRows) {
  PcmdWorld w;
  const fs::path running = w.scratch() / "running";
  const fs::path keyed = w.scratch() / "keyed";
  fs::create_directories(running);
  fs::create_directories(keyed);
  // The presence of this file is what turns identity_exists to true; one byte is enough.
  std::ofstream(keyed / "master_key.enc") << "k";
  std::ofstream(w.scratch() / "config.json") << "{}";
  // Returns nothing because ASSERT_EQ needs a void function. A failure there leaves only the
  // lambda, and the case itself goes on.
  const auto add = [&](std::string id, const fs::path& dir, std::optional<std::string> config) {
    ProfilesOptions options;
    options.action = "register";
    options.profile = std::move(id);
    options.host_kind = HostKind::Hermes;
    options.data_dir = dir;
    if (config) options.mcp_config_path = *config;
    ASSERT_EQ(w.run(options), 0) << w.err();
  };
  add("run", running, (w.scratch() / "config.json").string());
  add("key", keyed, (w.scratch() / "gone.json").string());
  add("bare", w.scratch() / "absent", std::nullopt);
  // An flock belongs to the open file description, so a lock taken in this process still conflicts
  // with one tried through another open. The descriptor has to live past the status run, since
  // closing it would free the lock.
  const base::UniqueFd daemon(::open((running / "zizaru.lock").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_EQ(::flock(daemon.get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_EQ(w.run("status"), 0) << w.err();
  const auto row = [](const std::string& id, const char* daemon, bool identity, const char* config, const fs::path& dir) {
    return "    {\n      \"profile_id\": \"" + id + "\",\n      \"host_kind\": \"hermes\",\n      \"daemon\": \"" + daemon +
           "\",\n      \"identity_exists\": " + (identity ? "true" : "false") + ",\n      \"mcp_config_status\": \"" +
           config + "\",\n      \"service_label\": \"ai.tavrel.zizaru." + id +
           "\",\n      \"service_managed\": false,\n      \"data_dir\": \"" + dir.string() + "\"\n    }";
  };
  // Rows come in registration order, not sorted by id. The "bare" directory was never created and
  // is still reported as stopped, not as an error.
  EXPECT_EQ(w.out(), "{\n  \"profiles\": [\n" + row("run", "running", false, "installed", running) + ",\n" +
                         row("key", "stopped", true, "missing", keyed) + ",\n" +
                         row("bare", "stopped", false, "unknown", w.scratch() / "absent") + "\n  ]\n}\n");
}

// A registry with an unknown schema version must stop the reading subcommands as well as the
// writing ones, all with the same text and nothing on the output stream.
TEST(ProfilesCommand, UnreadableRegistryFailsEverySubcommand) {
  PcmdWorld w;
  fs::create_directories(w.canonical());
  const std::string text = R"({"schema_version":2,"default_mode":"independent","profiles":[]})";
  std::ofstream(w.canonical() / "profiles.json") << text;
  ProfilesOptions remove;
  remove.action = "remove";
  remove.profile = "abc";
  const std::function<int()> subcommands[] = {[&] { return w.run("list"); }, [&] { return w.run("status"); },
                                              [&] { return w.register_id("abc", HostKind::Cursor); },
                                              [&] { return w.run(remove); }};
  for (const auto& subcommand : subcommands) {
    EXPECT_EQ(subcommand(), 1);
    EXPECT_EQ(w.out(), "");
    EXPECT_EQ(w.err(), "error: registry schema_version 2 is not supported (expected 1); refusing to overwrite\n");
  }
  // Checked after register and remove have both run, so neither may have replaced the file with a
  // version 1 registry.
  EXPECT_EQ(testing::read_file(w.canonical() / "profiles.json"), text);
}

}  // namespace
}  // namespace tavrel::zizaru
