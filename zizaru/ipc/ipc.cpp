#include "zizaru/ipc/ipc.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <list>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/log/log.hpp"
#include "base/runtime/after_answer.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "base/runtime/would_block.hpp"
#include "base/secret.hpp"
#include "zizaru/ipc/auth.hpp"
#include "zizaru/ipc/body_reader.hpp"
#include "base/os_error.hpp"
#include "ipc-client/lib/endpoint.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tavrel_zizaru::ipc";
constexpr std::size_t kReadChunk = 4096;


// The open connections of one listener and its stop. A stop ends every idle connection at once
// (its pending read is cancelled on the connection's own strand) and lets a busy one answer its
// current request first. Stops are posted rather than raced against each read with `||`: losing a
// race cancels the token's wait, which throws, and that cost every request of the listener.
struct Connections {
  std::mutex mutex;
  bool stopping = false;                    // guarded by mutex
  std::list<std::function<void()>> stops;  // guarded by mutex; one per open connection
  std::atomic<int> open{0};
};

// What a stop or a drop changes in a connection. Only touched on the connection's strand.
template <class Stream>
struct Connection {
  explicit Connection(Stream s) : stream(std::move(s)) {}
  Stream stream;
  bool stop_requested = false;
  bool reading = false;  // waiting for the bytes of a request
  bool writing = false;  // an event stream's write is under way
  std::optional<base::CancellationToken> stream_end;  // while an event stream runs
};

// Ends `conn` on its strand: at once when it is reading, else once its current answer is written;
// an event stream ends (a write stuck on a follower that reads nothing is cut short). Serves both
// the listener's stop and the limits' drop, which only ever meets a reading connection.
template <class Stream>
std::function<void()> stopper(std::shared_ptr<Connection<Stream>> conn, asio::any_io_executor strand) {
  return [conn = std::move(conn), strand = std::move(strand)] {
    asio::post(strand, [conn] {
      conn->stop_requested = true;
      boost::system::error_code ignored;
      if (conn->stream_end) conn->stream_end->cancel();
      if (conn->reading || conn->writing) conn->stream.cancel(ignored);
    });
  };
}

// Reads for a request: `step` reads what has already arrived from the socket (non-blocking), and
// the connection waits for more only when it returns would_block. A read that completes at once
// has nothing to hand back through the loop, which woke the loop's other thread for every step of
// a request; a local request is usually in the socket, whole, before its head is read. The wait
// is what a stop or the limits cancel.
template <class Stream, class Step>
asio::awaitable<boost::system::error_code> read_or_wait(Connection<Stream>& conn, Step step) {
  for (;;) {
    boost::system::error_code err;
    step(err);
    if (!base::is_would_block(err)) co_return err;
    conn.reading = true;
    auto [werr] = co_await conn.stream.async_wait(asio::socket_base::wait_read, use_tuple);
    conn.reading = false;
    if (werr) co_return werr;
    if (conn.stop_requested) co_return asio::error::operation_aborted;
  }
}

// Writes an answer likewise: `step` writes what the socket takes now; the connection waits only
// while the socket is full.
template <class Stream, class Step>
asio::awaitable<boost::system::error_code> write_or_wait(Connection<Stream>& conn, Step step) {
  for (;;) {
    boost::system::error_code err;
    step(err);
    if (!base::is_would_block(err)) co_return err;
    auto [werr] = co_await conn.stream.async_wait(asio::socket_base::wait_write, use_tuple);
    if (werr) co_return werr;
  }
}

// Tells the limits that a connection has ended, whichever way its coroutine ends.
class LeaveLimits {
 public:
  LeaveLimits(std::shared_ptr<IpcConnectionLimits> limits, IpcConnectionLimits::Ticket ticket)
      : limits_(std::move(limits)), ticket_(std::move(ticket)) {}
  ~LeaveLimits() { limits_->leave(ticket_); }
  LeaveLimits(const LeaveLimits&) = delete;
  LeaveLimits& operator=(const LeaveLimits&) = delete;

 private:
  std::shared_ptr<IpcConnectionLimits> limits_;
  IpcConnectionLimits::Ticket ticket_;
};

// The IPC token as the TCP guard compares it; none on the Unix socket.
using SharedToken = std::shared_ptr<const base::LockedSecret>;

std::string_view token_text(const base::LockedSecret& token) {
  return {reinterpret_cast<const char*>(token.data()), token.size()};
}

using Parser = http::request_parser<http::string_body>;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> header(const Parser::value_type& req, http::field field) {
  const auto it = req.find(field);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

IpcRequest request_of(const Parser::value_type& req) {
  IpcRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.authorization = header(req, http::field::authorization);
  request.content_type = header(req, http::field::content_type);
  request.user_agent = header(req, http::field::user_agent);
  request.expect = header(req, http::field::expect);
  request.version = req.version();
  request.keep_alive = req.keep_alive();
  return request;
}

// The body of the request in `parser`, read from the connection only when asked. Whoever settles
// it first (a route's read or skip, else the listener's skip after the route) tells the limits that
// the request has arrived; a request that ran out of time or met the stop gets no answer.
template <class Stream>
class ListenerBody final : public RequestBody {
 public:
  ListenerBody(Connection<Stream>& conn, beast::flat_buffer& buffer, Parser& parser, IpcConnectionLimits& limits,
               const IpcConnectionLimits::Ticket& ticket)
      : conn_(conn), buffer_(buffer), parser_(parser), limits_(limits), ticket_(ticket) {
    const auto& req = parser.get();
    const auto expect = req.find(http::field::expect);
    expect_continue_ = req.version() >= 11 && expect != req.end() && iequals(expect->value(), "100-continue");
  }

  asio::awaitable<base::Expected<std::string, BodyFailure>> read(std::size_t limit) override {
    using Kind = BodyFailure::Kind;
    if (settled_) co_return base::unexpected(BodyFailure{Kind::kTransport, "the body was read already"});
    settled_ = true;
    if (!parser_.is_done()) {
      if (const auto length = parser_.content_length(); length && *length > limit) {
        close_after_ = true;  // refused before a byte of it is read
        co_return fail(Kind::kTooLarge, {});
      }
      if (expect_continue_) {
        constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [continue_err, continue_n] = co_await asio::async_write(conn_.stream, asio::buffer(kContinue), use_tuple);
        if (continue_err) co_return fail(Kind::kTransport, continue_err.message());
      }
      parser_.body_limit(limit);
      const auto err = co_await read_or_wait(conn_, [this](boost::system::error_code& e) {
        http::read(conn_.stream, buffer_, parser_, e);
      });
      if (err == asio::error::operation_aborted) co_return drop();  // the stop's or the limits' cancel
      if (err == http::error::body_limit) co_return fail(Kind::kTooLarge, {});
      if (err) co_return fail(Kind::kTransport, err.message());
    }
    if (!arrived()) co_return drop();
    co_return std::move(parser_.get().body());
  }

  // Drains what is left of the body, up to the JSON body limit. A client waiting for a 100 before it
  // sends, or a body beyond the limit, closes the connection after the answer instead.
  asio::awaitable<void> skip() override {
    if (settled_) co_return;
    settled_ = true;
    if (!parser_.is_done()) {
      const auto length = parser_.content_length();
      if (expect_continue_ || (length && *length > kMaxJsonBody) || conn_.stop_requested) {
        close_after_ = true;
      } else {
        parser_.body_limit(kMaxJsonBody);
        const auto err = co_await read_or_wait(conn_, [this](boost::system::error_code& e) {
          http::read(conn_.stream, buffer_, parser_, e);
        });
        if (err == asio::error::operation_aborted) {
          dropped_ = true;
          co_return;
        }
        if (err) close_after_ = true;
      }
    }
    arrived();
  }

  // The request has no body to wait for: it has arrived with its head.
  bool settle_if_done() { return !parser_.is_done() || arrived(); }

  bool dropped() const { return dropped_; }
  bool close_after() const { return close_after_; }

 private:
  bool arrived() {
    if (!arrived_ && !dropped_ && !limits_.request_received(ticket_)) dropped_ = true;
    arrived_ = true;
    return !dropped_;
  }
  base::Unexpected<BodyFailure> drop() {
    dropped_ = true;
    return base::unexpected(BodyFailure{BodyFailure::Kind::kDropped, "the request was dropped"});
  }
  // The connection cannot carry another request once its body is half read; the request itself
  // has arrived as far as it ever will, so the limits stop timing it and it gets its answer.
  base::Unexpected<BodyFailure> fail(BodyFailure::Kind kind, std::string text) {
    close_after_ = true;
    arrived();
    return base::unexpected(BodyFailure{kind, std::move(text)});
  }

  Connection<Stream>& conn_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  IpcConnectionLimits& limits_;
  IpcConnectionLimits::Ticket ticket_;
  bool expect_continue_ = false;
  bool settled_ = false;  // read or skipped
  bool arrived_ = false;  // the limits know that the request has arrived
  bool dropped_ = false;
  bool close_after_ = false;
};

// The one writer of an event stream: each write is one chunk (bytes as they are for an HTTP/1.0
// follower, whose stream ends with the connection).
template <class Stream>
class StreamWriter final : public SseWriter {
 public:
  StreamWriter(Connection<Stream>& conn, base::CancellationToken end, bool chunked)
      : conn_(conn), end_(std::move(end)), chunked_(chunked), fd_(conn.stream.native_handle()) {}

  asio::awaitable<bool> write(std::string_view bytes) override {
    if (end_.is_cancelled()) co_return false;
    if (bytes.empty()) co_return true;  // an empty chunk would end the stream
    if (!rest_.empty()) {
      const bool flushed = co_await flush();
      if (!flushed) co_return false;
    }
    Chunk chunk(bytes, chunked_);
    auto pieces = chunk.buffers();
    // A chunk usually fits in the socket's buffer: written here at once (the socket does not
    // block), it needs no completion handed back through the loop, which woke another of the
    // loop's threads for every event. Only what the socket cannot take now waits.
    boost::system::error_code err;
    std::size_t sent = conn_.stream.non_blocking() ? conn_.stream.write_some(pieces, err) : 0;
    if (base::is_would_block(err)) {
      err = {};
      sent = 0;
    }
    if (!err && sent < asio::buffer_size(pieces)) {
      skip_sent(pieces, sent);
      err = co_await write_waiting(pieces);
    }
    if (err) co_return fail();
    co_return !end_.is_cancelled();
  }

  // One non-blocking send on the descriptor: the socket object is left to the strand.
  WrittenAtOnce write_at_once(std::string_view bytes) override {
    if (bytes.empty()) return WrittenAtOnce::kAll;
    if (fd_ < 0 || !rest_.empty() || failed_.load() || end_.is_cancelled()) return WrittenAtOnce::kNothing;
    Chunk chunk(bytes, chunked_);
    auto pieces = chunk.buffers();
    std::array<iovec, 3> vectors{};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      vectors[i] = iovec{const_cast<void*>(pieces[i].data()), pieces[i].size()};
    }
    msghdr message{};
    message.msg_iov = vectors.data();
    message.msg_iovlen = vectors.size();
    const ssize_t sent = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent <= 0) return WrittenAtOnce::kNothing;
    if (static_cast<std::size_t>(sent) == asio::buffer_size(pieces)) return WrittenAtOnce::kAll;
    skip_sent(pieces, static_cast<std::size_t>(sent));
    for (const auto& piece : pieces) rest_.append(static_cast<const char*>(piece.data()), piece.size());
    return WrittenAtOnce::kPart;
  }

  asio::awaitable<bool> flush() override {
    if (rest_.empty()) co_return !failed_.load();
    const std::string rest = std::exchange(rest_, {});
    std::array<asio::const_buffer, 1> pieces{asio::buffer(rest)};
    const boost::system::error_code err = co_await write_waiting(pieces);
    if (err) co_return fail();
    co_return true;
  }

  const base::CancellationToken& ended() const override { return end_; }
  bool failed() const { return failed_.load(); }

 private:
  // A chunk's size line and end around the bytes, written together without a copy.
  class Chunk {
   public:
    Chunk(std::string_view bytes, bool chunked) : bytes_(bytes) {
      if (!chunked) return;
      size_length_ = static_cast<std::size_t>(
          fmt::format_to_n(size_line_.data(), size_line_.size(), "{:x}\r\n", bytes.size()).out - size_line_.data());
      end_ = "\r\n";
    }
    std::array<asio::const_buffer, 3> buffers() const {
      return {asio::buffer(size_line_.data(), size_length_), asio::buffer(bytes_.data(), bytes_.size()),
              asio::buffer(end_.data(), end_.size())};
    }

   private:
    std::string_view bytes_;
    std::array<char, 20> size_line_{};
    std::size_t size_length_ = 0;
    std::string_view end_;
  };

  template <std::size_t N>
  static void skip_sent(std::array<asio::const_buffer, N>& pieces, std::size_t sent) {
    for (auto& piece : pieces) {
      const std::size_t skipped = std::min(sent, piece.size());
      piece += skipped;
      sent -= skipped;
    }
  }

  template <std::size_t N>
  asio::awaitable<boost::system::error_code> write_waiting(const std::array<asio::const_buffer, N>& pieces) {
    conn_.writing = true;
    auto [err, n] = co_await asio::async_write(conn_.stream, pieces, use_tuple);
    conn_.writing = false;
    co_return err;
  }

  bool fail() {
    failed_.store(true);
    end_.cancel();
    return false;
  }

  Connection<Stream>& conn_;
  base::CancellationToken end_;
  bool chunked_;
  const int fd_;
  std::atomic<bool> failed_{false};
  std::string rest_;  // what write_at_once could not send; the body's flush() sends it
};

// Keeps one read pending for the stream's life: what the follower sends is dropped; its close or a
// read error ends the stream at once.
template <class Stream>
asio::awaitable<void> follow_peer(std::shared_ptr<Connection<Stream>> conn, base::CancellationToken end) {
  std::array<char, 512> scratch{};
  for (;;) {
    auto [err, n] = co_await conn->stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (err || end.is_cancelled()) break;
  }
  end.cancel();
}

template <class Stream>
asio::awaitable<void> run_stream(std::shared_ptr<Connection<Stream>> conn, SseStream sse, unsigned version) {
  const bool chunked = version >= 11;
  const std::string head = chunked ? "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                                     "transfer-encoding: chunked\r\n\r\n"
                                   : "HTTP/1.0 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
                                     "connection: close\r\n\r\n";
  base::CancellationToken end;
  conn->stream_end = end;
  // The writer writes what the socket takes at once and waits only for the rest.
  boost::system::error_code ignored_ec;
  conn->stream.non_blocking(true, ignored_ec);
  if (conn->stop_requested) end.cancel();
  conn->writing = true;
  auto [herr, hn] = co_await asio::async_write(conn->stream, asio::buffer(head), use_tuple);
  conn->writing = false;
  if (herr) co_return;
  const auto strand = co_await asio::this_coro::executor;
  const base::TaskHandle follower = base::spawn_task(strand, follow_peer(conn, end), "ipc_stream_follow");
  StreamWriter<Stream> writer(*conn, end, chunked);
  if (!end.is_cancelled()) co_await sse.body(writer);
  end.cancel();
  boost::system::error_code ignored;
  conn->stream.cancel(ignored);  // the pending read
  co_await follower.wait();
  (void)co_await writer.flush();  // a chunk cut short by the end
  if (chunked && !writer.failed()) {
    constexpr std::string_view kLastChunk = "0\r\n\r\n";
    co_await asio::async_write(conn->stream, asio::buffer(kLastChunk), use_tuple);
  }
}

http::response<http::string_body> response_of(const IpcRequest& request, HttpAnswer& answer, bool keep_alive) {
  http::response<http::string_body> res(static_cast<http::status>(answer.status), request.version);
  if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
  res.keep_alive(keep_alive);
  res.body() = std::move(answer.body);
  res.prepare_payload();
  return res;
}

// A head the parser refuses (not the end of the stream) is answered 400 before the connection closes.
bool is_malformed(const boost::system::error_code& err) {
  return err.category() == make_error_code(http::error::bad_target).category() && err != http::error::end_of_stream &&
         err != http::error::partial_message;
}

template <class Stream>
asio::awaitable<void> refuse_malformed(Stream& stream) {
  constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  co_await asio::async_write(stream, asio::buffer(kBadRequest), use_tuple);
}

// Shuts the socket down, so that the peer sees the end even where a child process holds a copy of
// the descriptor, and closes it. The socket leaves the loop first: the shutdown, and the peer's
// close that answers it, would otherwise wake the loop's other thread for events no one waits
// for, and that thread then contends with this one for the socket's state.
template <class Stream>
void close_connection(Stream& stream) {
  boost::system::error_code err;
  const int fd = stream.release(err);
  if (err) {
    stream.shutdown(asio::socket_base::shutdown_both, err);
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Runs the work the requests of a connection left for after their answers. A failure there is
// logged and goes no further: the answer is out, and the connection's count must still drop.
asio::awaitable<void> run_after_answer(base::AfterAnswer& after) {
  try {
    co_await after.run();
  } catch (const std::exception& e) {
    base::log::warn(kTarget, "work after an IPC answer failed", {{"error", std::string(e.what())}});
  }
}

template <class Stream>
asio::awaitable<void> serve_connection(std::shared_ptr<Connection<Stream>> conn, IpcConnectionLimits::Ticket ticket,
                                       Router router, SharedToken token, base::CancellationToken shutdown,
                                       std::shared_ptr<Connections> all, std::shared_ptr<IpcConnectionLimits> limits) {
  const LeaveLimits leave(limits, ticket);
  const auto strand = co_await asio::this_coro::executor;
  std::optional<std::list<std::function<void()>>::iterator> entry;
  {
    std::lock_guard lock(all->mutex);
    if (!all->stopping) entry = all->stops.insert(all->stops.end(), stopper(conn, strand));
  }
  Stream& stream = conn->stream;
  // Reads and writes are tried at once and wait only when the socket is not ready.
  boost::system::error_code non_blocking_err;
  stream.non_blocking(true, non_blocking_err);
  beast::flat_buffer buffer;
  // What a request's route left for after its answer (a tool call's audit row): it runs once the
  // answer is written, before the next request is read, or once the connection is closed, so that
  // a client reading to the close is not kept waiting for it, and always before this task ends.
  base::AfterAnswer after;
  // Stopping: an idle connection closes at once.
  while (entry && !non_blocking_err && !conn->stop_requested) {
    // A request read and answered without a wait never leaves the thread, so each one first lets
    // the loop's queued work run: the accept loop takes the next connection before the first
    // request of this one, and a client that keeps sending requests on one connection lets the
    // others run between them. Queued as a continuation, this wakes no other thread.
    co_await asio::post(strand, asio::use_awaitable);
    if (conn->stop_requested) break;
    // The limits time the wait for a first byte: from the accept, or from the last answer.
    if (buffer.size() == 0) {
      const auto ferr = co_await read_or_wait(*conn, [&](boost::system::error_code& e) {
        buffer.commit(stream.read_some(buffer.prepare(kReadChunk), e));
      });
      if (ferr || conn->stop_requested) break;
    }
    limits->request_begun(ticket);
    Parser parser;
    parser.body_limit(boost::none);  // a route sets its own limit when it reads the body
    const auto rerr = co_await read_or_wait(*conn, [&](boost::system::error_code& e) {
      http::read_header(stream, buffer, parser, e);
    });
    if (conn->stop_requested) break;
    if (rerr) {
      if (is_malformed(rerr)) co_await refuse_malformed(stream);
      break;
    }
    ListenerBody<Stream> body(*conn, buffer, parser, *limits, ticket);
    if (!body.settle_if_done()) break;  // its time ran out as it arrived: no answer
    IpcRequest request = request_of(parser.get());
    request.body = &body;
    request.after_answer = &after;
    // On TCP a connection that has not shown the token is closed after its answer (a 401, or a
    // health check), so that no one without it can keep connections open.
    const bool token_shown = !token || presents_bearer_token(request, token_text(*token));
    std::optional<HttpAnswer> refused;
    if (!token_shown) refused = refusal_without_token(request);
    RouterResult result;
    if (refused) {
      result = std::move(*refused);
    } else {
      result = co_await router(request);  // not inside `?:`: the compiler destroys such a result twice
    }
    co_await body.skip();
    if (body.dropped()) break;
    if (auto* sse = std::get_if<SseStream>(&result)) {
      co_await run_stream(conn, std::move(*sse), request.version);
      break;
    }
    const bool keep_alive = request.keep_alive && token_shown && !body.close_after() && !shutdown.is_cancelled();
    auto res = response_of(request, std::get<HttpAnswer>(result), keep_alive);
    http::response_serializer<http::string_body> serializer(res);
    const bool head_only = request.method == "HEAD";  // the GET answer's head, its length included
    const auto werr = co_await write_or_wait(*conn, [&](boost::system::error_code& e) {
      if (head_only) {
        http::write_header(stream, serializer, e);
      } else {
        http::write(stream, serializer, e);
      }
    });
    if (werr || !keep_alive) break;
    co_await run_after_answer(after);
    limits->idle(ticket);
  }
  if (entry) {
    std::lock_guard lock(all->mutex);
    all->stops.erase(*entry);
  }
  close_connection(stream);
  // Still counted open: the listener's stop waits for this.
  co_await run_after_answer(after);
  all->open.fetch_sub(1);
}

// Waits for the stop request, then stops the accept loop (on its strand) and every connection.
asio::awaitable<void> stop_on_shutdown(base::CancellationToken shutdown, std::shared_ptr<Connections> all,
                                       std::function<void()> stop_accepting) {
  co_await shutdown.cancelled();
  {
    std::lock_guard lock(all->mutex);
    all->stopping = true;
    for (const auto& stop : all->stops) stop();
  }
  stop_accepting();
}

// An accept that fails for want of descriptors or memory fails again at once: the pending
// connection stays in the backlog and keeps the listener ready. Between such failures the loop
// pauses on the limits' clock, 100 ms doubling up to 1 s, and says so once until an accept succeeds.
class AcceptPause {
 public:
  static bool wanted_for(const boost::system::error_code& err) {
    if (err.category() != boost::system::system_category()) return false;
    const int code = err.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
  }

  // The pause after a failure of that kind, or until the shutdown.
  asio::awaitable<void> after(const boost::system::error_code& err, base::Clock& clock,
                              const base::CancellationToken& shutdown) {
    using namespace asio::experimental::awaitable_operators;
    if (!logged_) {
      base::log::warn(kTarget, "IPC listener cannot accept connections for lack of resources; pausing between tries",
                      {{"error", err.message()}});
      logged_ = true;
    }
    const base::Nanos wait = next_;
    next_ = std::min<base::Nanos>(next_ * 2, kLongest);
    co_await base::on_strand(clock.sleep_until(clock.steady_now() + wait) || shutdown.cancelled());
  }
  void accepted() {
    next_ = kFirst;
    logged_ = false;
  }

 private:
  static constexpr base::Nanos kFirst = std::chrono::milliseconds(100);
  static constexpr base::Nanos kLongest = std::chrono::seconds(1);
  base::Nanos next_ = kFirst;
  bool logged_ = false;
};

// Runs on its own strand, where the stop's close of the acceptor is posted too. Connections are
// admitted to the limits here, in the order they were accepted.
template <class Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Router router, SharedToken token,
                                  base::CancellationToken shutdown, std::shared_ptr<Connections> all,
                                  std::shared_ptr<IpcConnectionLimits> limits, std::shared_ptr<bool> stopped,
                                  asio::any_io_executor executor) {
  AcceptPause pause;
  for (;;) {
    auto [err, socket] = co_await acceptor->async_accept(use_tuple);
    if (*stopped) break;
    if (err) {
      // The pause ends early at the shutdown, whose stop then closes the acceptor.
      if (AcceptPause::wanted_for(err)) co_await pause.after(err, limits->clock(), shutdown);
      continue;
    }
    pause.accepted();
    all->open.fetch_add(1);
    using Stream = std::decay_t<decltype(socket)>;
    auto conn = std::make_shared<Connection<Stream>>(std::move(socket));
    // The connection's work is handed on as a continuation: it runs next on the thread that
    // queued it (the one that accepted, read or was handed a result) instead of waking another of
    // the loop's threads for each step, which cost more than a local request's own work.
    const asio::any_io_executor strand =
        asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
    auto ticket = limits->admit(stopper(conn, strand));
    base::spawn_task(strand, serve_connection(std::move(conn), std::move(ticket), router, token, shutdown, all, limits),
                     "ipc_connection");
  }
}

template <class Acceptor>
asio::awaitable<void> accept_until_stopped(Acceptor listening, Router router, SharedToken token,
                                           base::CancellationToken shutdown,
                                           std::shared_ptr<IpcConnectionLimits> limits) {
  auto all = std::make_shared<Connections>();
  auto executor = co_await asio::this_coro::executor;
  // An accepted connection continues on the thread that took it from the socket: the accept loop's
  // steps are continuations too, or each accept would wake another of the loop's threads to take
  // up the loop, which then starts the connection, for nothing but a switch of thread.
  const asio::any_io_executor strand =
      asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
  base::CancellationToken stop_enforcing;
  const base::TaskHandle enforcing =
      base::spawn_task(asio::make_strand(executor), limits->enforce(stop_enforcing), "ipc_limits");
  auto acceptor = std::make_shared<Acceptor>(std::move(listening));
  auto stopped = std::make_shared<bool>(false);  // only touched on `strand`
  std::function<void()> stop_accepting = [strand, stopped, acceptor] {
    asio::post(strand, [stopped, acceptor] {
      *stopped = true;
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  };
  base::spawn_task(executor, stop_on_shutdown(shutdown, all, std::move(stop_accepting)), "ipc_stop");
  auto loop = asio::co_spawn(strand, accept_loop(acceptor, std::move(router), std::move(token), shutdown, all, limits,
                                                 stopped, executor),
                             asio::use_awaitable);
  co_await std::move(loop);  // ends once the stop has closed the acceptor on the loop's strand
  // Connections close once their current request is answered; no time limit of our own.
  asio::steady_timer timer(executor);
  while (all->open.load() > 0) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(use_tuple);
  }
  // The stop cancelled every read, so nothing is left for the limits to time.
  stop_enforcing.cancel();
  co_await enforcing.wait();
}

}  // namespace

bool presents_bearer_token(const IpcRequest& request, std::string_view token) {
  std::string_view provided;
  if (request.authorization) {
    provided = *request.authorization;
    for (const char c : provided) {
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) {
        provided = {};
        break;
      }
    }
  }
  // Compared where the header holds it: no copy of the token is made for each request.
  constexpr std::string_view kScheme = "Bearer ";
  return provided.size() == kScheme.size() + token.size() && provided.starts_with(kScheme) &&
         sodium_memcmp(provided.data() + kScheme.size(), token.data(), token.size()) == 0;
}

std::optional<HttpAnswer> refusal_without_token(const IpcRequest& request) {
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path.size() >= 8 && path.starts_with("/healthz")) return std::nullopt;
  return HttpAnswer{401, "application/json", R"({"error":{"code":1001,"message":"invalid or missing auth token"}})"};
}

std::optional<HttpAnswer> require_bearer_token(const IpcRequest& request, std::string_view token) {
  if (presents_bearer_token(request, token)) return std::nullopt;
  return refusal_without_token(request);
}

asio::awaitable<base::Expected<void, std::string>> serve_ipc_tcp(std::string address, Router router,
                                                                  base::CancellationToken shutdown,
                                                                  std::filesystem::path data_dir,
                                                                  std::shared_ptr<IpcConnectionLimits> limits) {
  auto read = read_ipc_token(data_dir);
  if (!read) co_return base::unexpected(fmt::format("failed to read IPC token: {}", base::os_error_text(read.error())));
  // One copy for every connection, in locked memory that is wiped when the listener ends.
  auto token = std::make_shared<const base::LockedSecret>(std::move(read).value());
  base::log::info(kTarget, "IPC server starting on TCP (token auth enabled)", {{"addr", address}});
  auto executor = co_await asio::this_coro::executor;
  const auto colon = address.rfind(':');
  const std::string host(ipc::unbracketed_host(std::string_view(address).substr(0, colon)));
  const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  asio::ip::tcp::resolver resolver(executor);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rerr || endpoints.empty()) co_return base::unexpected(std::string("could not resolve to any address"));
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code err;
  bool bound = false;
  for (const auto& entry : endpoints) {
    acceptor.close(err);
    acceptor.open(entry.endpoint().protocol(), err);
    if (!err) acceptor.set_option(asio::socket_base::reuse_address(true), err);
    if (!err) acceptor.bind(entry.endpoint(), err);
    if (!err) acceptor.listen(asio::socket_base::max_listen_connections, err);
    if (!err) {
      bound = true;
      break;
    }
  }
  if (!bound) co_return base::unexpected(err.message());
  // The address is the user's to choose; off loopback, the token and every call cross the network
  // in clear text, which they should know.
  if (const auto local = acceptor.local_endpoint(err); !err && !local.address().is_loopback()) {
    base::log::warn(kTarget,
                    "IPC TCP listener is not on a loopback address; the token and every tool call travel unencrypted",
                    {{"addr", address}});
  }
  auto serving = accept_until_stopped(std::move(acceptor), std::move(router), std::move(token), shutdown,
                                      std::move(limits));
  co_await std::move(serving);
  base::log::info(kTarget, "IPC server stopped");
  co_return base::Expected<void, std::string>{};
}

asio::awaitable<base::Expected<void, std::string>> serve_ipc_uds(std::filesystem::path socket_path, Router router,
                                                                  base::CancellationToken shutdown,
                                                                  std::filesystem::path data_dir,
                                                                  std::shared_ptr<IpcConnectionLimits> limits) {
  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0 && ::unlink(socket_path.c_str()) != 0) {
    co_return base::unexpected(fmt::format("remove stale socket {}: {}", socket_path.string(), base::os_error_text(errno)));
  }
  if (socket_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(socket_path.parent_path(), ec);
    if (ec) co_return base::unexpected(fmt::format("create {}: {}", socket_path.parent_path().string(), ec.message()));
    if (::chmod(socket_path.parent_path().c_str(), 0700) != 0) {
      co_return base::unexpected(fmt::format("chmod {}: {}", socket_path.parent_path().string(), base::os_error_text(errno)));
    }
  }
  auto executor = co_await asio::this_coro::executor;
  using local = asio::local::stream_protocol;
  // Probe whether this file system takes a socket and its mode change before committing to it.
  std::filesystem::path probe = socket_path;
  probe.replace_extension("probe");
  ::unlink(probe.c_str());
  std::string probe_error;
  {
    boost::system::error_code err;
    local::acceptor a(executor);
    a.open(local(), err);
    if (!err) a.bind(local::endpoint(probe.string()), err);
    if (!err) a.listen(1, err);
    if (err) {
      probe_error = err.message();
    } else if (::chmod(probe.c_str(), 0600) != 0) {
      probe_error = base::os_error_text(errno);
    }
    a.close(err);
    ::unlink(probe.c_str());
  }
  if (!probe_error.empty()) {
    base::log::warn(kTarget,
                    "IPC UDS probe failed — falling back to TCP localhost (Task T: typically Docker overlay-fs / "
                    "restricted FS / SELinux). TCP IPC is loopback-only + token-gated, security profile unchanged.",
                    {{"error", probe_error}, {"path", socket_path.string()}});
    co_return co_await serve_ipc_tcp("127.0.0.1:7179", std::move(router), shutdown, std::move(data_dir),
                                     std::move(limits));
  }
  base::log::info(kTarget, "IPC server starting on UDS (socket 0600, dir 0700)", {{"path", socket_path.string()}});
  // Bound and made private under a name of the same length (sun_path is short), then renamed into
  // place: a client can never find the socket under its name with a wider mode.
  std::filesystem::path pending = socket_path;
  pending.replace_extension("temp");
  ::unlink(pending.c_str());
  local::acceptor acceptor(executor);
  boost::system::error_code err;
  const auto give_up = [&](std::string text) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    ::unlink(pending.c_str());
    return base::unexpected(std::move(text));
  };
  acceptor.open(local(), err);
  if (!err) acceptor.bind(local::endpoint(pending.string()), err);
  if (!err) acceptor.listen(asio::socket_base::max_listen_connections, err);
  if (err) co_return give_up(fmt::format("bind {}: {}", socket_path.string(), err.message()));
  if (::chmod(pending.c_str(), 0600) != 0) {
    co_return give_up(fmt::format("chmod {}: {}", socket_path.string(), base::os_error_text(errno)));
  }
  if (::rename(pending.c_str(), socket_path.c_str()) != 0) {
    co_return give_up(fmt::format("rename {} -> {}: {}", pending.string(), socket_path.string(), base::os_error_text(errno)));
  }
  auto serving = accept_until_stopped(std::move(acceptor), std::move(router), nullptr, shutdown, std::move(limits));
  co_await std::move(serving);
  ::unlink(socket_path.c_str());
  base::log::info(kTarget, "IPC server stopped");
  co_return base::Expected<void, std::string>{};
}

asio::awaitable<void> serve_ipc_connection(asio::local::stream_protocol::socket socket, Router router,
                                           std::shared_ptr<IpcConnectionLimits> limits) {
  using Socket = asio::local::stream_protocol::socket;
  auto all = std::make_shared<Connections>();
  all->open.fetch_add(1);
  auto conn = std::make_shared<Connection<Socket>>(std::move(socket));
  auto ticket = limits->admit(stopper(conn, co_await asio::this_coro::executor));
  co_await serve_connection(std::move(conn), std::move(ticket), std::move(router), nullptr, base::CancellationToken(),
                            std::move(all), std::move(limits));
}

asio::awaitable<void> ipc_uds_server_task(std::filesystem::path socket_path, Router router,
                                          base::CancellationToken shutdown, std::filesystem::path data_dir,
                                          std::shared_ptr<IpcConnectionLimits> limits) {
  auto result = co_await serve_ipc_uds(std::move(socket_path), std::move(router), shutdown, std::move(data_dir),
                                       std::move(limits));
  if (!result) base::log::error(kTarget, "IPC UDS server exited with error", {{"error", result.error()}});
}

asio::awaitable<void> ipc_tcp_server_task(std::string address, Router router, base::CancellationToken shutdown,
                                          std::filesystem::path data_dir, std::shared_ptr<IpcConnectionLimits> limits) {
  auto result = co_await serve_ipc_tcp(std::move(address), std::move(router), shutdown, std::move(data_dir),
                                       std::move(limits));
  if (!result) base::log::error(kTarget, "IPC TCP server exited with error", {{"error", result.error()}});
}

}  // namespace tavrel::zizaru
