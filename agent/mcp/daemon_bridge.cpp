#include "agent/mcp/daemon_bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/sse_reader.hpp"
#include "agent/notifications/channels/mcp.hpp"
#include "agent/notifications/push_params.hpp"
#include "base/path_text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/own_loop.hpp"
#include "base/runtime/strand.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"
#include "ipc-client/lib/endpoint.hpp"

namespace tavrel::agent::mcp {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Stream = asio::generic::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kBridgeTarget = "tavrel_agent::mcp";
constexpr std::string_view kUnavailable = "MCP daemon notification bridge unavailable";
constexpr std::string_view kDisconnected = "MCP daemon notification bridge disconnected";

constexpr base::Nanos kRetryWait = 30s;
constexpr base::Nanos kConnectLimit = 5s;  // connecting and writing the request
constexpr base::Nanos kHeadLimit = 5s;     // the status line; then the header block
// The daemon writes a keep-alive every 15 s, so a stream this quiet has gone away.
constexpr base::Nanos kSilenceLimit = 60s;
constexpr std::size_t kReadSize = 8192;
// An IPC token is 64 hex digits; anything far longer is not one.
constexpr std::size_t kMaxTokenFile = 4096;
constexpr std::string_view kDefaultAddress = "127.0.0.1:7179";
// Any fixed local name does: the daemon's listeners are local and name no virtual host.
constexpr std::string_view kRequestHead =
    "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n";

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

std::string errno_text(int err) { return error_text(boost::system::error_code(err, boost::system::system_category())); }


// The token of the TCP listener, trimmed, in wiped memory. The file is opened without blocking,
// so a FIFO put in its place reads as empty instead of holding the task.
base::Expected<base::LockedSecret, std::string> read_ipc_token(const std::filesystem::path& path) {
  const auto cannot_read = [&](std::string_view reason) {
    return base::unexpected(fmt::format("cannot read IPC token at {}: {}", base::path_text(path), reason));
  };
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return cannot_read(errno_text(errno));
  base::LockedSecret bytes(kMaxTokenFile + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(errno_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxTokenFile) return cannot_read(fmt::format("token file larger than {} bytes", kMaxTokenFile));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), got);
  if (!base::is_valid_utf8(text)) return cannot_read("stream did not contain valid UTF-8");
  const std::string_view token = trim_unicode_whitespace(text);
  if (token.empty()) return base::unexpected(fmt::format("empty IPC token at {}", base::path_text(path)));
  return base::LockedSecret(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
}

// Where one pass connects and what it writes there.
struct Target {
  std::string shown;                          // the socket path or the address, for error texts
  std::optional<std::filesystem::path> unix;  // the socket; TCP when empty
  std::string host;
  std::string port;
  base::LockedSecret request;  // holds the bearer on TCP
};

// The request, with "Authorization: Bearer {token}" when `bearer` is not empty.
base::LockedSecret build_request(std::span<const std::uint8_t> bearer) {
  constexpr std::string_view kAuthorization = "Authorization: Bearer ";
  const std::size_t size =
      kRequestHead.size() + (bearer.empty() ? 0 : kAuthorization.size() + bearer.size() + 2) + 2;
  base::LockedSecret request(size);
  std::uint8_t* out = request.data();
  const auto put = [&out](const void* bytes, std::size_t count) {
    std::memcpy(out, bytes, count);
    out += count;
  };
  put(kRequestHead.data(), kRequestHead.size());
  if (!bearer.empty()) {
    put(kAuthorization.data(), kAuthorization.size());
    put(bearer.data(), bearer.size());
    put("\r\n", 2);
  }
  put("\r\n", 2);
  return request;
}

// The address split at its last colon, brackets around the host removed.
base::Expected<Target, std::string> tcp_target(std::string address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return base::unexpected(fmt::format("connect {}: invalid socket address", address));
  std::string host(ipc::unbracketed_host(std::string_view(address).substr(0, colon)));
  const std::string port = address.substr(colon + 1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size()) {
    return base::unexpected(fmt::format("connect {}: invalid port value", address));
  }
  Target target;
  target.shown = std::move(address);
  target.host = std::move(host);
  target.port = port;
  return target;
}

// Steps 2 to 4 of a pass: the transport, the token and the request.
base::Expected<Target, std::string> choose_target(const std::filesystem::path& data_dir, const base::EnvReader& env) {
  const std::filesystem::path socket = data_dir / "ipc.sock";
  std::error_code ignored;
  const bool forced_tcp = base::utf8_env(env, "TAVREL_IPC_TRANSPORT") == std::optional<std::string>("tcp");
  if (!forced_tcp && std::filesystem::exists(socket, ignored)) {
    Target target;
    target.shown = base::path_text(socket);
    target.unix = socket;
    target.request = build_request({});
    return target;
  }
  auto token = read_ipc_token(data_dir / "ipc-token");
  if (!token) return base::unexpected(std::move(token).error());
  auto target = tcp_target(base::utf8_env(env, "TAVREL_IPC_ADDR").value_or(std::string(kDefaultAddress)));
  if (!target) return target;
  target->request = build_request(token->span());
  return target;
}

// Connects `socket` and writes the request. Never throws, so that a race with a timer ends as
// soon as this does. The error text is the whole failure.
asio::awaitable<std::optional<std::string>> connect_and_write(Stream::socket& socket, const Target& target) {
  boost::system::error_code ec;
  if (target.unix) {
    try {
      const asio::local::stream_protocol::endpoint endpoint(target.unix->string());
      std::tie(ec) = co_await socket.async_connect(Stream::endpoint(endpoint), use_tuple);
    } catch (const boost::system::system_error& error) {
      ec = error.code();
    }
  } else {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(target.host, target.port, use_tuple);
    ec = resolve_error;
    if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
      boost::system::error_code closed;
      socket.close(closed);
      std::tie(ec) = co_await socket.async_connect(Stream::endpoint(entry.endpoint()), use_tuple);
      if (!ec) break;
    }
  }
  if (ec) co_return fmt::format("connect {}: {}", target.shown, error_text(ec));
  auto [write_error, written] = co_await asio::async_write(
      socket, asio::buffer(target.request.data(), target.request.size()), use_tuple);
  if (!write_error && written == 0) write_error = asio::error::broken_pipe;
  if (write_error) co_return fmt::format("write daemon events request: {}", error_text(write_error));
  co_return std::nullopt;
}

enum class PassEnd { kRetry, kCancelled };

// The two limits on waiting for the stream's next bytes once the body has begun: the silence limit,
// counted from the last read, and the task's token. One watcher per connection keeps them, so that
// a read is a plain read: racing each one against a sleep and the token would hand every read to
// helpers on the loop and back. The watcher sleeps until the deadline; a read that moves it later
// by no more than kRearmSlack leaves the watcher asleep, to sleep again from there when it wakes.
// When a limit is reached it cancels the pending read. Runs on the reader's strand.
class BodyWatch {
 public:
  enum class Fired : std::uint8_t { kNone, kSilence, kCancelled };

  BodyWatch(Stream::socket& socket, base::Clock& clock, base::CancellationToken cancel)
      : socket_(socket),
        clock_(clock),
        cancel_(std::move(cancel)),
        deadline_(clock.steady_now() + kSilenceLimit),
        armed_(deadline_) {}

  // Which limit was reached, if one was and no read has come since.
  Fired fired() const { return fired_; }

  // A read completed: the silence limit starts again from now.
  void read_done() {
    deadline_ = clock_.steady_now() + kSilenceLimit;
    if (fired_ == Fired::kSilence) {
      fired_ = Fired::kNone;  // the bytes came first
      wake();
    } else if (deadline_ - armed_ > kRearmSlack) {
      wake();
    }
  }

  // Never ends on its own: the connection's reader ends it by cancellation.
  asio::awaitable<void> run() {
    for (;;) {
      const base::CancellationToken rearm = rearm_;
      if (fired_ != Fired::kNone) {
        co_await rearm.cancelled();
        rearm_ = base::CancellationToken();
        continue;
      }
      armed_ = deadline_;
      auto woke = co_await (rearm.cancelled() || cancel_.cancelled() || clock_.sleep_until(armed_));
      if (woke.index() == 0) {
        rearm_ = base::CancellationToken();
      } else if (woke.index() == 1) {
        fire(Fired::kCancelled);
      } else if (clock_.steady_now() >= deadline_) {
        fire(Fired::kSilence);
      }
    }
  }

 private:
  // A deadline moved by a keep-alive, or by a read after a long quiet, is taken up at once.
  static constexpr base::Nanos kRearmSlack = 1s;

  void fire(Fired why) {
    fired_ = why;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  void wake() { rearm_.cancel(); }

  Stream::socket& socket_;
  base::Clock& clock_;
  const base::CancellationToken cancel_;
  base::SteadyTime deadline_;
  base::SteadyTime armed_;  // the deadline the watcher sleeps until
  Fired fired_ = Fired::kNone;
  base::CancellationToken rearm_;  // cancelled to make the watcher take up a new deadline
};

class Bridge {
 public:
  Bridge(std::filesystem::path data_dir, std::shared_ptr<McpOutput> output, base::CancellationToken cancel,
         base::Clock& clock, base::EnvReader env)
      : data_dir_(std::move(data_dir)),
        channel_(std::move(output)),
        cancel_(std::move(cancel)),
        clock_(clock),
        env_(std::move(env)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (cancel_.is_cancelled()) co_return;
      if (co_await pass() == PassEnd::kCancelled) co_return;
      auto wait = base::on_strand(cancel_.cancelled() || clock_.sleep_until(clock_.steady_now() + kRetryWait));
      if ((co_await std::move(wait)).index() == 0) co_return;
    }
  }

 private:
  asio::awaitable<PassEnd> pass() {
    auto target = choose_target(data_dir_, env_);
    if (!target) co_return unavailable(target.error());
    Stream::socket socket(co_await asio::this_coro::executor);
    const base::SteadyTime limit = clock_.steady_now() + kConnectLimit;
    auto attempt = base::on_strand(connect_and_write(socket, *target) || clock_.sleep_until(limit));
    auto outcome = co_await std::move(attempt);
    if (outcome.index() == 1) co_return unavailable(fmt::format("connect {}: timed out", target->shown));
    if (auto& failure = std::get<0>(outcome)) co_return unavailable(*failure);
    target->request = base::LockedSecret();
    co_return co_await follow(socket);
  }

  PassEnd unavailable(const std::string& error) {
    base::log::debug(kBridgeTarget, kUnavailable, {{"error", error}});
    return PassEnd::kRetry;
  }

  PassEnd disconnected(const std::string& error) {
    base::log::warn(kBridgeTarget, kDisconnected, {{"error", error}});
    return PassEnd::kRetry;
  }

  // Steps 8 to 10: the head, then the events until the stream ends, fails or the token is cancelled.
  asio::awaitable<PassEnd> follow(Stream::socket& socket) {
    EventStreamReader reader;
    std::array<char, kReadSize> buffer{};
    if (auto end = co_await follow_head(socket, reader, buffer)) co_return *end;
    BodyWatch watch(socket, clock_, cancel_);
    const auto executor = co_await asio::this_coro::executor;
    auto [order, failure, end, watch_end] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, follow_body(socket, reader, buffer, watch), asio::deferred),
            asio::co_spawn(executor, watch.run(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)watch_end;
    if (failure) std::rethrow_exception(failure);
    co_return end;
  }

  // The head, and the events that came with it, until the reader needs bytes of the body (nothing
  // then) or the pass ends. Each read races the limit of its part of the head.
  asio::awaitable<std::optional<PassEnd>> follow_head(Stream::socket& socket, EventStreamReader& reader,
                                                      std::array<char, kReadSize>& buffer) {
    auto phase = reader.phase();
    base::SteadyTime deadline = clock_.steady_now() + kHeadLimit;
    for (;;) {
      if (auto end = co_await take_steps(reader)) co_return end;
      if (reader.phase() == EventStreamReader::Phase::kBody) co_return std::nullopt;
      if (reader.phase() != phase) {
        phase = reader.phase();
        deadline = clock_.steady_now() + kHeadLimit;
      }
      auto race = base::on_strand(socket.async_read_some(asio::buffer(buffer), use_tuple) || clock_.sleep_until(deadline));
      auto got = co_await std::move(race);
      if (got.index() == 1) co_return disconnected(fmt::format("{}: timed out", reader.read_error_context()));
      const auto [ec, n] = std::get<0>(got);
      if (auto end = take_read(reader, ec, std::string_view(buffer.data(), n))) co_return end;
    }
  }

  // The body, read by plain reads while `watch` keeps the limits.
  asio::awaitable<PassEnd> follow_body(Stream::socket& socket, EventStreamReader& reader,
                                       std::array<char, kReadSize>& buffer, BodyWatch& watch) {
    for (;;) {
      if (auto end = co_await take_steps(reader)) co_return *end;
      // Only here, waiting for the next line, does the token end the task.
      if (auto end = ended_by(watch.fired())) co_return *end;
      const auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec == asio::error::operation_aborted) {
        if (auto end = ended_by(watch.fired())) co_return *end;
      }
      watch.read_done();
      if (auto end = take_read(reader, ec, std::string_view(buffer.data(), n))) co_return *end;
    }
  }

  std::optional<PassEnd> ended_by(BodyWatch::Fired fired) {
    switch (fired) {
      case BodyWatch::Fired::kCancelled: return PassEnd::kCancelled;
      case BodyWatch::Fired::kSilence: return disconnected("read push SSE: no data for 60 s");
      case BodyWatch::Fired::kNone: break;
    }
    return std::nullopt;
  }

  // The reader's steps until it needs bytes: how the pass ends, or nothing when it is to read on.
  asio::awaitable<std::optional<PassEnd>> take_steps(EventStreamReader& reader) {
    for (;;) {
      auto step = reader.next();
      if (auto* event = std::get_if<SseEvent>(&step)) {
        co_await forward(*event);
        if (cancel_.is_cancelled()) co_return PassEnd::kCancelled;
        continue;
      }
      if (std::holds_alternative<EventStreamReader::Ended>(step)) co_return PassEnd::kRetry;
      if (auto* failed = std::get_if<EventStreamReader::Failed>(&step)) co_return disconnected(failed->error);
      co_return std::nullopt;
    }
  }

  // A read's outcome handed to the reader: how the pass ends when the read failed, else nothing.
  std::optional<PassEnd> take_read(EventStreamReader& reader, const boost::system::error_code& ec,
                                   std::string_view bytes) {
    if (ec == asio::error::eof) {
      reader.finish();
    } else if (ec) {
      return disconnected(fmt::format("{}: {}", reader.read_error_context(), error_text(ec)));
    } else {
      reader.feed(bytes);
    }
    return std::nullopt;
  }

  // One event: parsed, its preview shortened, and delivered unless its kind stays behind. An event
  // whose data is no PushParams (the lagged notice among them) is dropped without a word; so is a
  // failed delivery, which the channel logs itself.
  asio::awaitable<void> forward(const SseEvent& event) {
    auto params = notifications::read_push_params(event.data);
    if (!params) co_return;
    if (params->preview) params->preview = notifications::truncate_preview(*params->preview);
    switch (params->type) {
      case NotificationKind::MobileDegraded:
      case NotificationKind::MobileRefresh:
      case NotificationKind::MobileHeartbeat:
        co_return;
      default:
        break;
    }
    const McpNotification notification{std::move(*params), std::string(notifications::kCustomNotificationMethod)};
    (void)co_await channel_.deliver(notification);
  }

  const std::filesystem::path data_dir_;
  notifications::McpChannel channel_;
  const base::CancellationToken cancel_;
  base::Clock& clock_;
  const base::EnvReader env_;
};

// The coroutine is file-local, as Bridge is, so that its frame may hold one.
asio::awaitable<void> bridge_until_cancelled(std::filesystem::path data_dir, std::shared_ptr<McpOutput> output,
                                             base::CancellationToken cancel, base::Clock& clock, base::EnvReader env) {
  Bridge bridge(std::move(data_dir), std::move(output), std::move(cancel), clock, std::move(env));
  // On one strand for its whole life, the races of every wait run where the bridge already is
  // instead of moving to a strand of their own and back for each read.
  co_await base::on_strand(bridge.run());
}

}  // namespace

asio::awaitable<void> run_daemon_notification_bridge(std::filesystem::path data_dir, std::shared_ptr<McpOutput> output,
                                                     base::CancellationToken cancel, base::Clock& clock,
                                                     base::EnvReader env) {
  // On a loop of its own: each event is a read completed in the reactor, and on a loop shared by
  // several threads each would wake a second thread to take the reactor over.
  return base::on_own_loop(
      bridge_until_cancelled(std::move(data_dir), std::move(output), std::move(cancel), clock, std::move(env)));
}

}  // namespace tavrel::agent::mcp
