/*
 * Answers HTTP requests from per-path scripts, using one io_context run by one thread. Each
 * accepted socket is served by its own coroutine, plain or over TLS, which loops over reading a
 * request, recording it, waiting as scripted and writing the response. The calling threads and the
 * server thread share the scripts and the records, both under the mutex; the port is fixed before
 * the server thread starts. Destruction closes the acceptor on the server thread, then stops the
 * context and joins.
 */
#include "tests/support/child_process.hpp"
#include "tests/support/test_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/loopback_listener.hpp"

// g++ 12 reports asio's awaitable frame allocator as mismatched inside coroutines at -O2; both sides
// are asio's own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHttpServerTuple = asio::as_tuple(asio::use_awaitable);

// Without a '?' the find gives npos and substr keeps the whole target; "/a?x=1" becomes "/a".
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

HttpServerRequest record_of(const http::request<http::string_body>& request) {
  HttpServerRequest record;
  record.method = std::string(request.method_string());
  record.target = std::string(request.target());
  // A header name that occurs more than once keeps only its last value, since each assignment
  // overwrites the one before.
  for (const auto& field : request) record.headers[lower(field.name_string())] = std::string(field.value());
  record.body = request.body();
  return record;
}

// Gives true once the wait is over, at once for zero or less, and false when the timer ends with
// an error, which callers take as a reason to stop serving.
asio::awaitable<bool> pause_for(const asio::any_io_executor& executor, std::chrono::milliseconds wait) {
  if (wait.count() <= 0) co_return true;
  asio::steady_timer timer(executor, wait);
  auto [ec] = co_await timer.async_wait(kHttpServerTuple);
  co_return !ec;
}

}  // namespace

struct TestHttpServer::Impl {
  explicit Impl(TestHttpServerOptions opts) : options(opts), ssl_context(asio::ssl::context::tls_server), acceptor(io) {
    // The pki pointer is followed only with tls set, so a plain server may leave it null.
    if (options.tls) options.pki->use_chain(ssl_context, options.chain);
  }

  TestHttpServerOptions options;
  asio::io_context io;
  asio::ssl::context ssl_context;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, HttpScript> scripts;  // guarded by mutex
  std::vector<HttpServerRequest> records;       // guarded by mutex

  void listen() {
    // Runs in the constructor before the thread exists, so port() can later read the number
    // without the mutex.
    port = listen_on_loopback(acceptor, options.port);
    asio::co_spawn(io, accept_each(acceptor, [this](tcp::socket socket) { on_accepted(std::move(socket)); }),
                   asio::detached);
  }

  void on_accepted(tcp::socket socket) {
    // Serving in a separate coroutine lets other connections proceed while this one is delayed,
    // trickling or held without an answer.
    asio::co_spawn(io,
                   serve_plain_or_tls(std::move(socket), options.tls ? &ssl_context : nullptr,
                                      [this](auto stream) { return serve_http(this, std::move(stream)); }),
                   asio::detached);
  }

  // The script for a request just read, after recording it; 404 when its path has none.
  HttpScript script_for(const http::request<http::string_body>& request) {
    // Recording and lookup share one lock. The script is returned by value, so a route() call made
    // meanwhile changes later answers but not the one being written.
    std::lock_guard lock(mutex);
    records.push_back(record_of(request));
    auto it = scripts.find(path_of(request.target()));
    if (it != scripts.end()) return it->second;
    HttpScript missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
  }

  template <class Stream>
  static asio::awaitable<void> serve_http(Impl* self, Stream stream) {
    const auto executor = stream.get_executor();
    // Lives outside the loop because a read may take in the start of the next request on a
    // kept-alive connection, and those bytes must be there for the next pass.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_ec, n] = co_await http::async_read(stream, buffer, request, kHttpServerTuple);
      // A client closing its connection between requests also ends up here, so this is the
      // ordinary way out of the loop.
      if (read_ec) co_return;
      const HttpScript script = self->script_for(request);
      if (script.no_answer) {
        // Held until the server ends: the stream stays open and silent.
        co_await pause_for(executor, std::chrono::hours(24));
        co_return;
      }
      if (!co_await pause_for(executor, script.head_delay)) co_return;
      http::response<http::string_body> response(static_cast<http::status>(script.status), request.version());
      // set() replaces a field of the same name, so a name scripted twice is sent once, with the
      // later value.
      for (const auto& [name, value] : script.headers) response.set(name, value);
      response.body() = script.body;
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it has to follow the body's assignment. A
      // trickled body is therefore announced at its full length before its first piece arrives.
      response.prepare_payload();
      if (!co_await write_response(stream, response, script)) co_return;
      if (!request.keep_alive()) co_return;
    }
  }

  template <class Stream>
  static asio::awaitable<bool> write_response(Stream& stream, http::response<http::string_body>& response,
                                              const HttpScript& script) {
    if (script.trickle_bytes == 0) {
      auto [ec, written] = co_await http::async_write(stream, response, kHttpServerTuple);
      co_return !ec;
    }
    // The serializer is used for the head alone. The body then goes out as raw pieces, which is
    // valid on the wire because the length has already been announced.
    http::response_serializer<http::string_body> serializer(response);
    auto [head_ec, head] = co_await http::async_write_header(stream, serializer, kHttpServerTuple);
    if (head_ec) co_return false;
    const std::string& body = response.body();
    for (std::size_t at = 0; at < body.size(); at += script.trickle_bytes) {
      // The wait comes before every piece, the first included, so the client gets the head and
      // then one interval of silence.
      if (!co_await pause_for(stream.get_executor(), script.trickle_interval)) co_return false;
      // The last piece may be shorter: a 10-byte body with trickle_bytes 4 goes out as 4, 4 and 2
      // bytes.
      const std::size_t size = std::min(script.trickle_bytes, body.size() - at);
      auto [ec, written] = co_await asio::async_write(stream, asio::buffer(body.data() + at, size), kHttpServerTuple);
      if (ec) co_return false;
    }
    co_return true;
  }
};

TestHttpServer::TestHttpServer(TestHttpServerOptions options) : impl_(std::make_shared<Impl>(options)) {
  impl_->listen();
  // The thread holds a plain pointer, which stays valid because the destructor joins before impl_
  // is released. Listening comes first so that run() finds work.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TestHttpServer::~TestHttpServer() {
  std::promise<void> closed;
  // The close is posted because the accept loop uses the acceptor on the server thread, and an
  // acceptor must not be used from two threads at once. The promise outlives the join below, so
  // the handler's reference holds even if the bounded wait runs out first.
  asio::post(impl_->io, [impl = impl_.get(), &closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    closed.set_value();
  });
  (void)closed.get_future().wait_for(std::chrono::seconds(10));
  // Drops whatever is still pending, including connections held silent for a no_answer script,
  // which would otherwise keep run() going for hours.
  impl_->io.stop();
  impl_->thread.join();
}

void TestHttpServer::route(std::string path, HttpScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[std::move(path)] = std::move(script);
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::url(std::string_view path, std::string_view host) const {
  return std::string(impl_->options.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(impl_->port) + std::string(path);
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

std::size_t TestHttpServer::request_count(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  // Records keep the full target, so the query is cut off here; "/a?x=1" and "/a?x=2" both count
  // for "/a", while a path argument containing '?' matches nothing.
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [&](const HttpServerRequest& r) { return path_of(r.target) == path; }));
}

std::vector<HttpServerRequest> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// Takes no lock itself, so the condition may call request_count() or requests(), which lock the
// mutex.
bool TestHttpServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  return testing::eventually(done, timeout);
}

}  // namespace tavrel::test
