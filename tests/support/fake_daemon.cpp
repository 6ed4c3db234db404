/*
 * Plays a scripted HTTP server on a Unix socket or a loopback port, on a thread of its own. Each
 * accepted connection gets a coroutine that reads one request, picks a Reply by its route and
 * plays that reply's pieces in order: bytes, waits or silence. The test's thread and the loop's
 * thread meet in Shared, under its mutex, where requests, connection counts and release credits
 * are kept. Routes are best added before the client's request arrives, as the reply is chosen
 * then.
 */
#include "tests/support/fake_daemon.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavrel::test {

namespace {

namespace asio = boost::asio;
using Stream = asio::generic::stream_protocol;
// Makes an operation return its error as the first element of a tuple instead of throwing, since a
// client that goes away is an ordinary event here.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A request head longer than this is no request of ours: the connection is dropped.
constexpr std::size_t kMaxRequestHead = 1 << 20;

// Changes only the letters A to Z, whatever the locale, and leaves other bytes alone.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The Content-Length of a request head; 0 when it has none.
std::size_t content_length(std::string_view head) {
  const std::string lower = lower_ascii(head);
  // The line break in the pattern ties the match to the start of a header line, so a header like
  // "x-content-length:" is not taken for it.
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the pattern: 2 for the line break and 15 for the name with its colon.
  std::size_t i = at + 17;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  std::size_t length = 0;
  // from_chars leaves `length` at 0 when there are no digits or the number is too large.
  std::from_chars(lower.data() + i, lower.data() + lower.size(), length);
  return length;
}

// Frames bytes as one HTTP chunk with the size in hexadecimal: 26 bytes are preceded by "1a".
// Empty input would give the chunk that ends a body, so play() skips such pieces.
std::string chunk(std::string_view bytes) {
  char size[32];
  const auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
  std::string out(size, end);
  out.append("\r\n").append(bytes).append("\r\n");
  return out;
}

}  // namespace

// State used by both threads. It is held by shared_ptr, as each connection's coroutine refers to
// it until its very end.
struct FakeDaemon::Shared {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::vector<Reply>> routes;  // guarded by mutex, like every member below
  std::map<std::string, std::size_t> served;
  Reply otherwise = Reply::canned("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n");
  std::vector<Request> requests;
  std::size_t connections = 0;
  std::size_t closed = 0;
  std::size_t credits = 0;  // releases not yet taken by a wait step

  // Records `request` and picks its reply.
  Reply answer(Request request) {
    std::lock_guard lock(mutex);
    const std::string route = request.route();
    requests.push_back(std::move(request));
    changed.notify_all();
    const auto found = routes.find(route);
    if (found == routes.end() || found->second.empty()) return otherwise;
    // Replies are used in order and the last one repeats: with two replies, four requests get the
    // first, then the second three times. A reply added after the first has been served several
    // times is used from the next request on.
    const std::size_t k = served[route]++;
    return found->second[std::min(k, found->second.size() - 1)];
  }
};

// What the loop's thread works with. The acceptor and the timer are declared after the io_context
// they use, so they are destroyed before it.
struct FakeDaemon::Loop {
  asio::io_context io;
  asio::basic_socket_acceptor<Stream> acceptor{io};
  // Never expires: wait steps sleep on it and release() cancels it to wake them.
  asio::steady_timer gate{io, asio::steady_timer::time_point::max()};
};

namespace {

// Counts the connection as closed when its coroutine ends, by any path.
class ClosedOnExit {
 public:
  explicit ClosedOnExit(std::shared_ptr<FakeDaemon::Shared> shared) : shared_(std::move(shared)) {}
  ~ClosedOnExit() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->closed;
    shared_->changed.notify_all();
  }
  ClosedOnExit(const ClosedOnExit&) = delete;
  ClosedOnExit& operator=(const ClosedOnExit&) = delete;

 private:
  std::shared_ptr<FakeDaemon::Shared> shared_;
};

asio::awaitable<std::optional<FakeDaemon::Request>> read_request(Stream::socket& socket) {
  std::string received;
  std::array<char, 4096> buffer{};
  std::size_t head_end = std::string::npos;
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so a head can pass the limit by at most one buffer before the
    // connection is dropped.
    if (received.size() > kMaxRequestHead) co_return std::nullopt;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) co_return std::nullopt;
    received.append(buffer.data(), n);
  }
  FakeDaemon::Request request;
  request.head = received.substr(0, head_end + 4);
  // The read that completed the head may have brought the start of the body along.
  request.body = received.substr(head_end + 4);
  const std::size_t length = content_length(request.head);
  while (request.body.size() < length) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) co_return std::nullopt;
    request.body.append(buffer.data(), n);
  }
  // Bytes past the declared length are cut off; a connection serves one request, so nothing after
  // it is looked at.
  request.body.resize(std::min(request.body.size(), length));
  co_return request;
}

asio::awaitable<void> take_credit(FakeDaemon::Shared& shared, asio::steady_timer& gate) {
  // Loops because a cancel wakes every sleeper, while only as many may go on as there are credits.
  // A release made earlier is found at once. The cancel runs on this same thread, so it cannot
  // fall between the check and the sleep.
  for (;;) {
    {
      // The lock ends with this block, before the coroutine suspends; held across the wait, it
      // would block release() on the test's thread.
      std::lock_guard lock(shared.mutex);
      if (shared.credits > 0) {
        --shared.credits;
        co_return;
      }
    }
    co_await gate.async_wait(use_tuple);
  }
}

}  // namespace

FakeDaemon::Reply::Reply(std::string head, Framing framing) : framing_(framing) {
  // The head is marked as not framed, so it goes out as it is even when the body is chunked.
  if (!head.empty()) pieces_.push_back({Piece::Kind::kBytes, std::move(head), false});
}

FakeDaemon::Reply FakeDaemon::Reply::canned(std::string bytes) { return Reply(std::move(bytes), Framing::kIdentity); }

FakeDaemon::Reply FakeDaemon::Reply::event_stream(Framing framing) {
  // There is no content-length, so the client finds the end of the body by the last chunk or,
  // without chunking, by the close of the connection.
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n";
  if (framing == Framing::kChunked) head += "transfer-encoding: chunked\r\n";
  head += "\r\n";
  return Reply(std::move(head), framing);
}

FakeDaemon::Reply FakeDaemon::Reply::with_head(std::string head, Framing framing) {
  return Reply(std::move(head), framing);
}

FakeDaemon::Reply& FakeDaemon::Reply::piece(Piece::Kind kind, std::string bytes, bool framed) {
  pieces_.push_back({kind, std::move(bytes), framed});
  return *this;
}

FakeDaemon::Reply& FakeDaemon::Reply::body(std::string bytes) {
  // With chunked framing each call becomes one chunk of its own.
  return piece(Piece::Kind::kBytes, std::move(bytes), true);
}

FakeDaemon::Reply& FakeDaemon::Reply::event(std::string_view name, std::string_view data) {
  // The empty line ends the event. The data goes on a single data line, so it should hold no line
  // breaks.
  return body("event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n");
}

FakeDaemon::Reply& FakeDaemon::Reply::event_cut(std::string_view name, std::string_view data, std::size_t cut) {
  const std::string whole = "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
  // `cut` counts from the start of the data, 7 being the length of "\ndata: ", and a cut past the
  // end is held to the end. For name "x", data "hello" and cut 2 the position is 8 + 7 + 2 = 17,
  // so the first piece ends in "he" and the second is "llo" with the empty line.
  const std::size_t at = whole.find("\ndata: ") + 7 + std::min(cut, data.size());
  body(whole.substr(0, at));
  return body(whole.substr(at));
}

// A line that starts with a colon is a comment in an event stream, so the client gets bytes but no
// event.
FakeDaemon::Reply& FakeDaemon::Reply::keep_alive() { return body(":\n\n"); }

FakeDaemon::Reply& FakeDaemon::Reply::raw(std::string wire_bytes) {
  // Skips the chunk framing, so a test can put broken or hand-made framing on the wire.
  return piece(Piece::Kind::kBytes, std::move(wire_bytes), false);
}

// Holds the reply until release() has provided a credit, and uses up one.
FakeDaemon::Reply& FakeDaemon::Reply::wait() { return piece(Piece::Kind::kWait, {}, false); }

// Keeps the connection open without sending until the client closes it, so pieces added after this
// one are not played.
FakeDaemon::Reply& FakeDaemon::Reply::silence() { return piece(Piece::Kind::kSilence, {}, false); }

std::string FakeDaemon::Request::route() const {
  const auto first = head.find(' ');
  if (first == std::string::npos) return {};
  const auto second = head.find(' ', first + 1);
  // Gives the method and target, such as "GET /events" for "GET /events HTTP/1.1". Without a
  // second space the rest of the first line is taken.
  return head.substr(0, second == std::string::npos ? head.find("\r\n") : second);
}

// The script of one connection. Declared here so that it may use the private pieces of a Reply.
struct FakeDaemonScript {
  static asio::awaitable<void> play(FakeDaemon::Shared& shared, FakeDaemon::Loop& loop, Stream::socket& socket,
                                    const FakeDaemon::Reply& reply) {
    const bool chunked = reply.framing_ == FakeDaemon::Framing::kChunked;
    for (const auto& piece : reply.pieces_) {
      using Kind = FakeDaemon::Reply::Piece::Kind;
      if (piece.kind == Kind::kWait) {
        co_await take_credit(shared, loop.gate);
        continue;
      }
      if (piece.kind == Kind::kSilence) {
        std::array<char, 256> sink{};
        for (;;) {
          // Reading and discarding is how the script learns that the client has gone.
          auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
          if (ec) co_return;
        }
      }
      // An empty chunk would read as the last one.
      if (piece.framed && chunked && piece.bytes.empty()) continue;
      // The write buffer only refers to these bytes, so they are kept in a local variable until
      // the write is done.
      const std::string bytes = piece.framed && chunked ? chunk(piece.bytes) : piece.bytes;
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
      if (ec) co_return;
    }
    // The last chunk is sent only after all pieces were played, so a client can tell a finished
    // body from one that broke off.
    if (chunked) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
      if (ec) co_return;
    }
    // The client may have closed first, so errors from closing are of no interest.
    boost::system::error_code ignored;
    socket.shutdown(Stream::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<FakeDaemon::Shared> shared, FakeDaemon::Loop& loop,
                            Stream::socket socket) {
  // Declared first, so the connection is counted as closed also when the request could not be read
  // or the loop is destroyed around a suspended reply.
  const ClosedOnExit closed(shared);
  auto request = co_await read_request(socket);
  if (!request) co_return;
  // A copy, so routes may change while this reply is still being played.
  const FakeDaemon::Reply reply = shared->answer(std::move(*request));
  co_await FakeDaemonScript::play(*shared, loop, socket, reply);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeDaemon::Shared> shared, FakeDaemon::Loop& loop) {
  for (;;) {
    auto [ec, socket] = co_await loop.acceptor.async_accept(use_tuple);
    if (ec) co_return;
    {
      std::lock_guard lock(shared->mutex);
      ++shared->connections;
      shared->changed.notify_all();
    }
    // Each connection runs on its own, so one held in a wait or a silence does not keep the next
    // from being accepted.
    asio::co_spawn(loop.io, serve(shared, loop, std::move(socket)), asio::detached);
  }
}

}  // namespace

FakeDaemon::FakeDaemon(std::filesystem::path unix_socket)
    : socket_path_(std::move(unix_socket)), shared_(std::make_shared<Shared>()), loop_(std::make_unique<Loop>()) {
  struct stat st {};
  // Removes a socket left by an earlier run, as bind fails on an existing path. Any other kind of
  // file is kept, and bind then throws.
  if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path_.c_str());
  const Stream::endpoint endpoint(asio::local::stream_protocol::endpoint(socket_path_.string()));
  loop_->acceptor.open(endpoint.protocol());
  loop_->acceptor.bind(endpoint);
  loop_->acceptor.listen();
  // Spawned before the thread starts, because run() returns at once when it finds no work. The
  // socket already listens, so a client may connect as soon as the constructor returns.
  asio::co_spawn(loop_->io, accept_loop(shared_, *loop_), asio::detached);
  thread_ = std::thread([loop = loop_.get()] { loop->io.run(); });
}

FakeDaemon::FakeDaemon(Loopback loopback)
    : loopback_(loopback), shared_(std::make_shared<Shared>()), loop_(std::make_unique<Loop>()) {
  const asio::ip::address address = loopback == Loopback::kV6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                                              : asio::ip::address(asio::ip::address_v4::loopback());
  // Port 0 lets the system pick a free port, which is read back once the socket is bound.
  const Stream::endpoint endpoint(asio::ip::tcp::endpoint(address, 0));
  loop_->acceptor.open(endpoint.protocol());
  loop_->acceptor.set_option(asio::socket_base::reuse_address(true));
  loop_->acceptor.bind(endpoint);
  loop_->acceptor.listen();
  const Stream::endpoint bound = loop_->acceptor.local_endpoint();
  // sin_port and sin6_port stand at the same place.
  port_ = ntohs(reinterpret_cast<const sockaddr_in*>(bound.data())->sin_port);
  asio::co_spawn(loop_->io, accept_loop(shared_, *loop_), asio::detached);
  thread_ = std::thread([loop = loop_.get()] { loop->io.run(); });
}

FakeDaemon::~FakeDaemon() {
  // The order matters: the loop is stopped, its thread joined, and only then is the loop
  // destroyed, so no coroutine is running when its frame goes.
  loop_->io.stop();
  thread_.join();
  // The connections' coroutines, still suspended, go with the loop.
  loop_.reset();
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
}

std::string FakeDaemon::address() const {
  // An IPv6 address needs brackets to keep its colons apart from the one before the port.
  return (loopback_ == Loopback::kV6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void FakeDaemon::route(const std::string& route, Reply reply) {
  std::lock_guard lock(shared_->mutex);
  // Adds to the replies of this route and does not replace them. The key has to equal what
  // Request::route() gives, method and target with one space between.
  shared_->routes[route].push_back(std::move(reply));
}

void FakeDaemon::otherwise(Reply reply) {
  std::lock_guard lock(shared_->mutex);
  shared_->otherwise = std::move(reply);
}

void FakeDaemon::release(std::size_t count) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->credits += count;
  }
  // The credit is stored first, so a woken coroutine finds it. The cancel is posted because the
  // timer belongs to the loop's thread and must not be touched from two threads at once.
  asio::post(loop_->io, [loop = loop_.get()] { loop->gate.cancel(); });
}

std::vector<FakeDaemon::Request> FakeDaemon::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

std::size_t FakeDaemon::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

std::size_t FakeDaemon::closed_connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

bool FakeDaemon::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(shared_->mutex);
  // Counts requests since the start and not since this call, so it returns at once when enough
  // have already come, and false when `bound` passes first.
  return shared_->changed.wait_for(lock, bound, [&] { return shared_->requests.size() >= count; });
}

bool FakeDaemon::wait_for_closed(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(shared_->mutex);
  // Counts connections whose coroutine has ended, whichever side closed first.
  return shared_->changed.wait_for(lock, bound, [&] { return shared_->closed >= count; });
}

}  // namespace tavrel::test
