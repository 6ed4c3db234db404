// `migrate-identity` through its seams: a temporary home and registry per case, key stores sealed
// with a cheap deriver, real flocks on the profiles' `zizaru.lock`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "agent/site_config.hpp"
#include "base/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/migrate_identity.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Calls the command in process on profiles registered in a temporary home, as a dry run or with
// force, and checks the status, the report, the copied files and the registry. One world object
// holds the home, a manual clock, the output streams and a derivation count, and its run method
// passes them in as seams. Key stores are sealed with a fast keyed hash, and the count tells how
// far a run got: the source proof comes first, the destination proof second. Hooks on a derivation
// or on the first output change the disk in mid-run.
agent::PassphraseDeriver mig_cheap_deriver() {
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> agent::Result<agent::MasterKey> {
    agent::MasterKey out;
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

// The tests never compare these bytes; they are just the content that a matching passphrase has to
// unseal.
constexpr std::array<std::uint8_t, 32> kMigMaster = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// A missing file gives 0, so it fails a comparison with 0600 or 0700 without a separate existence
// check.
unsigned mig_mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// A stream buffer that runs `hook` once, before the first text reaches it.
class MigHookBuf : public std::stringbuf {
 public:
  explicit MigHookBuf(std::function<void()> hook) : hook_(std::move(hook)) {}

 protected:
  // A stream may hand over text in bulk or one character at a time when the buffer has no room.
  // Both paths fire the hook, so whichever comes first triggers it.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    fire();
    return std::stringbuf::xsputn(s, n);
  }
  int_type overflow(int_type c) override {
    fire();
    return std::stringbuf::overflow(c);
  }

 private:
  void fire() {
    // The exchange empties the member before the call, so later output, or output caused by the
    // hook itself, cannot run it a second time.
    if (hook_) std::exchange(hook_, nullptr)();
  }
  std::function<void()> hook_;
};

// Holds what one test needs, with the home and the profiles' data directories side by side under
// one temporary root. The streams keep the text of the latest run only, while the derivation count
// adds up over all runs of the test.
class MigWorld {
 public:
  MigWorld() { fs::create_directories(home()); }

  fs::path root() const { return dir_.path(); }
  fs::path home() const { return dir_.path() / "home"; }
  // Only HOME is listed, so the registry and the command both work below the temporary root.
  base::EnvReader env() const { return test::env_of({{"HOME", home().string()}}); }
  base::ManualClock& clock() { return clock_; }

  // Only the registry record is made here. Tests create the data directory themselves, or leave it
  // out on purpose to have a missing one.
  void add(std::string id, const fs::path& data_dir, ProfileMode mode = ProfileMode::Independent,
           nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    ProfileRecord r;
    r.profile_id = std::move(id);
    r.host_kind = HostKind::Hermes;
    r.mode = mode;
    r.data_dir = data_dir.string();
    r.ipc_endpoint = (data_dir / "ipc.sock").string();
    r.service_label = "ai.tavrel.zizaru." + r.profile_id;
    // The fixed old stamps let a test tell a field that the command rewrites from one it keeps.
    r.created_at = "unix:1";
    r.updated_at = "unix:1";
    r.extra = std::move(extra);
    const auto added = register_profile(std::move(r), env());
    // A failed ASSERT leaves only this helper, and the test itself runs on.
    ASSERT_TRUE(added) << added.error();
  }
  void add_tcp(std::string id, const fs::path& data_dir, std::string endpoint) {
    add(id, data_dir);
    // The record goes in with its defaults and is then registered again under the same id with the
    // TCP fields set. The loop walks a loaded copy, so registering inside it does not disturb the
    // iteration.
    auto registry = load_registry(env());
    ASSERT_TRUE(registry);
    for (auto& r : registry->profiles) {
      if (r.profile_id != id) continue;
      r.ipc_transport = IpcTransport::kTcp;
      r.ipc_endpoint = endpoint;
      ASSERT_TRUE(register_profile(r, env()));
    }
  }

  // master_key.enc sealed under `key_passphrase`, auto-passphrase holding `file_text` (0644), and
  // the database files.
  static void identity(const fs::path& dir, std::string_view file_text = "pass\r\n", std::string_view key_passphrase = "pass") {
    fs::create_directories(dir);
    // The store takes the passphrase as bytes, without the line end that the file may carry.
    agent::PassphraseKeyStore store(dir / "master_key.enc",
                                    {reinterpret_cast<const std::uint8_t*>(key_passphrase.data()), key_passphrase.size()},
                                    mig_cheap_deriver());
    ASSERT_TRUE(store.store_master_key(kMigMaster).has_value());
    // By default the file holds "pass\r\n" while the key is sealed under "pass", so the source
    // proof works only if the line end is dropped. The wide mode set next makes it visible whether
    // a copy gets a mode of its own.
    std::ofstream(dir / "auto-passphrase", std::ios::binary) << file_text;
    ::chmod((dir / "auto-passphrase").c_str(), 0644);
    // These are plain bytes and not a real database, so the copy has to treat them as opaque.
    // Their lengths, 14 and 3, appear in the expected dry-run report.
    std::ofstream(dir / "agent.db", std::ios::binary) << "database bytes";
    std::ofstream(dir / "agent.db-wal", std::ios::binary) << "wal";
  }

  // Builds the seams anew for each call and returns the command's exit status. A caller that
  // passes a buffer gets the report there, and out() then stays empty.
  int run(std::string from, std::string to, bool force, std::streambuf* out_buf = nullptr) {
    out_.str("");
    err_.str("");
    // A stream on a null buffer is legal and merely starts in a bad state; it is used only when a
    // buffer was given.
    std::ostream hooked(out_buf);
    MigrateIdentitySeams seams;
    seams.env = env();
    seams.out = out_buf != nullptr ? &hooked : &out_;
    seams.err = &err_;
    seams.clock = &clock_;
    // The count goes up before the hook is called, so the hook sees 1 for the first derivation and
    // can act before its result exists.
    seams.deriver = [this](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) {
      ++derivations;
      if (on_derive) on_derive(derivations);
      return mig_cheap_deriver()(pass, salt);
    };
    MigrateIdentityOptions options;
    options.from = std::move(from);
    options.to = std::move(to);
    options.force = force;
    return run_migrate_identity(options, seams);
  }

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

  int derivations = 0;
  std::function<void(int)> on_derive;  // called with the derivation's number, before it runs

 private:
  test::TempDir dir_;
  base::ManualClock clock_{base::SystemTime{std::chrono::seconds(1800000000)}};
  std::ostringstream out_, err_;
};

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// A directory that does not exist gives an empty list and does not throw.
std::vector<std::string> mig_files(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MigrateIdentity, RefusalsBeforeTheReport) {
  MigWorld w;
  const fs::path src = w.root() / "src";
  MigWorld::identity(src);
  // "empty" exists without identity files, while "gone" is registered below but never created, so
  // the two refusals can be told apart.
  fs::create_directories(w.root() / "empty");
  w.add("src", src);
  w.add("dst", w.root() / "dst");
  w.add("shr", w.root() / "shr", ProfileMode::Shared);
  w.add("shx", w.root() / "shx", ProfileMode::Shared);
  w.add("gone", w.root() / "gone");
  w.add("empty", w.root() / "empty");
  const std::string mode_tail = "; migrate-identity supports Independent ↔ Independent only (ADR-051 §3.4)";
  // The rows are source, destination and error text. In the row with two Shared profiles the
  // source is the one named, so it is checked first.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"dst", "dst", "source and destination must be different profiles (both = 'dst')"},
      {"nope", "dst", "source profile 'nope' is not registered. Run `tavrel-zizaru profiles list` to see available profiles."},
      {"src", "nope",
       "destination profile 'nope' is not registered. Run `tavrel-zizaru profiles register --profile nope` first."},
      {"shr", "shx", "source profile 'shr' has mode Shared" + mode_tail},
      {"src", "shr", "destination profile 'shr' has mode Shared" + mode_tail},
      {"gone", "dst", "source data_dir does not exist or is not a directory: " + (w.root() / "gone").string()},
      {"empty", "dst",
       "source data_dir has no identity files to migrate: " + (w.root() / "empty").string() +
           " (no master_key.enc / auto-passphrase / agent.db / push_tokens.enc found)"},
  };
  for (const auto& [from, to, error] : cases) {
    // Force must not get past any of these refusals, and nothing may reach stdout in either mode.
    for (const bool force : {false, true}) {
      SCOPED_TRACE(from + " -> " + to + (force ? " --force" : ""));
      EXPECT_EQ(w.run(from, to, force), 1);
      EXPECT_EQ(w.err(), "error: " + error + "\n");
      EXPECT_EQ(w.out(), "");
    }
  }
  // Half of the runs above were forced, and none of them created the destination.
  EXPECT_FALSE(fs::exists(w.root() / "dst"));

  // The same id is refused before the registry is read.
  std::ofstream(w.home() / ".tavrel" / "profiles.json", std::ios::trunc)
      << R"({"schema_version":2,"default_mode":"independent","profiles":[]})";
  EXPECT_EQ(w.run("dst", "dst", false), 1);
  EXPECT_EQ(w.err(), "error: source and destination must be different profiles (both = 'dst')\n");
  // Two different ids with the same registry do reach the load, and its version error is then
  // reported.
  EXPECT_EQ(w.run("src", "dst", false), 1);
  EXPECT_EQ(w.err(),
            "error: load profile registry: registry schema_version 2 is not supported (expected 1); refusing to "
            "overwrite\n");
}

TEST(MigrateIdentity, DryRunGoldenWithConflictAndLiveDestination) {
  MigWorld w;
  // The blank and the apostrophe in the name put the quoting of the suggested cleanup command to
  // the test.
  const fs::path src = w.root() / "it's src";
  const fs::path dst = w.root() / "dst";
  MigWorld::identity(src);
  fs::create_directories(dst);
  std::ofstream(dst / "agent.db") << "old";
  w.add("src", src);
  w.add("dst", dst);
  // An flock belongs to the open file description, so a lock taken here conflicts with the
  // command's own open of the file even within one process. It is held until the descriptor closes
  // at the end of the test.
  const base::UniqueFd daemon(::open((dst / "zizaru.lock").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_EQ(::flock(daemon.get(), LOCK_EX | LOCK_NB), 0);

  // Conflicts and a running daemon are only reported in a dry run; the status is still 0.
  ASSERT_EQ(w.run("src", "dst", false), 0) << w.err();
  const std::string s = src.string();
  const std::string d = dst.string();
  // Inside single quotes the shell has no escape, so the quoting closes, adds \' and opens again:
  // it's becomes 'it'\''s'.
  const std::string quoted_src = "'" + w.root().string() + "/it'\\''s src'";
  const auto size = [&](const char* name) { return std::to_string(fs::file_size(src / name)); };
  // The whole report is compared, so wording, order and blank lines are fixed. The destination
  // path has nothing to escape but is still quoted, and the 104 for master_key.enc is spelled out,
  // so a change in the size of a sealed key shows up here.
  EXPECT_EQ(w.out(),
            "tavrel-zizaru migrate-identity (mode: dry-run)\n"
            "source profile: src\n"
            "  data dir:      " + s + "\n"
            "  service label: ai.tavrel.zizaru.src\n"
            "destination profile: dst\n"
            "  data dir:      " + d + "\n"
            "  service label: ai.tavrel.zizaru.dst\n"
            "files that will be copied (source → destination):\n"
            "  - " + s + "/master_key.enc → " + d + "/master_key.enc (104 bytes)\n"
            "  - " + s + "/auto-passphrase → " + d + "/auto-passphrase (" + size("auto-passphrase") + " bytes)\n"
            "  - " + s + "/agent.db → " + d + "/agent.db (14 bytes)\n"
            "  - " + s + "/agent.db-wal → " + d + "/agent.db-wal (3 bytes)\n"
            "\n"
            "⚠ destination has 1 pre-existing identity file(s) that block apply:\n"
            "  - " + d + "/agent.db\n"
            "  → resolve before --force; target the DESTINATION explicitly so the reset cannot wipe the wrong profile:\n"
            "    TAVREL_DATA_DIR='" + d + "' tavrel-zizaru reset --full\n"
            "    (or move the conflicting files aside manually)\n"
            "\n"
            "daemon liveness probes (UDS profiles flock <data_dir>/zizaru.lock; TCP profiles connect-probe):\n"
            "  - source profile 'src' daemon status: stopped\n"
            "  - destination profile 'dst' daemon status: running\n"
            "  → both profiles must be 'stopped' before --force; 'running' and 'unknown' both block.\n"
            "\n"
            "dry-run: no changes were made.\n"
            "To apply:\n"
            "  tavrel-zizaru migrate-identity --from src --to dst --force\n"
            "\n"
            "Post-apply (operator-attended) re-target steps:\n"
            "  bash deploy/install.sh --profile dst --machine   # re-targets LaunchAgent at ai.tavrel.zizaru.dst\n"
            "  # remote form: curl -fsSL " + std::string(agent::kSiteOrigin) +
                "/install.sh | bash -s -- --profile dst --machine\n"
            "\n"
            "Source cleanup (after confirming destination works) — targets the source profile's data_dir explicitly so "
            "the reset cannot accidentally clear the wrong profile:\n"
            "  TAVREL_DATA_DIR=" + quoted_src + " tavrel-zizaru reset --full\n");
  EXPECT_EQ(w.err(), "");
  // Both files were made by the test itself, so the dry run added nothing, not even a temporary
  // file.
  EXPECT_EQ(mig_files(dst), (std::vector<std::string>{"agent.db", "zizaru.lock"}));
  // A dry run stops short of proving that the key can be opened.
  EXPECT_EQ(w.derivations, 0);
}

TEST(MigrateIdentity, OnlyTheDatabasePlansOneFile) {
  MigWorld w;
  fs::create_directories(w.root() / "src");
  // There is no master key here, so the plan must be made from whichever identity files exist.
  std::ofstream(w.root() / "src" / "agent.db") << "db";
  w.add("src", w.root() / "src");
  w.add("dst", w.root() / "dst");
  ASSERT_EQ(w.run("src", "dst", false), 0) << w.err();
  const std::string out = w.out();
  // The slice starts at the first marker and ends just before the line break ahead of the liveness
  // section. An exact match therefore also rules out a conflict warning between the two.
  const auto listed = out.substr(out.find("(source → destination):\n"), out.find("\ndaemon liveness") - out.find("(source → destination):\n"));
  EXPECT_EQ(listed, "(source → destination):\n  - " + (w.root() / "src" / "agent.db").string() + " → " +
                        (w.root() / "dst" / "agent.db").string() + " (2 bytes)\n");
  // Both daemons are stopped, so the line about what blocks a forced run is left out.
  EXPECT_EQ(out.find("must be 'stopped'"), std::string::npos);
}

TEST(MigrateIdentity, ApplyCopiesProvesAndMarks) {
  MigWorld w;
  const fs::path src = w.root() / "src";
  const fs::path dst = w.root() / "profiles" / "dst";  // not there yet
  MigWorld::identity(src);
  std::ofstream(src / "push_tokens.enc") << "tokens";
  // An ordered object keeps insertion order. The old "migrated_to" lies between two foreign keys,
  // which shows later that it is overwritten in place and that the others survive.
  nlohmann::ordered_json earlier = nlohmann::ordered_json::object();
  earlier["note"] = "x";
  earlier["migrated_to"] = "older";
  earlier["zz"] = 1;
  w.add("src", src, ProfileMode::Independent, earlier);
  w.add("dst", dst);
  // Moves the clock off its starting value of 1800000000, so the stamp below can only come from
  // the time of the run.
  w.clock().advance(std::chrono::seconds(5));
  const std::string stamp = "unix:1800000005";

  // While the destination proof runs, both daemons' locks are still held and every file is in place.
  w.on_derive = [&](int n) {
    // Derivation 1 belongs to the source proof, before anything is copied; derivation 2 opens the
    // copied key in the destination.
    if (n != 2) return;
    for (const fs::path& dir : {src, dst}) {
      // Without O_CREAT the open fails if the command has not made the lock file. The probe has
      // its own file description, so the held lock refuses it although both are in one process.
      const base::UniqueFd probe(::open((dir / "zizaru.lock").c_str(), O_RDWR));
      ASSERT_TRUE(probe) << dir;
      EXPECT_NE(::flock(probe.get(), LOCK_EX | LOCK_NB), 0) << dir;
      EXPECT_EQ(errno, EWOULDBLOCK);
    }
    // The exact list also shows that temporary names are already gone at this point; zizaru.lock
    // is there because the destination is locked too.
    EXPECT_EQ(mig_files(dst), (std::vector<std::string>{"agent.db", "agent.db-wal", "auto-passphrase", "master_key.enc",
                                                        "push_tokens.enc", "zizaru.lock"}));
  };
  ASSERT_EQ(w.run("src", "dst", true), 0) << w.err();
  EXPECT_EQ(w.derivations, 2);
  // The directory was not there before, so this mode was set by the command.
  EXPECT_EQ(mig_mode(dst), 0700u);
  for (const char* name : {"master_key.enc", "auto-passphrase", "agent.db", "agent.db-wal", "push_tokens.enc"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_file(dst / name), read_file(src / name));
    // The passphrase file has mode 0644 in the source, so a copied mode would fail here.
    EXPECT_EQ(mig_mode(dst / name), 0600u);
  }
  EXPECT_EQ(mig_mode(src / "auto-passphrase"), 0644u);  // the source is left alone
  for (const auto& name : mig_files(dst)) EXPECT_EQ(name.find(".migrate.tmp"), std::string::npos) << name;

  const auto registry = load_registry(w.env());
  ASSERT_TRUE(registry) << registry.error();
  // The indexes follow the order of registration: src first, then dst.
  const auto& source = registry->profiles.at(0);
  const auto& destination = registry->profiles.at(1);
  // "migrated_to" keeps its place between "note" and "zz" with its new value, and the new time
  // stamp key goes to the end.
  EXPECT_EQ(source.extra.dump(),
            R"({"note":"x","migrated_to":"dst","zz":1,"migrated_to_at":")" + stamp + R"("})");
  EXPECT_EQ(destination.extra.dump(), R"({"migrated_from":"src","migrated_from_at":")" + stamp + R"("})");
  EXPECT_EQ(source.updated_at, stamp);
  EXPECT_EQ(destination.updated_at, stamp);
  // Only the update stamp moves; the creation stamp stays as registered.
  EXPECT_EQ(source.created_at, "unix:1");

  const std::string out = w.out();
  EXPECT_TRUE(out.starts_with("tavrel-zizaru migrate-identity (mode: apply)\n")) << out;
  // Only the first line and this closing part are compared, since the report between them is
  // covered by the dry-run test.
  const std::string summary =
      "\nmigration applied: identity copied from 'src' → 'dst'.\n"
      "destination data_dir: " + dst.string() + "\n"
      "registry records updated with migrated_from / migrated_to markers.\n"
      "\nNext steps (operator-attended):\n"
      "  bash deploy/install.sh --profile dst --machine   # re-targets LaunchAgent at ai.tavrel.zizaru.dst\n"
      "  # remote form: curl -fsSL " + std::string(agent::kSiteOrigin) + "/install.sh | bash -s -- --profile dst --machine\n"
      "\nAfter confirming 'dst' starts cleanly and serves IPC, clean up the source profile:\n"
      "  TAVREL_DATA_DIR='" + src.string() + "' tavrel-zizaru reset --full\n"
      "\n(The TAVREL_DATA_DIR prefix targets the source profile's data_dir explicitly,\n"
      " so the reset cannot accidentally clear the destination or the legacy default\n"
      " profile via env / service-unit / fallback resolution. The source profile's\n"
      " keystore + database remain in place until reset is invoked; reset is the\n"
      " canonical cleanup path because it also handles backup of the now-unused\n"
      " master_key.enc + agent.db before removal.)\n";
  EXPECT_TRUE(out.ends_with(summary)) << out;

  // A second run finds every file in the destination.
  w.on_derive = nullptr;
  // The files in the source were copied and not moved, so this run gets as far as looking at the
  // destination.
  EXPECT_EQ(w.run("src", "dst", true), 1);
  std::string listed;
  for (const char* name : {"master_key.enc", "auto-passphrase", "agent.db", "agent.db-wal", "push_tokens.enc"}) {
    listed += "\n  - " + (dst / name).string();
  }
  // The files are listed in the order of the plan, not alphabetically, which is why the loop above
  // spells that order out.
  EXPECT_EQ(w.err(), "error: destination profile 'dst' has 5 pre-existing identity file(s):" + listed +
                         "\nRemove or back them up first (`TAVREL_DATA_DIR='" + dst.string() +
                         "' tavrel-zizaru reset --full`, or move them aside manually).\n");
  EXPECT_EQ(w.derivations, 2);  // refused before the source proof
}

TEST(MigrateIdentity, LivenessBlocksApply) {
  MigWorld w;
  const fs::path src = w.root() / "src";
  const fs::path dst = w.root() / "dst";
  MigWorld::identity(src);
  w.add("src", src);
  // An endpoint that cannot be parsed as an address cannot be probed, so the status is unknown.
  // Unknown has to block just as running does.
  w.add_tcp("dst", dst, "not-an-addr");
  const std::string tail =
      "\nStop both daemons before applying migrate-identity (see post-apply instructions in the dry-run output).\n";
  const std::string head =
      "error: a daemon may be running on one of the profiles — refusing to copy a possibly-live agent.db / WAL set:\n";
  EXPECT_EQ(w.run("src", "dst", true), 1);
  EXPECT_EQ(w.err(), head + "  - destination profile 'dst' daemon status = unknown (data_dir: " + dst.string() + ")" + tail);
  // The report is printed even though the forced run is then refused.
  EXPECT_NE(w.out().find("'running' and 'unknown' both block"), std::string::npos);

  // A daemon that takes its lock after the probe, while the report prints, is caught by the lock.
  base::UniqueFd late;
  // The first report text comes after the probes, so the source is still reported as stopped
  // although the hook locks it at that moment.
  MigHookBuf hook([&] {
    late = base::UniqueFd(::open((src / "zizaru.lock").c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::flock(late.get(), LOCK_EX | LOCK_NB), 0);
  });
  EXPECT_EQ(w.run("src", "dst", true, &hook), 1);
  // The error now names both profiles: the source's status was taken again when its lock could not
  // be had.
  EXPECT_EQ(w.err(), head + "  - source profile 'src' daemon status = running (data_dir: " + src.string() + ")\n" +
                         "  - destination profile 'dst' daemon status = unknown (data_dir: " + dst.string() + ")" + tail);
  EXPECT_NE(hook.str().find("source profile 'src' daemon status: stopped"), std::string::npos);
  EXPECT_EQ(w.derivations, 0);
  // The refusals came before the destination directory was created.
  EXPECT_FALSE(fs::exists(dst));
}

TEST(MigrateIdentity, NothingIsCopiedWhenACheckFails) {
  // The callback runs at every derivation with its number, which lets a case change the
  // destination in the middle of a run.
  struct Case {
    const char* name;
    std::string passphrase_file;  // empty: no auto-passphrase
    std::function<void(const fs::path& dst, int derivation)> meanwhile;
    std::string error;  // what the error begins with; {src} and {dst} stand for the directories
  };
  // In the first case the key is sealed under "pass" and the file holds "pass ", so only line ends
  // may be dropped. The last case ignores the number and strikes at the source proof, when the
  // plan has already found the destination free.
  const Case cases[] = {
      {"trailing space is part of the passphrase", "pass ", nullptr,
       "identity continuity proof (source) FAILED to decrypt master_key.enc: keystore: "},
      {"no auto-passphrase", "", nullptr,
       "identity continuity proof (source): read {src}/auto-passphrase: No such file or directory (os error 2)"},
      {"destination file appears after planning", "pass\n",
       [](const fs::path& dst, int) {
         fs::create_directories(dst);
         std::ofstream(dst / "agent.db") << "new";
       },
       "conflict detected at apply time (destination identity file appeared between preview and apply): {dst}/agent.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigWorld w;
    const fs::path src = w.root() / "src";
    const fs::path dst = w.root() / "dst";
    MigWorld::identity(src, c.passphrase_file);
    // An empty text still creates a file, so it has to be removed to make the case one of a
    // missing file.
    if (c.passphrase_file.empty()) fs::remove(src / "auto-passphrase");
    w.add("src", src);
    w.add("dst", dst);
    if (c.meanwhile) w.on_derive = [&](int n) { c.meanwhile(dst, n); };
    EXPECT_EQ(w.run("src", "dst", true), 1);
    std::string error = c.error;
    // The directories are known only once the world exists, so the table holds markers of five
    // characters that are filled in here.
    if (const auto at = error.find("{src}"); at != std::string::npos) error.replace(at, 5, src.string());
    if (const auto at = error.find("{dst}"); at != std::string::npos) error.replace(at, 5, dst.string());
    // Only the beginning is compared, because the rest of the decryption error is the key store's
    // own wording.
    EXPECT_TRUE(w.err().starts_with("error: " + error)) << w.err();
    // agent.db is not checked, since the last case puts one there itself.
    EXPECT_FALSE(fs::exists(dst / "master_key.enc"));
    EXPECT_FALSE(fs::exists(dst / "auto-passphrase"));
    const auto registry = load_registry(w.env());
    ASSERT_TRUE(registry);
    // A failed run must not leave a migration marker in the source's record.
    EXPECT_TRUE(registry->profiles.at(0).extra.empty());
  }
}

TEST(MigrateIdentity, ShellQuoting) {
  EXPECT_EQ(shell_quote("/home/a b/.tavrel"), "'/home/a b/.tavrel'");
  EXPECT_EQ(shell_quote("/x/it's"), "'/x/it'\\''s'");
  // Each quote turns into four characters inside the outer pair, so two quotes give 2 * 4 + 2 =
  // 10.
  EXPECT_EQ(shell_quote("''"), "''\\'''\\'''");
  // The empty pair of quotes keeps an empty argument as a word of its own; without it the shell
  // would drop the argument.
  EXPECT_EQ(shell_quote(""), "''");
}

}  // namespace
}  // namespace tavrel::zizaru
