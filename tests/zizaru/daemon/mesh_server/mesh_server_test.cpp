// The local-mesh server body in this process, against raw Unix-socket peers that write frames byte
// by byte. Deadlines and back-off run on a watched manual clock; every wait is bounded.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "agent/local_mesh/client.hpp"
#include "agent/local_mesh/peer_auth.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "base/unique_fd.hpp"
#include "protocol/envelope.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"
#include "tests/zizaru/daemon/mesh_server/mesh_agent.hpp"
#include "zizaru/daemon/mesh_server_config.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::eventually;

// Both targets stay at debug because the tests read and count debug events, the peer error among
// them.
constexpr std::string_view kServerTarget = "tavrel_zizaru::mesh_server=debug,tavrel_agent::local_mesh=debug";
// The event's "error" field says why the connection ended. Tests that provoke an error wait for
// this event and then read that field.
constexpr std::string_view kPeerError = "LAM mesh server: peer connection error";
constexpr std::string_view kTeardown = "LAM mesh server: teardown complete (handles uninstalled + socket unlinked)";
constexpr std::string_view kParking =
    "LAM mesh server: local_mesh_enabled=false; parking until operator flips on or cancel";
constexpr std::string_view kBindFailed =
    "LAM mesh server: bind/install failed; will retry on next flag transition or after 5s backoff";

// What a raw peer got back: the answer byte, or none when the server closed without one.
struct MeshReply {
  // Tells a refused connect apart from a server that took the connection and closed it silently;
  // `byte` is empty in both cases.
  bool connected = false;
  std::optional<std::uint8_t> byte;
};

// Returns an empty descriptor when the connect fails. The address is zeroed first, so copying at
// most one byte less than the field holds leaves the path terminated.
base::UniqueFd mesh_raw_connect(const fs::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// Reads the answer: one byte, or the end of the stream; waits at most 10 s.
std::optional<std::uint8_t> mesh_raw_answer(int fd) {
  // A close by the server also makes the socket readable, so poll returns 1 for an answer and for
  // an end of stream alike. Only a timeout or a poll error reaches the failure, which is recorded
  // without ending the test.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) {
    ADD_FAILURE() << "no answer and no close within 10 s";
    return std::nullopt;
  }
  std::uint8_t byte = 0;
  // An end of stream (0) and a reset connection (-1) both count as no answer.
  if (::recv(fd, &byte, 1, 0) == 1) return byte;
  return std::nullopt;
}

// Writes everything, closes the sending half, then waits for the answer. The half-close lets the
// server see the end of a frame cut short; with the connection left open it would wait for the
// missing bytes until its read deadline, which runs on the manual clock.
MeshReply mesh_raw_exchange(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  MeshReply reply;
  base::UniqueFd fd = mesh_raw_connect(path);
  if (!fd) return reply;
  reply.connected = true;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
    // return. Without it SIGPIPE would end the whole test process.
    const ssize_t n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early; its answer (or its close) tells
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  reply.byte = mesh_raw_answer(fd.get());
  return reply;
}

// The announced size is independent of the body, so a test can make the two disagree: an announced
// 10 with the body {1, 2, 3} gives 4 + 3 = 7 bytes, and the reader is left waiting for 7 more.
std::vector<std::uint8_t> mesh_framed(std::uint32_t announced, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + body.size());
  for (std::uint8_t b : agent::mesh_frame_prefix(announced)) out.push_back(b);
  for (std::uint8_t b : body) out.push_back(b);
  return out;
}

// Runs the server on the runtime's threads while the test body drives it from its own thread.
// SetUp opens the agent but starts nothing: a test adjusts `setup_` and the enabled flag as it
// needs, calls start(), and waits for serving() or for a log event before it acts.
class MeshServer : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = test::open_mesh_agent(dir_.path(), clock_);
    ASSERT_TRUE(core_);
    setup_ = test::mesh_setup(registry_root(), clock_);
  }
  // Runs after a failed ASSERT too, so the server is asked to end and waited for before the
  // members it works with are destroyed. The future is invalid in a test that never called
  // start().
  void TearDown() override {
    stop_.cancel();
    if (server_.valid()) {
      EXPECT_EQ(server_.wait_for(seconds(10)), std::future_status::ready);
    }
  }

  fs::path registry_root() const { return dir_ / "run"; }
  // The directory is separate for each user: uid 1000 gives run/tavrel-mesh-1000.
  fs::path registry_dir() const { return registry_root() / ("tavrel-mesh-" + std::to_string(::getuid())); }
  // The server runs in this process, so the socket carries the test's own pid: pid 4242 gives
  // mesh/4242.sock.
  fs::path socket_path() const { return dir_ / "mesh" / (std::to_string(::getpid()) + ".sock"); }
  agent::LocalMeshController& controller() { return *core_->local_mesh; }

  // Returns at once; the end of the server shows only through `server_`. A second call replaces
  // that future, so the earlier run has to be finished by then.
  void start() {
    server_ = boost::asio::co_spawn(runtime_.context(), zizaru::serve_local_mesh(core_, stop_, setup_),
                                    boost::asio::use_future);
  }
  // Asks for the installed route as well as the socket file, since either one alone could show a
  // bind that is only half done.
  bool serving() {
    return eventually([&] { return controller().mesh_route() != nullptr && fs::exists(socket_path()); }, seconds(10));
  }
  // Waits until the route, the registry and the socket file are all gone.
  bool torn_down() {
    return eventually([&] { return !controller().mesh_route() && !controller().registry() && !fs::exists(socket_path()); },
                      seconds(10));
  }
  std::size_t presence_files() const {
    std::size_t n = 0;
    std::error_code ec;
    // With the error code passed in, a directory that does not exist yet gives an empty range
    // instead of an exception, so the count is 0.
    for (const auto& entry : fs::directory_iterator(registry_dir(), ec)) n += entry.path().extension() == ".presence";
    return n;
  }
  // Waiting does not consume the future, so TearDown can wait on it again.
  bool finished() { return server_.wait_for(seconds(10)) == std::future_status::ready; }

  // Declared first and so destroyed last: the directory outlives the agent and the server that
  // keep files in it.
  test::TempDir dir_;
  // Time moves only when a test calls advance(), so a five-second deadline costs no real time.
  test::WatchedClock clock_;
  base::Runtime runtime_{2};
  std::shared_ptr<agent::AgentCore> core_;
  zizaru::MeshServerSetup setup_;
  base::CancellationToken stop_;
  std::future<void> server_;
};

TEST_F(MeshServer, SwitchedOffAtBuildTimeOnlyWaitsForShutdown) {
  if (zizaru::kLocalMeshServerBuilt) GTEST_SKIP() << "this build serves the local mesh";
  base::log::ScopedCapture capture(kServerTarget);
  // The flag is on, so only the build switch can be what keeps the mesh from being served.
  controller().set_enabled(true);
  auto run = boost::asio::co_spawn(runtime_.context(), test::as_optional(zizaru::run_mesh_server(core_, stop_)),
                                   boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return !capture.events().empty(); }, seconds(10)));
  // Still running after 50 ms: the task waits for cancellation and does not return once it has
  // logged.
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  stop_.cancel();
  ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(run.get()->has_value());
  // Exactly one event, counted after the shutdown, so stopping adds no event of its own.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "LAM mesh server: phase2-local-mesh feature OFF; running no-op task (W21.16.2c)");
  EXPECT_FALSE(fs::exists(dir_ / "mesh"));
  EXPECT_FALSE(controller().mesh_route());
}

TEST_F(MeshServer, BindsPrivatelyOverAStaleSocketAndPublishes) {
  fs::create_directories(dir_ / "mesh");
  // The directory starts out open to others, so the owner-only check further down shows that the
  // server tightens a directory it finds already there.
  ASSERT_EQ(::chmod((dir_ / "mesh").c_str(), 0755), 0);
  {
    // A socket file left by an earlier process that had our pid.
    base::UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path().c_str(), sizeof(address.sun_path) - 1);
    // Closing a bound Unix socket leaves its file behind, and a new bind to that path fails while
    // the file exists. The server can therefore only come up here if it removes the file first.
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  base::log::ScopedCapture capture(kServerTarget);
  controller().set_enabled(true);
  start();
  ASSERT_TRUE(serving());
  // The mask drops the set-id and sticky bits. The directory must be exactly 0700 and the socket
  // exactly 0600.
  EXPECT_EQ(fs::status(dir_ / "mesh").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(socket_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(presence_files(), 1u);
  EXPECT_TRUE(controller().registry());
  const auto bound = capture.events_with_message(
      "LAM mesh server: bound + installed FsRegistry + MeshTransport (W21.16.2c, W79 Path A)");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_EQ(bound[0].field("socket"), socket_path().string());
  EXPECT_EQ(bound[0].field("registry_dir"), registry_dir().string());
}

TEST_F(MeshServer, FramesOutsideTheBoundsOrCutShortGetNoAnswer) {
  controller().set_enabled(true);
  start();
  ASSERT_TRUE(serving());
  base::log::ScopedCapture capture(kServerTarget);
  struct Case {
    // `error` is compared as a prefix, so the detail the decoder adds after "mesh envelope decode
    // failed: " is not pinned down.
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint8_t> answer;
    std::string error;  // of the debug event; empty: none
  };
  const std::vector<std::uint8_t> garbage = {'z', 'z', 'z', 'z'};
  // The limit is 1 MiB (1048576) inclusive, so 0 and 1048577 are refused on the prefix alone while
  // 1048576 is read. A peer that never delivers a whole valid-sized frame gets a silent close; a
  // whole frame that does not decode gets the byte 0x00.
  const std::vector<Case> cases = {
      {mesh_framed(0, {}), std::nullopt, "mesh peer announced envelope size 0 outside (0, 1048576]"},
      {mesh_framed(1'048'577, {}), std::nullopt, "mesh peer announced envelope size 1048577 outside (0, 1048576]"},
      {{0x00, 0x00, 0x01}, std::nullopt, "early eof"},
      {mesh_framed(10, {1, 2, 3}), std::nullopt, "early eof"},
      {mesh_framed(4, garbage), 0x00, "mesh envelope decode failed: "},
      // The largest frame is read whole, then refused by the decoder.
      {mesh_framed(1'048'576, std::vector<std::uint8_t>(1'048'576, 0xC1)), 0x00, "mesh envelope decode failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Drops the events of the previous case, so the first peer error found below belongs to this
    // one.
    capture.clear();
    const MeshReply reply = mesh_raw_exchange(socket_path(), c.bytes);
    ASSERT_TRUE(reply.connected);
    EXPECT_EQ(reply.byte, c.answer);
    ASSERT_TRUE(eventually([&] { return !capture.events_with_message(kPeerError).empty(); }, seconds(10)));
    // rfind with position 0 can only match at the start, which makes this a "starts with" check.
    EXPECT_EQ(capture.events_with_message(kPeerError)[0].field("error").rfind(c.error, 0), 0u);
  }
}

TEST_F(MeshServer, EnvelopeThePipelineRefusesIsNackedWithTheWarning) {
  controller().set_enabled(true);
  start();
  ASSERT_TRUE(serving());
  base::log::ScopedCapture capture(kServerTarget);
  // Well formed and addressed to this agent, but from a mailbox it has no contact for. It gets
  // through framing and decoding, so the refusal comes from the inbound pipeline.
  protocol::Envelope stranger;
  stranger.recipient_mailbox_id = test::mesh_agent_mailbox(*core_);
  stranger.sender_mailbox_id.fill(0x33);
  stranger.message_id.fill(0x44);
  stranger.ciphertext.assign(32, 0x55);
  const auto encoded = *protocol::encode_envelope(stranger);
  // Bytes after the frame are never read: the answer comes and the connection closes.
  std::vector<std::uint8_t> bytes = mesh_framed(static_cast<std::uint32_t>(encoded.size()), encoded);
  bytes.insert(bytes.end(), {9, 9, 9});
  const MeshReply reply = mesh_raw_exchange(socket_path(), bytes);
  EXPECT_EQ(reply.byte, std::optional<std::uint8_t>(0x00));
  ASSERT_TRUE(eventually(
      [&] { return !capture.events_with_message("LAM mesh server: handle_incoming returned error; NACK'ing peer").empty(); },
      seconds(10)));
}

TEST_F(MeshServer, RateLimitedPeerIsNackedBeforeAnyByteIsRead) {
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  // Both ends of the connection are in this process, so the credentials the kernel reports for the
  // peer are our own pid and effective uid, and the test can work out the server's key beforehand.
  const auto key = agent::peer_credential_key(static_cast<std::uint32_t>(::getpid()), uid);
  // Uses up the allowance for that key before the server starts: all 100 checks must pass, and the
  // server's own check for our connection is the 101st.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(core_->mesh_rate_limiter->check(key, uid));
  controller().set_enabled(true);
  start();
  ASSERT_TRUE(serving());
  base::log::ScopedCapture capture(kServerTarget);
  // mesh_raw_exchange would close the sending half, which the server could take for the end of the
  // input. This connection stays open and silent, so neither data nor an end of stream can prompt
  // the answer.
  base::UniqueFd fd = mesh_raw_connect(socket_path());
  ASSERT_TRUE(fd);
  // Nothing is written: the refusal does not wait for a frame.
  EXPECT_EQ(mesh_raw_answer(fd.get()), std::optional<std::uint8_t>(0x00));
  const auto refused = capture.events_with_message(
      "LAM mesh server: rate limit exhausted (per-credential or per-UID-ceiling — both checked, both "
      "kernel-authenticated via SO_PEERCRED); NACK'ing envelope (ADR-054 §Threat Model inbound flood guard, W180 "
      "rotation-attack ceiling)");
  ASSERT_EQ(refused.size(), 1u);
  // The log carries only the first 8 bytes of the key, as 16 hex digits.
  EXPECT_EQ(refused[0].field("peer_key_prefix"), base::hex_encode(std::span(key).first(8)));
  EXPECT_EQ(refused[0].field("peer_uid"), std::to_string(uid));
}

TEST_F(MeshServer, StalledPeerIsCutAfterFiveSeconds) {
  controller().set_enabled(true);
  start();
  ASSERT_TRUE(serving());
  base::log::ScopedCapture capture(kServerTarget);
  base::UniqueFd fd = mesh_raw_connect(socket_path());
  ASSERT_TRUE(fd);
  // Announces 100 bytes and delivers 2, and the sending half stays open, so the server sees
  // neither a full frame nor an early end.
  const auto partial = mesh_framed(100, {1, 2});
  ASSERT_EQ(::send(fd.get(), partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  // The clock may move only once the server sleeps on it. Advanced earlier, the deadline would be
  // set from the later time and would never fall due.
  ASSERT_TRUE(clock_.sleeping_for(seconds(5)));
  clock_.advance(seconds(5));
  EXPECT_EQ(mesh_raw_answer(fd.get()), std::nullopt) << "closed without an answer";
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message(kPeerError).empty(); }, seconds(10)));
  EXPECT_EQ(capture.events_with_message(kPeerError)[0].field("error"), "mesh peer read timed out");
}

TEST_F(MeshServer, FlagOffTearsDownAndFlagOnBindsAnew) {
  base::log::ScopedCapture capture(kServerTarget);
  controller().set_enabled(true);
  start();
  ASSERT_TRUE(serving());
  // Holds the registry past the teardown, so the test can tell the server's reference from its
  // own.
  std::shared_ptr<agent::PeerRegistry> first_presence = controller().registry();
  ASSERT_TRUE(first_presence);
  const auto first_file = *std::dynamic_pointer_cast<agent::FsRegistry>(first_presence)->own_path();

  controller().set_enabled(false);
  ASSERT_TRUE(torn_down());
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message(kParking).empty(); }, seconds(10)));
  EXPECT_EQ(capture.events_with_message("LAM mesh server: local_mesh_enabled flipped off; tearing down accept loop").size(),
            1u);
  EXPECT_EQ(capture.events_with_message(kTeardown).size(), 1u);
  // The old registry is still ours here; once it goes, so does its presence file.
  EXPECT_TRUE(fs::exists(first_file));
  // Watches the object without owning it: it expires on the reset below only if nobody else still
  // holds a reference.
  const std::weak_ptr<agent::PeerRegistry> old = first_presence;
  first_presence.reset();
  EXPECT_TRUE(old.expired()) << "the server kept no reference of its own";
  EXPECT_FALSE(fs::exists(first_file));

  controller().set_enabled(true);
  ASSERT_TRUE(serving());
  // One file, not two: the second bind published a new one and the first is gone.
  EXPECT_EQ(presence_files(), 1u);
  EXPECT_EQ(capture.events_with_message(
                    "LAM mesh server: bound + installed FsRegistry + MeshTransport (W21.16.2c, W79 Path A)")
                .size(),
            2u);
}

TEST_F(MeshServer, CancellationTearsDownOnlyWhenServing) {
  struct Case {
    std::string name;
    bool enabled;
    bool network_fs;  // makes every bind fail, so the server backs off
    bool teardown;
  };
  // All cases share one fixture, so each sets the flag, the token and the mount table again before
  // it starts the server.
  for (const Case& c : std::vector<Case>{{"parked", false, false, false},
                                         {"backing off", true, true, false},
                                         {"serving", true, false, true}}) {
    SCOPED_TRACE(c.name);
    base::log::ScopedCapture capture(kServerTarget);
    // The token of the previous case is already cancelled and would stop the new server at once.
    stop_ = base::CancellationToken();
    controller().set_enabled(c.enabled);
    if (c.network_fs) {
      fs::create_directories(dir_ / "fixture");
      // The root itself is mounted as nfs4, so wherever the registry directory lies, it is on a
      // network file system.
      std::ofstream(dir_ / "fixture" / "mountinfo")
          << "1 0 0:1 / / rw - nfs4 srv:/ rw\n";
      setup_.registry.mountinfo = dir_ / "fixture" / "mountinfo";
    } else {
      setup_.registry.mountinfo = "/proc/self/mountinfo";
    }
    start();
    // Each case waits for evidence of its state before cancelling; an earlier cancel could catch
    // the server still on its way there.
    if (c.name == "parked") {
      ASSERT_TRUE(eventually([&] { return !capture.events_with_message(kParking).empty(); }, seconds(10)));
    }
    if (c.name == "backing off") {
      ASSERT_TRUE(eventually([&] { return !capture.events_with_message(kBindFailed).empty(); }, seconds(10)));
    }
    if (c.name == "serving") {
      ASSERT_TRUE(serving());
    }
    stop_.cancel();
    ASSERT_TRUE(finished());
    EXPECT_EQ(capture.events_with_message(kTeardown).size(), c.teardown ? 1u : 0u);
    EXPECT_EQ(capture.events_with_message("LAM mesh server: cancellation received; tearing down").size(),
              c.teardown ? 1u : 0u);
    EXPECT_FALSE(controller().mesh_route());
  }
}

TEST_F(MeshServer, RegistryOnANetworkFileSystemIsRetriedEveryFiveSeconds) {
  fs::create_directories(dir_ / "fixture");
  // The root is on ext4 and only the test's directory is on NFS, so the deeper mount has to
  // decide. The path is made canonical because a mount table lists resolved paths.
  std::ofstream(dir_ / "fixture" / "mountinfo") << "1 0 0:1 / / rw - ext4 a rw\n"
                                                << "2 1 0:2 / " << fs::canonical(dir_.path()).string()
                                                << " rw - NFS srv:/x rw\n";
  setup_.registry.mountinfo = dir_ / "fixture" / "mountinfo";
  base::log::ScopedCapture capture(kServerTarget);
  controller().set_enabled(true);
  start();
  const std::string expected = "FsRegistry::new " + registry_dir().string() +
                               " failed: messaging: FsRegistry refuses to root on network filesystem (NFS) at " +
                               registry_dir().string();
  for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // Equality, not "at least": an attempt made before the clock moved would push the count past
    // `attempt` and fail the test.
    ASSERT_TRUE(eventually([&] { return capture.events_with_message(kBindFailed).size() == attempt; }, seconds(10)));
    EXPECT_EQ(capture.events_with_message(kBindFailed).back().field("error").rfind(expected, 0), 0u);
    // As with the stalled peer, the sleep must have begun before the clock moves, or the retry
    // would not fall due.
    ASSERT_TRUE(clock_.sleeping_for(seconds(5)));
    clock_.advance(seconds(5));
  }
  EXPECT_FALSE(controller().mesh_route());
}

TEST_F(MeshServer, AFlipBetweenTheFlagReadAndTheWaitIsNotLost) {
  bool flipped = false;
  // Called by the server between reading the flag and starting to wait. `flipped` limits the hook
  // to a single change.
  setup_.after_flag_read = [&] {
    // The operator turns the mesh on just after the server found it off, before it waits.
    if (!flipped && !controller().is_enabled()) {
      flipped = true;
      controller().set_enabled(true);
    }
  };
  controller().set_enabled(false);
  start();
  // A server that waited only for changes after this point would stay parked, and serving() would
  // give up after 10 s.
  ASSERT_TRUE(serving()) << "the server must not stay parked while the flag is on";
  EXPECT_TRUE(flipped);
}

}  // namespace
}  // namespace tavrel
