// Two agents on one host: A in this process, B in mesh_test_peer, each serving the local mesh from
// its own data directory with presence files in one shared directory, paired beforehand, with no
// relay anywhere. Every wait is bounded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/use_cases/send_message.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/zizaru/daemon/mesh_server/mesh_agent.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// mesh_test_peer as a child whose standard input is a pipe: closing it ends the peer.
class MeshPeerProcess {
 public:
  // The argument array and the output files are prepared before the fork. This process has other
  // threads, so between fork and exec the child may only make async-signal-safe calls, which rules
  // out allocating memory.
  MeshPeerProcess(const fs::path& data_dir, const fs::path& registry_root, const fs::path& out)
      : out_(out), err_(out.string() + ".err") {
    const std::vector<std::string> args = {TAVREL_MESH_TEST_PEER, "--data-dir", data_dir.string(), "--registry-root",
                                           registry_root.string()};
    // The pointers lead into `args`, which has to stay alive and unchanged until the exec.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int input[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program, while the copies dup2
    // makes stay open. If the child kept the write end, closing ours would never give it an end of
    // input.
    if (::pipe2(input, O_CLOEXEC) != 0) std::abort();
    // Files, not pipes: the child never blocks on output nobody reads, and the tests can search
    // everything it has printed again and again.
    const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(out_fd);
    ::close(err_fd);
    stdin_ = input[1];
  }
  // Every test that started the peer also checks that it ended cleanly: the peer exits with 0 only
  // if its mesh server finished after its input closed.
  ~MeshPeerProcess() { EXPECT_EQ(stop(), 0) << "mesh_test_peer stderr:\n" << testing::read_file(err_); }
  MeshPeerProcess(const MeshPeerProcess&) = delete;
  MeshPeerProcess& operator=(const MeshPeerProcess&) = delete;

  std::string out() const { return testing::read_file(out_); }
  // Reads the whole file again on each try, for up to 20 s, so text printed before the call is
  // found too.
  bool printed(const std::string& text) const {
    return testing::eventually([&] { return out().find(text) != std::string::npos; }, std::chrono::seconds(20));
  }
  // Closes its input and reaps it; its exit status, or -1 after a kill when it outlives 20 s.
  int stop() {
    // Already reaped, or never started: later calls give the stored status and leave the pid
    // alone.
    if (pid_ <= 0) return status_;
    ::close(stdin_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    // With WNOHANG, 0 means the child is still running, so the loop can watch its deadline.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status_ = -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // An exit code is passed on as it is, 127 meaning the exec failed. Death by a signal gives 128
    // plus its number, so signal 11 gives 139.
    return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
};

// Both agents are first opened in this process, because pairing needs each one's key. B's core is
// then released, and the child opens the same directory again.
class MeshTwoProcess : public ::testing::Test {
 protected:
  // Pairs A and B with one secret and turns the mesh on for both; `b_forgets_a` then deletes B's
  // contact for A, so that B refuses what A sends.
  void SetUp() override {
    fs::create_directories(a_dir());
    fs::create_directories(b_dir());
    a_ = test::open_mesh_agent(a_dir(), base::system_clock());
    auto b = test::open_mesh_agent(b_dir(), base::system_clock());
    ASSERT_TRUE(a_ && b);
    // Each side must accept the pairing with the same random secret and the other's key.
    std::array<std::uint8_t, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    auto ab = test::run(a_->accept_pairing->accept_pairing(test::mesh_agent_key(*b), secret, std::string("B"),
                                                           std::nullopt, "pairing_code", std::nullopt));
    auto ba = test::run(b->accept_pairing->accept_pairing(test::mesh_agent_key(*a_), secret, std::string("A"),
                                                          std::nullopt, "pairing_code", std::nullopt));
    ASSERT_TRUE(ab && ba);
    // Each database has its own id for the other agent: `b_at_a_` is B as a contact in A's
    // database, `a_at_b_` is A in B's.
    b_at_a_ = *ab;
    a_at_b_ = *ba;
    // The child never sets the flag itself, so for B the mesh can only come on through this stored
    // value.
    ASSERT_TRUE(agent::metadata_upsert(*b->db, "local_mesh_enabled", "true"));
    ASSERT_TRUE(agent::metadata_upsert(*a_->db, "local_mesh_enabled", "true"));
    // Kept open so that a test can still change B's data before start_both().
    b_ = std::move(b);
  }
  void TearDown() override {
    stop_.cancel();
    if (server_.valid()) {
      EXPECT_EQ(server_.wait_for(seconds(10)), std::future_status::ready);
    }
  }

  // B leaves this process for its own; A starts serving here.
  void start_both() {
    // Must come first: it gives up the fixture's hold on B's core before the child opens the same
    // data directory.
    b_.reset();
    peer_.emplace(b_dir(), registry_root(), root_ / "b.out");
    // The peer prints this once its route is installed, so B is already serving when A starts.
    ASSERT_TRUE(peer_->printed(R"({"ready":true})")) << peer_->out();
    a_->local_mesh->set_enabled(true);
    server_ = boost::asio::co_spawn(runtime_.context(),
                                    zizaru::serve_local_mesh(a_, stop_, test::mesh_setup(registry_root(), base::system_clock())),
                                    boost::asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return a_->local_mesh->mesh_route() != nullptr; }, seconds(20)));
  }
  // Returns the id in the hex form the tests look for in B's output. A failed send is recorded as
  // a test failure and gives an empty id.
  std::string send(const std::string& body) {
    auto sent = test::block_on(runtime_, agent::send_message(*a_, b_at_a_, body, protocol::ContentKind::Text));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().display());
    return sent ? base::hex_encode(sent->message_id) : std::string();
  }
  std::string a_text(const std::string& sql) { return test::query_text(*a_, sql); }
  std::int64_t a_count(const std::string& sql) { return test::query_count(*a_, sql); }

  fs::path a_dir() const { return root_ / "a"; }
  fs::path b_dir() const { return root_ / "b"; }
  fs::path registry_root() const { return root_ / "run"; }

  test::TempDir root_;
  base::Runtime runtime_{2};
  std::shared_ptr<agent::AgentCore> a_;
  std::shared_ptr<agent::AgentCore> b_;
  std::string b_at_a_;
  std::string a_at_b_;
  // Declared after `root_` and so destroyed before it: the destructor still finds the peer's error
  // output to show.
  std::optional<MeshPeerProcess> peer_;
  base::CancellationToken stop_;
  std::future<void> server_;
};

TEST_F(MeshTwoProcess, MessageArrivesOverTheMesh) {
  start_both();
  const std::string id = send("hello over the mesh");
  ASSERT_TRUE(peer_->printed(id)) << peer_->out();
  EXPECT_NE(peer_->out().find("hello over the mesh"), std::string::npos);
  // A records the route it used, and the empty outbox shows that nothing is left waiting for a
  // relay.
  EXPECT_EQ(a_text("SELECT delivered_via FROM messages WHERE message_id = '" + id + "'"), "mesh");
  EXPECT_EQ(a_count("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(MeshTwoProcess, RefusedMessageStaysQueuedForTheRelay) {
  // Has to happen before start_both(), which releases `b_`.
  ASSERT_TRUE(test::run(b_->contacts->delete_contact(a_at_b_)));
  start_both();
  base::log::ScopedCapture capture("tavrel_agent::transport=warn");
  const std::string id = send("nobody knows me");
  // Looked up without a wait: the mesh attempt, refusal included, must be over when the send
  // returns.
  const auto warned = capture.events_with_message("mesh transport publish failed; considering relay fallback");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("transport"), "local-mesh-uds");
  EXPECT_NE(warned[0].field("error").find("mesh peer returned NACK (handle_incoming failed)"), std::string::npos);
  // The send itself succeeds although B refused, and the message keeps its one outbox row.
  EXPECT_EQ(a_count("SELECT COUNT(*) FROM outbox WHERE message_id = '" + id + "'"), 1);
  EXPECT_EQ(peer_->out().find(id), std::string::npos);
}

TEST_F(MeshTwoProcess, EpochStepNotOvertaken) {
  start_both();
  std::vector<std::string> ids;
  // Enough messages for an epoch step to fall due on the way. The check below makes sure one did,
  // as the test would prove nothing without it.
  for (int i = 0; i < 25; ++i) ids.push_back(send("message " + std::to_string(i)));
  EXPECT_GE(a_count("SELECT COUNT(*) FROM messages WHERE content_type = 'EpochRatchet'"), 1)
      << "an epoch step fell due on the way";
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    // Every message must arrive, those sealed after the step included. The line feeds around the
    // text checked below keep "message 1" from matching "message 10".
    ASSERT_TRUE(peer_->printed(ids[static_cast<std::size_t>(i)])) << peer_->out();
    // The preview frames the opened text between marker lines (JSON-escaped line feeds here).
    EXPECT_NE(peer_->out().find("\\nmessage " + std::to_string(i) + "\\n"), std::string::npos) << "stored readable";
  }
  EXPECT_EQ(a_count("SELECT COUNT(*) FROM outbox"), 0) << "the control message went first, over the mesh";
}

}  // namespace
}  // namespace tavrel
