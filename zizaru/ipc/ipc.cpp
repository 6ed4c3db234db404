#include "zizaru/ipc/ipc.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <fmt/format.h>
#include <functional>
#include <list>
#include <mutex>
#include <type_traits>

#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/secret.hpp"
#include "zizaru/ipc/auth.hpp"
#include "zizaru/ipc/health.hpp"
#include "zizaru/ipc/metrics_prom.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tavrel_zizaru::ipc";
constexpr std::size_t kMaxBody = 1 << 20;
constexpr std::size_t kReadChunk = 4096;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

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
  bool reading = false;  // suspended in a read of a request
};

// Ends `conn` on its strand: at once when it is reading, else once its current answer is written.
// Serves both the listener's stop and the limits' drop, which only ever meets a reading connection.
template <class Stream>
std::function<void()> stopper(std::shared_ptr<Connection<Stream>> conn, asio::any_io_executor strand) {
  return [conn = std::move(conn), strand = std::move(strand)] {
    asio::post(strand, [conn] {
      conn->stop_requested = true;
      boost::system::error_code ignored;
      if (conn->reading) conn->stream.cancel(ignored);
    });
  };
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
  beast::flat_buffer buffer;
  // Stopping: an idle connection closes at once.
  while (entry && !conn->stop_requested) {
    // Between requests the wait is unlimited; the limits time a new connection from its accept.
    if (buffer.size() == 0) {
      conn->reading = true;
      auto [ferr, fn] = co_await stream.async_read_some(buffer.prepare(kReadChunk), use_tuple);
      conn->reading = false;
      if (ferr || conn->stop_requested) break;
      buffer.commit(fn);
    }
    limits->request_begun(ticket);
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    conn->reading = true;
    auto [rerr, rn] = co_await http::async_read(stream, buffer, parser, use_tuple);
    conn->reading = false;
    if (rerr || conn->stop_requested) break;
    if (!limits->request_received(ticket)) break;  // its time ran out as it arrived: no answer
    const auto& req = parser.get();
    IpcRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    if (const auto it = req.find(http::field::authorization); it != req.end()) {
      request.authorization = std::string(it->value());
    }
    HttpAnswer answer;
    std::optional<HttpAnswer> refused;
    if (token) refused = require_bearer_token(request, token_text(*token));
    if (refused) {
      answer = std::move(*refused);
    } else {
      answer = co_await router(request);
    }
    http::response<http::string_body> res(static_cast<http::status>(answer.status), req.version());
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    res.keep_alive(req.keep_alive() && !shutdown.is_cancelled());
    res.body() = std::move(answer.body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the GET body
    auto [werr, wn] = co_await http::async_write(stream, res, use_tuple);
    if (werr || !res.keep_alive()) break;
  }
  if (entry) {
    std::lock_guard lock(all->mutex);
    all->stops.erase(*entry);
  }
  boost::system::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_both, ignored);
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

// Runs on its own strand, where the stop's close of the acceptor is posted too. Connections are
// admitted to the limits here, in the order they were accepted.
template <class Acceptor>
asio::awaitable<void> accept_loop(std::shared_ptr<Acceptor> acceptor, Router router, SharedToken token,
                                  base::CancellationToken shutdown, std::shared_ptr<Connections> all,
                                  std::shared_ptr<IpcConnectionLimits> limits, std::shared_ptr<bool> stopped,
                                  asio::any_io_executor executor) {
  for (;;) {
    auto [err, socket] = co_await acceptor->async_accept(use_tuple);
    if (*stopped) break;
    if (err) continue;
    all->open.fetch_add(1);
    using Stream = std::decay_t<decltype(socket)>;
    auto conn = std::make_shared<Connection<Stream>>(std::move(socket));
    const asio::any_io_executor strand = asio::make_strand(executor);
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
  const asio::any_io_executor strand = asio::make_strand(executor);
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

HttpAnswer empty(unsigned status) { return HttpAnswer{status, "", ""}; }

}  // namespace

Router build_router(std::shared_ptr<agent::StateService> state) {
  return [state](const IpcRequest& request) -> asio::awaitable<HttpAnswer> {
    const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    const bool get = request.method == "GET" || request.method == "HEAD";
    if (path == "/healthz") co_return get ? healthz() : empty(405);
    if (path == "/healthz/details") {
      if (!get) co_return empty(405);
      co_return co_await healthz_details(*state);
    }
    if (path == "/metrics") {
      if (!get) co_return empty(405);
      co_return co_await metrics_handler(*state, request.authorization);
    }
    co_return empty(404);
  };
}

std::optional<HttpAnswer> require_bearer_token(const IpcRequest& request, std::string_view token) {
  const std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
  if (path.size() >= 8 && path.starts_with("/healthz")) return std::nullopt;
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
  if (provided.size() == kScheme.size() + token.size() && provided.starts_with(kScheme) &&
      sodium_memcmp(provided.data() + kScheme.size(), token.data(), token.size()) == 0) {
    return std::nullopt;
  }
  return HttpAnswer{401, "application/json", R"({"error":{"code":1001,"message":"invalid or missing auth token"}})"};
}

asio::awaitable<base::Expected<void, std::string>> serve_ipc_tcp(std::string address, Router router,
                                                                  base::CancellationToken shutdown,
                                                                  std::filesystem::path data_dir,
                                                                  std::shared_ptr<IpcConnectionLimits> limits) {
  auto read = read_ipc_token(data_dir);
  if (!read) co_return base::unexpected(fmt::format("failed to read IPC token: {}", os_error(read.error())));
  // One copy for every connection, in locked memory that is wiped when the listener ends.
  auto token = std::make_shared<const base::LockedSecret>(std::move(read).value());
  base::log::info(kTarget, "IPC server starting on TCP (token auth enabled)", {{"addr", address}});
  auto executor = co_await asio::this_coro::executor;
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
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
    co_return base::unexpected(fmt::format("remove stale socket {}: {}", socket_path.string(), os_error(errno)));
  }
  if (socket_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(socket_path.parent_path(), ec);
    if (ec) co_return base::unexpected(fmt::format("create {}: {}", socket_path.parent_path().string(), ec.message()));
    if (::chmod(socket_path.parent_path().c_str(), 0700) != 0) {
      co_return base::unexpected(fmt::format("chmod {}: {}", socket_path.parent_path().string(), os_error(errno)));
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
      probe_error = os_error(errno);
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
    co_return give_up(fmt::format("chmod {}: {}", socket_path.string(), os_error(errno)));
  }
  if (::rename(pending.c_str(), socket_path.c_str()) != 0) {
    co_return give_up(fmt::format("rename {} -> {}: {}", pending.string(), socket_path.string(), os_error(errno)));
  }
  auto serving = accept_until_stopped(std::move(acceptor), std::move(router), nullptr, shutdown, std::move(limits));
  co_await std::move(serving);
  ::unlink(socket_path.c_str());
  base::log::info(kTarget, "IPC server stopped");
  co_return base::Expected<void, std::string>{};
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
