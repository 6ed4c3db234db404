// The presence registry against real files, real POSIX record locks and forked children that hold
// them, on a manual clock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/local_mesh/fs_type.hpp"
#include "agent/local_mesh/presence_record.hpp"
#include "agent/local_mesh/registry.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "base/time.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using agent::MeshMailboxId;

// Every byte is the seed, so different seeds give different mailboxes and a test can name one by a
// single number: seed 1 is the id whose hex form is 01 repeated.
MeshMailboxId registry_mailbox(std::uint8_t seed) {
  MeshMailboxId id{};
  id.fill(seed);
  return id;
}

// The stream is closed on return, so the whole text is in the file before the caller goes on. No
// lock is taken: a file written this way counts as stale until some child locks it.
void registry_write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Goes through the agent's own writer, so the text has the form that the registry reads. The
// timestamp is fixed at 1; the version can be changed to make a record that must be refused.
std::string registry_record(MeshMailboxId id, std::string_view socket, std::uint32_t pid,
                            std::string_view version = "mesh_v1") {
  return agent::write_presence_record({base::hex_encode(id), std::string(socket), pid, 1, std::string(version)});
}

// Runs `body` in a forked child, which reports one status byte and then holds on (keeping whatever
// it locked) until the parent lets go or kills it.
class RegistryChild {
 public:
  // Two pipes join the processes: `ready` carries the answer up, and `hold` keeps the child alive
  // while the parent has its write end open. A child forked later inherits that write end too, so
  // an earlier child sees end of file only once the later ones are gone. Locals are destroyed in
  // reverse order, which fits this.
  explicit RegistryChild(const std::function<bool()>& body) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // The body runs on the child's copy of memory, so whatever it changes in captured variables
      // stays there; this one byte is all that comes back.
      const char status = body() ? 'y' : 'n';
      (void)::write(ready[1], &status, 1);
      // Nothing is written to this pipe. The read returns when the last write end closes, and
      // `_exit` then ends the child without destructors, so the parent's temporary directory and
      // test state are not torn down twice.
      char byte = 0;
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_ = ready[0];
    hold_ = hold[1];
  }
  // The hold pipe must be closed before the wait, or the child would stay blocked in its read and
  // `waitpid` would not return. After `kill()` the pid is already -1 and only the descriptors are
  // left to close.
  ~RegistryChild() {
    if (hold_ >= 0) ::close(hold_);
    if (ready_ >= 0) ::close(ready_);
    reap();
  }
  // A copy would close the same descriptors and wait for the same child a second time.
  RegistryChild(const RegistryChild&) = delete;
  RegistryChild& operator=(const RegistryChild&) = delete;

  // The body's answer, waited for at most 10 s.
  bool succeeded() {
    // A child that dies before answering closes its end, which wakes the poll as well; the read
    // then gives 0 bytes and the result is false. The answer is consumed by reading it, so ask
    // once per child.
    pollfd p{ready_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    char status = 0;
    return ::read(ready_, &status, 1) == 1 && status == 'y';
  }
  // SIGKILL leaves the child no chance to unlink its file, while the kernel drops its locks.
  // Waiting here means that the locks are gone when this returns.
  void kill() {
    ::kill(pid_, SIGKILL);
    reap();
  }
  pid_t pid() const { return pid_; }

 private:
  // The guard matters because `waitpid` with -1 would wait for any child of the test process.
  // Resetting the pid makes a second call do nothing.
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  int ready_ = -1;
  int hold_ = -1;
};

// Start and length stay 0, which covers the whole file however long it grows. The file is opened
// for writing too, since a write lock needs a writable descriptor. F_SETLK reports a conflict at
// once instead of waiting for the holder.
bool registry_lock(const fs::path& path, short type) {
  const int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &lock) == 0;  // the descriptor stays open in the holding child
}

// Whether another process holds a lock on `path` (probed from a child: our own locks never conflict).
bool registry_locked_by_someone(const fs::path& path) {
  // A read lock conflicts with a write lock only, so shared holders go unnoticed. A file that
  // cannot be opened also gives true; check separately that it exists. The probe's own lock ends
  // with the child before this function returns.
  RegistryChild probe([&] { return !registry_lock(path, F_RDLCK); });
  return probe.succeeded();
}

class FsRegistry : public ::testing::Test {
 protected:
  // The runtime directory is the test's own temporary one, so registries of one test meet there
  // and those of different tests do not. The clock is passed by pointer: advancing it moves each
  // registry of this process, but not one in a child already forked, which has its own copy.
  agent::FsRegistrySetup setup() {
    agent::FsRegistrySetup s;
    s.env = test::env_of({{"XDG_RUNTIME_DIR", root_.path().string()}});
    s.uid = static_cast<std::uint32_t>(::getuid());
    s.clock = &clock_;
    return s;
  }
  // Spelled out here rather than asked of the registry, so a change in the naming makes tests
  // fail.
  fs::path dir() const { return root_.path() / ("tavrel-mesh-" + std::to_string(::getuid())); }
  // Creating a registry also makes the directory, which several tests rely on before they write
  // files. On failure the result is null, hence the ASSERT_TRUE in callers that go on to use it.
  std::shared_ptr<agent::FsRegistry> registry() {
    auto made = agent::FsRegistry::create(setup());
    EXPECT_TRUE(made) << (made ? "" : made.error().display());
    return made ? *made : nullptr;
  }
  // A child that publishes `id` at `socket` in the same directory.
  std::unique_ptr<RegistryChild> publisher(MeshMailboxId id, const std::string& socket) {
    // The registry itself is made inside the body, because record locks do not pass over a fork
    // and the file name has to carry the child's pid.
    auto s = setup();
    return std::make_unique<RegistryChild>([s, id, socket]() mutable {
      auto made = agent::FsRegistry::create(s);
      if (!made) return false;
      // Made of the mailbox's seed, so a test can work out the file name again from the seed and
      // the child's pid.
      const std::vector<std::uint8_t> key(32, id[0]);
      // The registry lives until the child ends: its file stays locked.
      static std::shared_ptr<agent::FsRegistry> kept;
      kept = *made;
      return static_cast<bool>(kept->publish_self(key, id, socket));
    });
  }

  base::ManualClock clock_;
  test::TempDir root_;
};

TEST_F(FsRegistry, LivePublishersAreFoundAndADeadOnesFileIsDeleted) {
  auto first = publisher(registry_mailbox(1), "/run/a.sock");
  auto second = publisher(registry_mailbox(2), "/run/b.sock");
  ASSERT_TRUE(first->succeeded());
  ASSERT_TRUE(second->succeeded());
  auto reader = registry();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->lookup(registry_mailbox(1)), "/run/a.sock");
  EXPECT_EQ(reader->lookup(registry_mailbox(2)), "/run/b.sock");
  EXPECT_EQ(reader->peer_count(), 2u);
  EXPECT_FALSE(reader->contains(registry_mailbox(3)));

  // The path must be built before the kill, which resets the pid to -1.
  const fs::path first_file =
      dir() / agent::presence_file_name(std::vector<std::uint8_t>(32, 1), static_cast<std::uint32_t>(first->pid()));
  ASSERT_TRUE(fs::exists(first_file));
  first->kill();
  // Without this step the reader would answer from its cached walk and still find the dead
  // publisher.
  clock_.advance(std::chrono::seconds(60));
  EXPECT_FALSE(reader->contains(registry_mailbox(1)));
  EXPECT_FALSE(fs::exists(first_file)) << "the stale file goes at the next scan";
  EXPECT_TRUE(reader->contains(registry_mailbox(2)));
}

TEST_F(FsRegistry, NamesAndRecordsThatCount) {
  ASSERT_TRUE(registry());  // makes the directory
  struct Case {
    std::string name;
    std::string content;
    bool counted;
  };
  // Decodes to the same bytes as the lower-case form, so the record has to be found under seed
  // 0xAB.
  const std::string upper_hex = [] {
    std::string hex = base::hex_encode(registry_mailbox(0xAB));
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  }();
  // A numeric suffix in the name has to agree with the record's pid: 123 beside 124 is refused,
  // while the suffix x9 is no number and does no harm. The ids of 62 and 63 digits are one byte
  // short and half a byte short of 32 bytes.
  const std::vector<Case> cases = {
      {"abc.presence", registry_record(registry_mailbox(1), "/s/1", 77), true},
      {"abc-x9.presence", registry_record(registry_mailbox(2), "/s/2", 77), true},
      {"abc-123.presence", registry_record(registry_mailbox(3), "/s/3", 124), false},  // pid mismatch
      {"abc-+124.presence", registry_record(registry_mailbox(4), "/s/4", 124), true},
      {".presence", registry_record(registry_mailbox(5), "/s/5", 77), false},
      {"x.presence.tmp", registry_record(registry_mailbox(6), "/s/6", 77), false},
      {"x.PRESENCE", registry_record(registry_mailbox(7), "/s/7", 77), false},
      {"v2.presence", registry_record(registry_mailbox(8), "/s/8", 77, "mesh_v2"), false},
      {"short.presence",
       R"({"mailbox_id_hex":")" + std::string(62, 'a') + R"(","uds_path":"/s/9","pid":1,"ts":1,"version":"mesh_v1"})",
       false},
      {"odd.presence",
       R"({"mailbox_id_hex":")" + std::string(63, 'a') + R"(","uds_path":"/s/10","pid":1,"ts":1,"version":"mesh_v1"})",
       false},
      {"upper.presence",
       R"({"mailbox_id_hex":")" + upper_hex + R"(","uds_path":"/s/11","pid":1,"ts":1,"version":"mesh_v1"})", true},
      {"array.presence", R"([")" + base::hex_encode(registry_mailbox(12)) + R"(","/s/12",5,0,"mesh_v1"])", true},
      {"twice.presence",
       R"({"mailbox_id_hex":"00","mailbox_id_hex":")" + base::hex_encode(registry_mailbox(13)) +
           R"(","uds_path":"/s/13","pid":1,"ts":1,"version":"mesh_v1"})",
       false},
      {"partial.presence", R"({"mailbox_id_hex":")", false},
  };
  for (const Case& c : cases) registry_write(dir() / c.name, c.content);
  // One child locks all the files, so none is stale and each refusal must come from the name or
  // the content. It has to be another process, since the reader's probe would not conflict with
  // locks of its own process.
  RegistryChild holder([&] {
    for (const Case& c : cases) {
      if (!registry_lock(dir() / c.name, F_WRLCK)) return false;
    }
    return true;
  });
  ASSERT_TRUE(holder.succeeded());

  auto reader = registry();
  ASSERT_TRUE(reader);
  std::size_t counted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text that yields no 32-byte id leaves nothing to ask the registry about and counts as not
    // found. The comparison with `peer_count` below catches such a file if it is listed after all;
    // the counted rows have different mailboxes, so files and peers match one to one.
    const auto record = agent::read_presence_record(c.content);
    const bool found = record && base::hex_decode_array<32>(record->mailbox_id_hex) &&
                       reader->contains(*base::hex_decode_array<32>(record->mailbox_id_hex));
    EXPECT_EQ(found, c.counted);
    EXPECT_TRUE(fs::exists(dir() / c.name)) << "a live file is never deleted";
    counted += c.counted ? 1 : 0;
  }
  EXPECT_EQ(reader->peer_count(), counted);
  EXPECT_EQ(reader->lookup(registry_mailbox(0xAB)), "/s/11");
}

TEST_F(FsRegistry, OwnPidFilesAreNeverOpenedAndUnlockedOnesAreStale) {
  ASSERT_TRUE(registry());
  const fs::path own = dir() / ("mine-" + std::to_string(::getpid()) + ".presence");
  // Its record names pid 1, which is a running process: the missing lock makes the file stale, not
  // the state of the pid.
  const fs::path stale = dir() / "gone-1.presence";
  registry_write(own, registry_record(registry_mailbox(1), "/s/own", static_cast<std::uint32_t>(::getpid())));
  registry_write(stale, registry_record(registry_mailbox(2), "/s/stale", 1));
  auto reader = registry();
  // This call does the walk that deletes the stale file, so it must come before the two checks on
  // the files.
  EXPECT_EQ(reader->peer_count(), 0u);
  EXPECT_TRUE(fs::exists(own)) << "our own file is never probed, so never taken for stale";
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(FsRegistry, TheLaterOfTwoRecordsForOneMailboxWins) {
  ASSERT_TRUE(registry());
  registry_write(dir() / "one.presence", registry_record(registry_mailbox(1), "/s/one", 1));
  registry_write(dir() / "two.presence", registry_record(registry_mailbox(1), "/s/two", 1));
  RegistryChild holder([&] {
    return registry_lock(dir() / "one.presence", F_WRLCK) && registry_lock(dir() / "two.presence", F_WRLCK);
  });
  ASSERT_TRUE(holder.succeeded());
  std::string later;
  // The order of a directory walk is unspecified, so the test takes it from a walk of its own. The
  // name is overwritten on each pass and ends as that of the last entry; nothing may change the
  // directory before the lookup.
  for (const auto& entry : fs::directory_iterator(dir())) {
    later = entry.path().filename() == "one.presence" ? "/s/one" : "/s/two";
  }
  EXPECT_EQ(registry()->lookup(registry_mailbox(1)), later);
}

TEST_F(FsRegistry, ScansAreCachedForSixtySecondsAlsoWhenTheDirectoryIsGone) {
  auto reader = registry();
  ASSERT_TRUE(reader);
  fs::remove_all(dir());
  // Walks the missing directory and starts the 60 s for that empty answer. The publisher below
  // comes too late for it, though the clock has not moved yet.
  EXPECT_EQ(reader->peer_count(), 0u);
  fs::create_directories(dir());
  auto late = publisher(registry_mailbox(9), "/s/late");
  ASSERT_TRUE(late->succeeded());
  clock_.advance(std::chrono::seconds(59));
  EXPECT_FALSE(reader->contains(registry_mailbox(9))) << "59 s: still the cached walk";
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(reader->contains(registry_mailbox(9))) << "60 s: walked again";
}

TEST_F(FsRegistry, DirectoryIsNarrowedTo0700AndMustBeOursAndReal) {
  fs::create_directories(dir());
  // Set by chmod because the mode of a newly made directory depends on the umask.
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  ASSERT_TRUE(registry());
  EXPECT_EQ(fs::status(dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string refused_link = "is not a directory owned by uid " + std::to_string(::getuid());
  fs::remove_all(dir());
  fs::create_directories(root_.path() / "elsewhere");
  // The target is a real directory of our own, so only the link itself can be the cause of the
  // refusal.
  fs::create_directory_symlink(root_.path() / "elsewhere", dir());
  auto linked = agent::FsRegistry::create(setup());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "messaging: FsRegistry " + dir().string() + " " + refused_link);

  // The skip leaves the test here, so whatever needs no root has to stand above it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to uid 65534";
  fs::remove(dir());
  fs::create_directories(dir());
  ASSERT_EQ(::chown(dir().c_str(), 65534, 65534), 0);
  auto foreign = agent::FsRegistry::create(setup());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "messaging: FsRegistry " + dir().string() + " " + refused_link);
}

TEST_F(FsRegistry, EnvironmentAndUidChooseTheDirectory) {
  struct Case {
    std::map<std::string, std::string> env;
    std::uint32_t uid;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, 501, "/tmp/tavrel-mesh-501"},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}}, 1000, "/run/user/1000/tavrel-mesh-1000"},
      {{{"XDG_RUNTIME_DIR", ""}}, 1000, "tavrel-mesh-1000"},  // set but empty still counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent::mesh_registry_dir(test::env_of(c.env), c.uid).string(), c.expected);
  }
}

TEST_F(FsRegistry, NetworkFileSystemsAreRefusedByTheirMountType) {
  // Mount tables hold resolved paths. If the temporary directory lies behind a symlink, its plain
  // path would not match the line written below.
  const fs::path canonical = fs::canonical(root_.path());
  const fs::path mountinfo = root_.path() / "mountinfo";
  struct Case {
    std::string type;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"NFS", true}, {"fuse.sshfs", true}, {"cifs", true}, {"smb3", true},
                                         {"ext4", false}, {"tmpfs", false}}) {
    SCOPED_TRACE(c.type);
    // The root on tmpfs, our directory's mount (with an escaped blank in a sibling) on the case's type.
    registry_write(mountinfo, "22 1 0:21 / / rw - tmpfs tmpfs rw\n"
                              "30 22 0:40 / /other\\040dir rw - nfs4 srv:/x rw\n"
                              "31 22 0:41 / " + canonical.string() + " rw shared:1 - " + c.type + " src rw\n");
    auto s = setup();
    // The file type comes from this table instead of the system's, so no network mount is needed.
    // The upper-case NFS row shows that case is ignored, while the error repeats the type as
    // written.
    s.mountinfo = mountinfo;
    auto made = agent::FsRegistry::create(s);
    EXPECT_EQ(!made, c.refused);
    if (!made) {
      EXPECT_EQ(made.error().display(),
                "messaging: FsRegistry refuses to root on network filesystem (" + c.type + ") at " + dir().string() +
                    " — same-host mesh requires a local filesystem so peers cannot be forged across hosts (ADR-054 "
                    "§Threat Model). Pick a local path (default: $XDG_RUNTIME_DIR/tavrel-mesh-$UID or "
                    "/tmp/tavrel-mesh-$UID).");
    }
  }
  // An unreadable table takes the debug path and proceeds without the guard.
  base::log::ScopedCapture capture("tavrel_agent::local_mesh::registry=debug");
  auto s = setup();
  s.mountinfo = root_.path() / "missing";
  EXPECT_TRUE(agent::FsRegistry::create(s));
  EXPECT_EQ(capture
                .events_with_message(
                    "FsRegistry: statfs probe for NFS reject failed; proceeding without network-fs guard")
                .size(),
            1u);
}

TEST_F(FsRegistry, LongestMountPointByComponentsWithEscapes) {
  // The code \040 is an octal blank. For /mnt/data/x both / and /mnt/data match and the longer one
  // gives xfs; /mnt/da is a prefix of the text but not of the components. The malformed line is
  // passed over.
  const std::string table =
      "1 0 0:1 / / rw - ext4 a rw\n"
      "2 1 0:2 / /mnt/data rw - xfs b rw\n"
      "3 1 0:3 / /mnt/data\\040set rw - nfs c rw\n"
      "4 1 0:4 / /mnt/da rw - btrfs d rw\n"
      "garbage line\n";
  EXPECT_EQ(agent::mount_fs_type(table, "/mnt/data/x"), "xfs");
  EXPECT_EQ(agent::mount_fs_type(table, "/mnt/data set/x"), "nfs");
  EXPECT_EQ(agent::mount_fs_type(table, "/mnt/dab"), "ext4") << "prefixes compare by whole components";
  EXPECT_EQ(agent::mount_fs_type("", "/x"), std::nullopt);
}

TEST_F(FsRegistry, PublishHoldsTheLockAndDropUnlinks) {
  // The lambda ends the registry's life while its path is kept for the check below. ASSERT macros
  // cannot be used here, as they return no value.
  const fs::path path = [&] {
    auto reg = registry();
    EXPECT_TRUE(reg->publish_self(std::vector<std::uint8_t>(32, 7), registry_mailbox(7), "/s/me"));
    const auto own = reg->own_path();
    EXPECT_TRUE(own);
    // Must come before the file is read: when a process closes any descriptor of a file, it gives
    // up its own record locks on that file.
    EXPECT_TRUE(registry_locked_by_someone(*own));
    const auto record = agent::read_presence_record(testing::read_file(*own));
    EXPECT_TRUE(record);
    if (record) {
      EXPECT_EQ(record->uds_path, "/s/me");
      EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(record->ts, clock_.unix_seconds_now());
    }
    EXPECT_EQ(fs::status(*own).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    return *own;
  }();
  EXPECT_FALSE(fs::exists(path)) << "dropping the registry removes its file";
}

TEST_F(FsRegistry, PublishOnAFileAnotherProcessHoldsFails) {
  auto reg = registry();
  const std::vector<std::uint8_t> key(32, 3);
  // The same key and pid lead `publish_self` to this very name, so it meets the file that the
  // child holds.
  const fs::path path = dir() / agent::presence_file_name(key, static_cast<std::uint32_t>(::getpid()));
  registry_write(path, "");
  RegistryChild holder([&] { return registry_lock(path, F_WRLCK); });
  ASSERT_TRUE(holder.succeeded());
  auto published = reg->publish_self(key, registry_mailbox(3), "/s/x");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().display(),
            "messaging: FsRegistry write-lock " + path.string() + " failed: Resource temporarily unavailable");
  EXPECT_FALSE(reg->own_path());
  // A publisher that fails to get the lock must leave the file alone, since it belongs to the
  // holder.
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(FsRegistry, AScanThatDeletesTheFileBeforeItIsLockedMakesThePublisherReopen) {
  int deletions = 0;
  int allowed = 1;
  auto s = setup();
  // Runs on each open and captures by reference, so the later change of `allowed` reaches it. With
  // 1, the first open loses its file and the second is left alone; with 2, both attempts lose
  // theirs.
  s.after_presence_open = [&](const fs::path&) {
    if (deletions >= allowed) return;
    ++deletions;
    // Another daemon scans in the window: the file is not locked yet, so it counts as stale.
    auto scan_setup = setup();
    // The scan needs another process, because a registry passes over files with its own pid. Its
    // setup has no hook, and `peer_count` forces the walk that deletes the file.
    RegistryChild scanner([scan_setup] {
      auto other = agent::FsRegistry::create(scan_setup);
      return other && (*other)->peer_count() == 0;
    });
    EXPECT_TRUE(scanner.succeeded());
  };
  auto made = agent::FsRegistry::create(s);
  ASSERT_TRUE(made);
  const std::vector<std::uint8_t> key(32, 4);
  ASSERT_TRUE((*made)->publish_self(key, registry_mailbox(4), "/s/4"));
  EXPECT_EQ(deletions, 1);
  const auto own = (*made)->own_path();
  ASSERT_TRUE(own);
  EXPECT_TRUE(fs::exists(*own));
  EXPECT_TRUE(registry_locked_by_someone(*own)) << "the lock is on the file that is in the directory";
  // Drops the first registry and its file, because the second one publishes under the same key and
  // pid and so at the same path.
  made->reset();

  // Replaced twice: the publisher gives up rather than hold a lock on an unlinked file.
  deletions = 0;
  allowed = 2;
  auto again = agent::FsRegistry::create(s);
  ASSERT_TRUE(again);
  auto refused = (*again)->publish_self(key, registry_mailbox(4), "/s/4");
  ASSERT_FALSE(refused);
  const std::string path = (dir() / agent::presence_file_name(key, static_cast<std::uint32_t>(::getpid()))).string();
  EXPECT_EQ(refused.error().display(),
            "messaging: FsRegistry write-lock " + path + " failed: presence file replaced during publish");
}

}  // namespace
}  // namespace tavrel
