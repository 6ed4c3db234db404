// MeshTransport against a raw Unix-socket peer written for these cases: it speaks the wire
// exchange byte by byte, so the client's frame and its reading of the answer are checked on the
// wire. Deadlines run on a watched manual clock.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "agent/local_mesh/client.hpp"
#include "agent/local_mesh/mesh_transport.hpp"
#include "base/runtime/runtime.hpp"
#include "base/unique_fd.hpp"
#include "protocol/envelope.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"

namespace tavrel {
namespace {

namespace po = agent::publish_outcome;

// Knows a fixed set of sockets.
class FixedMeshRegistry final : public agent::PeerRegistry {
 public:
  explicit FixedMeshRegistry(std::map<protocol::MailboxId, std::string> peers) : peers_(std::move(peers)) {}
  bool contains(const protocol::MailboxId& id) const override { return peers_.contains(id); }
  std::optional<std::string> lookup(const protocol::MailboxId& id) const override {
    const auto found = peers_.find(id);
    if (found == peers_.end()) return std::nullopt;
    return found->second;
  }
  std::size_t peer_count() const override { return peers_.size(); }
  // Accepts any registration and stores nothing, so the set of peers stays as constructed.
  agent::Result<void> publish_self(std::span<const std::uint8_t>, const protocol::MailboxId&,
                                   const std::string&) override {
    return {};
  }

 private:
  std::map<protocol::MailboxId, std::string> peers_;
};

// Collects exactly `n` bytes, however the stream splits them. The 10 s limit applies to each wait,
// not to the whole read; a timeout, an error or an early end of stream gives false.
bool wire_read_all(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return false;
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Listens on `path`; on the first connection reads one frame, then answers `answer`, closes, or
// stays silent until the case ends.
class RawMeshPeer {
 public:
  enum class Act { kAnswer, kCloseAfterFrame, kSilent };

  // Binds and listens right here, so a client can connect before start() is called, or without it:
  // the kernel queues the connection.
  RawMeshPeer(const std::string& path, Act act, std::uint8_t answer = 0x01)
      : listener_(::socket(AF_UNIX, SOCK_STREAM, 0)), act_(act), answer_(answer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the path stays null-terminated. A path
    // too long for sun_path would be cut short.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // bind fails if the path already exists, so a test that reuses the path must remove the old
    // socket file first. A failure here ends the whole process.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 || ::pipe(release_) != 0) {
      std::abort();
    }
  }
  // Closing the write end makes the read end report a hangup, which wakes a silent peer from its
  // poll. Only then can the join finish quickly, and the read end must stay open until the thread
  // is done with it.
  ~RawMeshPeer() {
    ::close(release_[1]);
    if (thread_.joinable()) thread_.join();
    ::close(release_[0]);
  }
  // The serving thread holds `this`, so the object must stay where it was built.
  RawMeshPeer(const RawMeshPeer&) = delete;
  RawMeshPeer& operator=(const RawMeshPeer&) = delete;

  void start() {
    thread_ = std::thread([this] { serve(); });
  }
  // Whether a connection waits to be accepted (for a peer that was never started).
  bool connection_pending() const {
    // A zero timeout makes this a snapshot; it is meaningful once the client's publish has
    // returned.
    pollfd p{listener_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

  // Both are filled by the serving thread before it sets `framed`; a test that sees `framed` as
  // true sees them complete.
  std::array<std::uint8_t, 4> prefix{};
  std::vector<std::uint8_t> body;
  std::atomic<bool> framed{false};

 private:
  // Serves a single connection and then returns. Each wait is bounded, so the thread ends even if
  // no client connects.
  void serve() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) return;
    // Owned by this scope, so returning closes the connection. That is all kCloseAfterFrame needs:
    // it matches neither branch below.
    const base::UniqueFd stream(::accept(listener_.get(), nullptr, nullptr));
    if (!wire_read_all(stream.get(), prefix.data(), 4)) return;
    // The length comes from the client's own prefix. A prefix that promises too much makes the
    // next read fail and leaves `framed` false.
    body.resize(agent::mesh_frame_length(prefix));
    if (!wire_read_all(stream.get(), body.data(), body.size())) return;
    // Set before the answer or the close, so it is already true when the client learns its
    // outcome.
    framed = true;
    if (act_ == Act::kAnswer) (void)::write(stream.get(), &answer_, 1);
    if (act_ == Act::kSilent) {
      pollfd r{release_[0], POLLIN, 0};
      (void)::poll(&r, 1, 10'000);
    }
  }

  base::UniqueFd listener_;
  Act act_;
  std::uint8_t answer_;
  int release_[2] = {-1, -1};
  std::thread thread_;
};

protocol::Envelope mesh_envelope(std::size_t ciphertext_bytes) {
  protocol::Envelope envelope;
  envelope.recipient_mailbox_id.fill(0x42);
  envelope.message_id.fill(0x07);
  envelope.ciphertext.assign(ciphertext_bytes, 0x5A);
  return envelope;
}

// An envelope whose encoding is exactly `size` bytes (the ciphertext's length header grows in steps,
// so the ciphertext is adjusted until the total fits).
protocol::Envelope mesh_envelope_encoded_as(std::size_t size) {
  protocol::Envelope envelope = mesh_envelope(size);
  for (int i = 0; i < 4; ++i) {
    const std::size_t encoded = protocol::encode_envelope(envelope)->size();
    if (encoded == size) break;
    // Shifts the ciphertext by the whole error. If 300 bytes encoded to 360, the new length would
    // be 300 + 300 - 360 = 240. Adding before subtracting keeps the unsigned result right when the
    // encoding is too long.
    envelope.ciphertext.resize(envelope.ciphertext.size() + size - encoded);
  }
  // The loop gives up after four rounds, so this check reports a size it could not reach.
  EXPECT_EQ(protocol::encode_envelope(envelope)->size(), size);
  return envelope;
}

// Flattens an outcome to one string, so a mismatch prints the error itself. Delivered is the
// alternative left after the two checks; std::get would throw for any other.
std::string outcome_text(const agent::PublishOutcome& outcome) {
  if (std::holds_alternative<po::NoWay>(outcome)) return "no way";
  if (const auto* failed = std::get_if<po::Failed>(&outcome)) return failed->error;
  return std::get<po::Delivered>(outcome).via == agent::DeliveryVia::Mesh ? "delivered via mesh" : "delivered elsewhere";
}

class MeshTransport : public ::testing::Test {
 protected:
  std::string socket_path() const { return (dir_ / "peer.sock").string(); }
  agent::MeshTransport transport() {
    // The one known peer has the recipient id that mesh_envelope fills in, so envelopes from that
    // helper resolve to socket_path() unless a test changes the id.
    auto registry = std::make_shared<FixedMeshRegistry>(
        std::map<protocol::MailboxId, std::string>{{mesh_envelope(0).recipient_mailbox_id, socket_path()}});
    return agent::MeshTransport(registry, clock_);
  }
  std::string publish(const protocol::Envelope& envelope) {
    // The transport is a named local, so it outlives the coroutine that block_on drives to its
    // end.
    agent::MeshTransport route = transport();
    return outcome_text(test::block_on(runtime_, route.publish(envelope)));
  }
  // Failures share this wrapping, even the oversize one that is refused before any connection is
  // made.
  std::string dial_failed(const std::string& why) const { return "mesh dial " + socket_path() + " failed: " + why; }

  test::TempDir dir_;
  test::WatchedClock clock_;
  base::Runtime runtime_{2};
};

TEST_F(MeshTransport, AnswerByteDecidesTheOutcome) {
  struct Case {
    RawMeshPeer::Act act;
    // Written only for kAnswer; the 0 in the kCloseAfterFrame row never reaches the wire.
    std::uint8_t answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {RawMeshPeer::Act::kAnswer, 0x01, "delivered via mesh"},
      {RawMeshPeer::Act::kAnswer, 0x00, dial_failed("mesh peer returned NACK (handle_incoming failed)")},
      {RawMeshPeer::Act::kAnswer, 0x02, dial_failed("mesh peer returned unknown ack byte 0x02")},
      {RawMeshPeer::Act::kAnswer, 0xAB, dial_failed("mesh peer returned unknown ack byte 0xab")},
      {RawMeshPeer::Act::kCloseAfterFrame, 0, dial_failed("early eof")},
  };
  const protocol::Envelope envelope = mesh_envelope(64);
  const auto encoded = *protocol::encode_envelope(envelope);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The previous peer closed its socket but left the file behind, and the next bind would fail
    // on it.
    std::filesystem::remove(socket_path());
    RawMeshPeer peer(socket_path(), c.act, c.answer);
    peer.start();
    EXPECT_EQ(publish(envelope), c.expected);
    EXPECT_TRUE(peer.framed);
    EXPECT_EQ(peer.body, encoded) << "the body is the envelope's encoding, unchanged";
  }
}

// The frame on the wire.
class MeshFrame : public MeshTransport {};

TEST_F(MeshFrame, PrefixIsTheBigEndianLengthUpToExactlyOneMebibyte) {
  struct Case {
    std::size_t size;
    std::array<std::uint8_t, 4> prefix;
  };
  // 300 is 1 * 256 + 44, hence 01 2C in the last two bytes. 1048576 is 2^20, the largest size
  // accepted, and sets only the second byte to 10.
  for (const Case& c : std::vector<Case>{{300, {0x00, 0x00, 0x01, 0x2C}}, {1'048'576, {0x00, 0x10, 0x00, 0x00}}}) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove(socket_path());
    RawMeshPeer peer(socket_path(), RawMeshPeer::Act::kAnswer);
    peer.start();
    const protocol::Envelope envelope = mesh_envelope_encoded_as(c.size);
    EXPECT_EQ(publish(envelope), "delivered via mesh");
    EXPECT_EQ(peer.prefix, c.prefix);
    EXPECT_EQ(peer.body.size(), c.size);
  }
  // The same bytes straight from the encoding function, without a socket in between.
  EXPECT_EQ(agent::mesh_frame_prefix(300), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x01, 0x2C}));
}

TEST_F(MeshTransport, OversizeAndUnknownRecipientNeverConnect) {
  RawMeshPeer peer(socket_path(), RawMeshPeer::Act::kAnswer);  // listening, never accepting
  // One byte over the limit. A listener is there to be reached, so an empty queue shows that the
  // size was checked before connecting.
  EXPECT_EQ(publish(mesh_envelope_encoded_as(1'048'577)),
            dial_failed("mesh envelope 1048577 bytes exceeds MAX_MESH_ENVELOPE_BYTES (1048576)"));
  EXPECT_FALSE(peer.connection_pending());
  protocol::Envelope stranger = mesh_envelope(10);
  // The registry holds only the id filled with 0x42, so this recipient has no socket. That is "no
  // way", not a failed dial.
  stranger.recipient_mailbox_id.fill(0x01);
  EXPECT_EQ(publish(stranger), "no way");
  EXPECT_FALSE(peer.connection_pending());
}

TEST_F(MeshTransport, MissingSocketFailsAtConnect) {
  // No peer was created and the directory is new for this test, so the path does not exist and
  // connect reports the system's text for that.
  EXPECT_EQ(publish(mesh_envelope(10)), dial_failed("No such file or directory"));
}

TEST_F(MeshTransport, SilentPeerTimesOutAfterOneSecond) {
  RawMeshPeer peer(socket_path(), RawMeshPeer::Act::kSilent);
  peer.start();
  agent::MeshTransport route = transport();
  const protocol::Envelope envelope = mesh_envelope(10);
  auto running = boost::asio::co_spawn(runtime_.context(), test::as_optional(route.publish(envelope)),
                                       boost::asio::use_future);
  // The deadline has to be running before the clock moves; otherwise it would be counted from the
  // later time and the advance would not reach it.
  ASSERT_TRUE(clock_.sleeping_for(std::chrono::milliseconds(1000)));
  // Once the peer has the whole frame, connecting and sending are over, so the timeout below falls
  // in the wait for the answer byte.
  ASSERT_TRUE(testing::eventually([&] { return peer.framed.load(); }, std::chrono::seconds(10)));
  // These 50 ms are real time. The manual clock stands still, so the deadline cannot pass here.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "waits for the answer";
  clock_.advance(std::chrono::milliseconds(1000));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(outcome_text(*running.get()), dial_failed("mesh publish timed out after 1000ms"));
}

}  // namespace
}  // namespace tavrel
