#include "ipc-client/lib/call_tool.hpp"

#include <sodium.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base/runtime/strand.hpp"
#include "base/runtime/would_block.hpp"
#include "ipc-client/lib/daemon_envelope.hpp"

namespace tavrel::ipc {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Stream = asio::generic::stream_protocol;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::string_view kHeaderTerminator = "\r\n\r\n";

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

long long whole_seconds(base::Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace call_tool_detail {

// A request part that may hold a secret (the bearer token in the head, a password among the
// arguments): its bytes are wiped when it goes away. Plain memory rather than locked pages: those
// cost a TLB flush on every thread at each call, many times the call itself.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string text) : text_(std::move(text)) {}
  ~WipedText() { sodium_memzero(text_.data(), text_.size()); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string_view view() const { return text_; }
  // Room for `size` bytes at once, so that appending never leaves a copy behind in freed memory.
  void reserve(std::size_t size) { text_.reserve(size); }
  void append(std::string_view bytes) { text_.append(bytes); }

 private:
  std::string text_;
};

}  // namespace call_tool_detail

namespace {

using call_tool_detail::WipedText;

bool travels_as_is(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The name as one path segment: every other byte as %XX, so that a space, CR, LF, '?', '#' or '/'
// in a name can neither change the route nor add to the head; the daemon decodes it back.
std::string path_segment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    if (travels_as_is(c)) {
      out.push_back(byte);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// "POST /api/v1/tool/{name} HTTP/1.1" and the headers, the bearer on TCP right after Content-Length.
void build_head(std::string_view name, std::size_t body_size, const IpcEndpoint& endpoint, WipedText& head) {
  const std::string start =
      fmt::format("POST /api/v1/tool/{} HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                  path_segment(name), body_size);
  constexpr std::string_view kAuthorization = "Authorization: Bearer ";
  constexpr std::string_view kEnd = "Connection: close\r\n\r\n";
  const Tcp* tcp = std::get_if<Tcp>(&endpoint);
  const std::string_view token = tcp != nullptr ? tcp->token.view() : std::string_view();
  head.reserve(start.size() + (tcp != nullptr ? kAuthorization.size() + token.size() + 2 : 0) + kEnd.size());
  head.append(start);
  if (tcp != nullptr) {
    head.append(kAuthorization);
    head.append(token);
    head.append("\r\n");
  }
  head.append(kEnd);
}

// Connects `socket` to the endpoint; the failure's text. Never throws, so that a race with the
// clock ends as soon as this does.
asio::awaitable<std::optional<std::string>> connect(Stream::socket& socket, const IpcEndpoint& endpoint) {
  boost::system::error_code ec;
  if (const auto* uds = std::get_if<Uds>(&endpoint)) {
    try {
      const asio::local::stream_protocol::endpoint local(uds->path.string());
      std::tie(ec) = co_await socket.async_connect(Stream::endpoint(local), use_tuple);
    } catch (const boost::system::system_error& error) {  // a path too long for a socket address
      ec = error.code();
    }
  } else {
    const auto& tcp = std::get<Tcp>(endpoint);
    if (tcp.host.empty()) co_return std::string("invalid socket address");
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [resolve_error, found] =
        co_await resolver.async_resolve(unbracketed_host(tcp.host), std::to_string(tcp.port), use_tuple);
    ec = resolve_error;
    if (!ec && found.empty()) ec = asio::error::host_not_found;
    for (const auto& entry : found) {
      boost::system::error_code closed;
      socket.close(closed);
      std::tie(ec) = co_await socket.async_connect(Stream::endpoint(entry.endpoint()), use_tuple);
      if (!ec) break;
    }
  }
  if (ec) co_return error_text(ec);
  co_return std::nullopt;
}

// What trying a connect without waiting came to: `done` with no failure once connected, `done`
// with the failure's text once refused; not `done` when the connect would have to wait.
struct ConnectAtOnce {
  bool done = false;
  std::optional<std::string> failure;
};

// A Unix socket connects or fails at once, unless the daemon's backlog is full: tried first
// without a bound, so that the usual call arms no timer for it. Whatever would wait, and an
// address this cannot form, is left to the bounded connect, which reports it as before.
ConnectAtOnce connect_unix_at_once(Stream::socket& socket, const Uds& uds) {
  std::optional<Stream::endpoint> target;
  try {
    target.emplace(asio::local::stream_protocol::endpoint(uds.path.string()));
  } catch (const boost::system::system_error&) {
    return {};
  }
  boost::system::error_code ec;
  socket.open(target->protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec && ::connect(socket.native_handle(), target->data(), static_cast<socklen_t>(target->size())) == 0) {
    return {true, std::nullopt};
  }
  const int error = ec ? 0 : errno;
  if (error == 0 || error == EAGAIN || error == EINPROGRESS || error == EINTR) {
    boost::system::error_code closed;
    socket.close(closed);
    return {};
  }
  return {true, error_text(boost::system::error_code(error, boost::system::system_category()))};
}

// Writes `bytes` whole on the non-blocking socket: what it takes at once, waiting for room only
// while it is full. A step that completes at once is not handed back through the loop.
asio::awaitable<boost::system::error_code> write_whole(Stream::socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    boost::system::error_code ec;
    const std::size_t written = socket.write_some(asio::buffer(bytes), ec);
    if (base::is_would_block(ec)) {
      std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_write, use_tuple);
      if (ec) co_return ec;
      continue;
    }
    if (!ec && written == 0) ec = asio::error::broken_pipe;  // a write that takes nothing
    if (ec) co_return ec;
    bytes.remove_prefix(written);
  }
  co_return boost::system::error_code();
}

IpcClientError arguments_too_large(std::size_t size) {
  return IpcClientError::request(fmt::format(
      "arguments too large: {} bytes; the daemon takes at most 2 MiB ({} bytes) of arguments per call", size,
      kMaxArgumentsBytes));
}

// Whether the reply's status line carries `status`.
bool has_status(std::string_view reply, std::string_view status) {
  if (!reply.starts_with("HTTP/")) return false;
  const auto space = reply.find(' ');
  return space != std::string_view::npos && reply.substr(space + 1).starts_with(status);
}

// Reads everything up to the daemon's close into `reply`, at most `max_bytes`; the failure, if
// any. The socket is non-blocking: each read takes what has arrived and waits only when nothing has.
asio::awaitable<std::optional<IpcClientError>> read_to_close(Stream::socket& socket, std::size_t max_bytes,
                                                             std::string& reply) {
  std::array<char, kReadSize> buffer{};
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (base::is_would_block(ec)) {
      std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec) co_return IpcClientError::io(error_text(ec));
      continue;
    }
    if (ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return IpcClientError::io(error_text(ec));
    if (n > max_bytes - reply.size()) {
      co_return IpcClientError::response(fmt::format("reply larger than {} bytes", max_bytes));
    }
    reply.append(buffer.data(), n);
  }
}

// A daemon that refuses a request before reading all of it answers and closes, and the rest of the
// write then fails: its answer, once read, says more than the failed write, which alone would read
// as a daemon that is not there. A whole head counts as an answer, even where the close that
// follows it reads as a reset (the request's unread rest was thrown away).
asio::awaitable<std::optional<IpcClientError>> after_failed_write(Stream::socket& socket,
                                                                  const boost::system::error_code& write_error,
                                                                  std::size_t body_size, std::size_t max_bytes,
                                                                  std::string& reply) {
  std::optional<IpcClientError> read = co_await read_to_close(socket, max_bytes, reply);
  if (read && read->kind() == IpcClientError::Kind::kResponse) co_return read;
  if (reply.find(kHeaderTerminator) == std::string::npos) co_return IpcClientError::io(error_text(write_error));
  if (has_status(reply, "413")) co_return arguments_too_large(body_size);
  co_return std::nullopt;  // read like any reply
}

// Writes the head, then the body (two writes), and reads the reply up to the daemon's close into
// `reply`, at most `max_bytes`; the failure, if any. Never throws, like connect().
asio::awaitable<std::optional<IpcClientError>> exchange(Stream::socket& socket, std::string_view head,
                                                        std::string_view body, std::size_t max_bytes,
                                                        std::string& reply) {
  for (const std::string_view bytes : {head, body}) {
    const boost::system::error_code ec = co_await write_whole(socket, bytes);
    if (ec) co_return co_await after_failed_write(socket, ec, body.size(), max_bytes, reply);
  }
  co_return co_await read_to_close(socket, max_bytes, reply);
}

// Each bound of a call is a sleep raced against the work, ending quietly when the work wins: a
// cancelled sleep that throws was a large part of a local call. It ends first without its deadline
// only when the call itself was cancelled, which ends the call as before.
void rethrow_if_cancelled(bool due) {
  if (!due) throw boost::system::system_error(asio::error::operation_aborted);
}

// Connects, writes the request and reads the reply into `reply`, each step within its bound; the
// failure, if any. Runs on a strand, where the branches of both races take turns.
asio::awaitable<std::optional<IpcClientError>> bounded_exchange(const IpcEndpoint& endpoint, std::string_view head,
                                                                std::string_view body, base::Clock& clock,
                                                                const CallLimits& limits, std::string& reply) {
  Stream::socket socket(co_await asio::this_coro::executor);
  const auto* uds = std::get_if<Uds>(&endpoint);
  const ConnectAtOnce at_once = uds != nullptr ? connect_unix_at_once(socket, *uds) : ConnectAtOnce{};
  if (at_once.failure) co_return IpcClientError::io(*at_once.failure);
  if (!at_once.done) {
    auto connected = co_await (connect(socket, endpoint) ||
                               clock.sleep_until_or_cancelled(clock.steady_now() + limits.connect));
    if (connected.index() == 1) {
      rethrow_if_cancelled(std::get<1>(connected));
      co_return IpcClientError::io(fmt::format("connect timed out after {} s", whole_seconds(limits.connect)));
    }
    if (auto& failure = std::get<0>(connected)) co_return IpcClientError::io(std::move(*failure));
  }
  boost::system::error_code non_blocking;
  if (!socket.non_blocking()) socket.non_blocking(true, non_blocking);
  if (non_blocking) co_return IpcClientError::io(error_text(non_blocking));

  // One bound for writing and reading: a daemon that stops reading is as silent as one that never
  // answers, and a request fits the socket's buffer, so the bound starts as the request is written.
  auto exchanged = co_await (exchange(socket, head, body, limits.max_reply_bytes, reply) ||
                             clock.sleep_until_or_cancelled(clock.steady_now() + limits.reply));
  if (exchanged.index() == 1) {
    rethrow_if_cancelled(std::get<1>(exchanged));
    co_return IpcClientError::response(fmt::format("no reply from the daemon within {} s", whole_seconds(limits.reply)));
  }
  co_return std::move(std::get<0>(exchanged));
}

}  // namespace

CallResult decode_reply(std::string_view reply) {
  const auto terminator = reply.find(kHeaderTerminator);
  if (terminator == std::string_view::npos) return base::unexpected(IpcClientError::response("no HTTP header terminator"));
  auto envelope = read_daemon_envelope(reply.substr(terminator + kHeaderTerminator.size()));
  if (!envelope) return base::unexpected(IpcClientError::response("deserialize: " + envelope.error()));
  if (envelope->error) {
    return base::unexpected(
        IpcClientError::response(fmt::format("daemon error {}: {}", envelope->error->code, envelope->error->message)));
  }
  if (!envelope->data) return nlohmann::ordered_json();
  return std::move(*envelope->data);
}

asio::awaitable<CallResult> call_tool(const IpcEndpoint& endpoint, std::string_view name,
                                      const nlohmann::ordered_json& arguments, base::Clock& clock,
                                      CallLimits limits) {
  std::optional<WipedText> body;
  try {
    body.emplace(arguments.dump());
  } catch (const nlohmann::json::exception& error) {
    co_return base::unexpected(IpcClientError::request(fmt::format("serialize: {}", error.what())));
  }
  // Refused here rather than sent: the daemon would refuse it only after a part had been written.
  if (body->view().size() > kMaxArgumentsBytes) co_return base::unexpected(arguments_too_large(body->view().size()));
  WipedText head;
  build_head(name, body->view().size(), endpoint, head);

  std::string reply;
  auto failure = co_await base::on_strand(bounded_exchange(endpoint, head.view(), body->view(), clock, limits, reply));
  if (failure) co_return base::unexpected(std::move(*failure));
  co_return decode_reply(reply);
}

}  // namespace tavrel::ipc
