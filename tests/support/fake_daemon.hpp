#pragma once
// FakeDaemon: a stand-in for the daemon's local HTTP listener, for tests of the code and the
// programs that talk to it. It listens on a Unix socket or on 127.0.0.1, reads each request's head
// and the body its Content-Length announces, records them, and answers from the script of the
// request's route ("GET /api/v1/events"): canned bytes, or a stream written piece by piece with
// identity or chunked framing, keep-alives, pauses that the test releases, silence and the close.
//
//   test::FakeDaemon daemon(dir / "ipc.sock");
//   daemon.route("GET /api/v1/events",
//                test::FakeDaemon::Reply::event_stream(test::FakeDaemon::Framing::kChunked)
//                    .event_cut("push", R"({"type":"new_message","priority":"normal","timestamp":1})", 10)
//                    .wait()
//                    .keep_alive()
//                    .silence());
//   ... the client connects ...
//   ASSERT_TRUE(daemon.wait_for_requests(1));
//   daemon.release();  // the keep-alive goes out
//
// Runs on a thread of its own; every public member may be called from any thread. Waits are
// bounded in real time and answer false when the bound passes, so a request that never comes
// fails the case instead of hanging it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrel::test {

struct FakeDaemonScript;

class FakeDaemon {
 public:
  enum class Framing : std::uint8_t { kIdentity, kChunked };

  // A scripted answer: its pieces are written in order, then the connection is closed (with the
  // last chunk first when the body is chunked).
  class Reply {
   public:
    // `bytes` written as they are, then the close: the answer to a one-shot request.
    static Reply canned(std::string bytes);
    // "HTTP/1.1 200 OK" with the event-stream headers; kChunked adds "transfer-encoding: chunked"
    // and sends every body piece that follows as one chunk.
    static Reply event_stream(Framing framing = Framing::kIdentity);
    // A head of the test's own (a 401, a bare status line, a head that never ends...) written as
    // given, then a body framed as `framing`.
    static Reply with_head(std::string head, Framing framing = Framing::kIdentity);

    // Body bytes in one write: one chunk when chunked.
    Reply& body(std::string bytes);
    // "event: {name}\ndata: {data}\n\n" as one piece.
    Reply& event(std::string_view name, std::string_view data);
    // The same event in two pieces, cut `cut` bytes into its data: with chunked framing the chunk
    // boundary falls inside the data line.
    Reply& event_cut(std::string_view name, std::string_view data, std::size_t cut);
    // The daemon's keep-alive comment ":\n\n" as one piece.
    Reply& keep_alive();
    // Bytes written as given, never framed (broken chunk framing, a cut-off stream).
    Reply& raw(std::string wire_bytes);
    // Holds the script until the test calls release().
    Reply& wait();
    // Ends the script without closing: the connection stays open and quiet until the peer closes
    // it or the daemon stops.
    Reply& silence();

   private:
    friend class FakeDaemon;
    friend struct FakeDaemonScript;
    struct Piece {
      enum class Kind : std::uint8_t { kBytes, kWait, kSilence } kind;
      std::string bytes;
      bool framed = false;  // body bytes: one chunk each when the reply is chunked
    };
    Reply(std::string head, Framing framing);
    Reply& piece(Piece::Kind kind, std::string bytes, bool framed);

    Framing framing_ = Framing::kIdentity;
    std::vector<Piece> pieces_;
  };

  struct Request {
    std::string head;  // request line and headers, up to and including the blank line
    std::string body;  // as long as its Content-Length says
    // "METHOD /path" from the request line.
    std::string route() const;
    std::string text() const { return head + body; }
  };

  // On a Unix socket at `path`; a stale socket file there is replaced. The file is removed when
  // the daemon goes away.
  explicit FakeDaemon(std::filesystem::path unix_socket);
  // On the loopback address of one IP version at a free port.
  enum class Loopback : std::uint8_t { kV4, kV6 };
  explicit FakeDaemon(Loopback loopback);
  // On 127.0.0.1 at a free port.
  FakeDaemon() : FakeDaemon(Loopback::kV4) {}
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::uint16_t port() const { return port_; }  // TCP only
  std::string address() const;                  // "127.0.0.1:{port}" or "[::1]:{port}", TCP only
  const std::filesystem::path& socket_path() const { return socket_path_; }  // Unix only

  // Answers for `route` ("GET /api/v1/events"): the k-th connection on it gets the k-th reply, and
  // every later one the last.
  void route(const std::string& route, Reply reply);
  // The answer to requests of a route without script (by default a 404 with an empty body).
  void otherwise(Reply reply);

  // Lets `count` wait() steps go on, in the order they are reached.
  void release(std::size_t count = 1);

  std::vector<Request> requests() const;
  std::size_t connections() const;         // accepted so far
  std::size_t closed_connections() const;  // ended by the script, the peer or an error
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  bool wait_for_closed(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  // Internal: the state shared with the daemon's thread, and its loop.
  struct Shared;
  struct Loop;

 private:
  std::filesystem::path socket_path_;
  std::uint16_t port_ = 0;
  Loopback loopback_ = Loopback::kV4;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace tavrel::test
