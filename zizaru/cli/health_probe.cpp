/*
 * Sends one GET /healthz to the daemon and sorts the outcome into healthy, unhealthy or
 * unreachable. probe_daemon_health picks the transport: the Unix socket if its file exists, else
 * TCP. Both probes report a failed step as unreachable with a reason, and both pass a received
 * status code to answered(), which judges it. The TCP side lets Beast parse the response, while
 * the Unix side collects raw bytes and hands them to parse_status_line.
 */
#include "zizaru/cli/health_probe.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/runtime/strand.hpp"
#include "base/utf8.hpp"
#include "zizaru/config/data_dir.hpp"
#include "zizaru/cli/text.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;
// Completions arrive as a tuple with the error code first instead of as an exception, so each step
// can turn its own error into a reason text.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The kind is left at its default, kUnreachable, and the status at 0.
DaemonHealth unreachable(std::string reason) {
  DaemonHealth h;
  h.reason = std::move(reason);
  return h;
}

// Any 2xx code counts as healthy: 204 does, while 301 and 503 give kUnhealthy. An unhealthy daemon
// did answer, so its transport and status are filled in too.
DaemonHealth answered(std::string transport, std::uint16_t status) {
  DaemonHealth h;
  h.kind = status >= 200 && status <= 299 ? DaemonHealth::Kind::kHealthy : DaemonHealth::Kind::kUnhealthy;
  h.transport = std::move(transport);
  h.status = status;
  return h;
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<DaemonHealth> probe_tcp(std::string address, std::chrono::milliseconds timeout) {
  // The last colon separates the port, so an IPv6 address may hold colons of its own: "[::1]:7179"
  // splits into "[::1]" and "7179", and the brackets are then removed because the resolver expects
  // the bare address.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return unreachable("TCP IPC unreachable: invalid address " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  beast::tcp_stream stream(executor);
  // Set once and not renewed, so the connect, the write and the header read share this one
  // deadline.
  stream.expires_after(timeout);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (rerr) co_return unreachable("TCP IPC unreachable: " + rerr.message());
  auto [cerr, ep] = co_await stream.async_connect(endpoints, use_tuple);
  if (cerr) co_return unreachable("TCP IPC unreachable: " + cerr.message());
  http::request<http::empty_body> req(http::verb::get, "/healthz", 11);
  req.set(http::field::host, address);
  auto [werr, wn] = co_await http::async_write(stream, req, use_tuple);
  if (werr) co_return unreachable("TCP IPC unreachable: " + werr.message());
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Only the status matters, so the parser is told not to expect a body after the header.
  parser.skip(true);
  auto [herr, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (herr) co_return unreachable("TCP IPC unreachable: " + herr.message());
  co_return answered(address, static_cast<std::uint16_t>(parser.get().result_int()));
}

asio::awaitable<DaemonHealth> probe_uds(std::filesystem::path socket_path, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  const asio::local::stream_protocol::endpoint endpoint(socket_path.string());
  auto connect = socket.async_connect(endpoint, use_tuple);
  // Races the connect against a timer; index 1 means that the timer won. The || operator waits for
  // the first operation that succeeds, and because use_tuple turns an I/O error into an ordinary
  // result, a refused connect ends the race at once instead of waiting out the timeout.
  auto connect_race = base::on_strand(std::move(connect) || sleep(timeout));
  auto connected = co_await std::move(connect_race);
  if (connected.index() == 1) co_return unreachable("UDS connect timeout");
  if (auto [err] = std::get<0>(connected); err) co_return unreachable("UDS connect failed: " + err.message());

  auto write = asio::async_write(socket, asio::buffer(kHealthzRequest), use_tuple);
  auto write_race = base::on_strand(std::move(write) || sleep(timeout));
  auto written = co_await std::move(write_race);
  if (written.index() == 1) co_return unreachable("UDS write failed: write timeout");
  if (auto [err, n] = std::get<0>(written); err) co_return unreachable("UDS write failed: " + err.message());

  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The size is tested before each read of up to 256 bytes, so the buffer can reach 1023 + 256 =
  // 1279 bytes at most.
  while (std::chrono::steady_clock::now() < deadline && buffer.size() <= 1023) {
    char chunk[256];
    auto read = socket.async_read_some(asio::buffer(chunk), use_tuple);
    auto read_race = base::on_strand(std::move(read) || sleep(std::chrono::milliseconds(500)));
    auto got = co_await std::move(read_race);
    // Silence for 500 ms ends the reading but is no error in itself: whatever has arrived is still
    // parsed below.
    if (got.index() == 1) break;
    auto [err, n] = std::get<0>(got);
    // Appended before the error is looked at, so the end of the stream, the normal finish after
    // "Connection: close", keeps all bytes received.
    buffer.append(chunk, n);
    if (err) break;
  }
  const auto status = parse_status_line(base::to_utf8_lossy(buffer));
  if (!status) co_return unreachable("UDS connect ok but no HTTP status returned");
  co_return answered("UDS " + base::to_utf8_lossy(socket_path.string()), *status);
}

}  // namespace

// For "HTTP/1.0 200 OK" the first token is dropped unchecked and "200" is converted. An empty
// head, or a line with a single token, gives nullopt.
std::optional<std::uint16_t> parse_status_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  auto next_token = [&]() -> std::string_view {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  next_token();
  std::string_view code = next_token();
  // std::from_chars does not accept a plus sign, so one is removed first: "+200" gives 200.
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // The whole token must be a number that fits 16 bits, so "200x" and "70000" are both rejected.
  if (ec != std::errc{} || end != code.data() + code.size()) return std::nullopt;
  return value;
}

asio::awaitable<DaemonHealth> probe_daemon_health(std::filesystem::path data_dir, std::chrono::milliseconds timeout,
                                                  base::EnvReader env) {
  const std::filesystem::path socket_path = data_dir / "ipc.sock";
  struct stat st {};
  // The file's existence alone decides. Once the socket path is chosen, a failed probe is final
  // and TCP is not tried.
  if (::stat(socket_path.c_str(), &st) == 0) co_return co_await probe_uds(socket_path, timeout);
  std::string address = base::utf8_env(env, "TAVREL_IPC_ADDR").value_or("127.0.0.1:7179");
  co_return co_await probe_tcp(std::move(address), timeout);
}

// The frame holds data_dir only by reference, so the caller must keep the path alive until the
// call below has copied it.
asio::awaitable<DaemonHealth> probe_daemon_health(const std::filesystem::path& data_dir,
                                                  std::chrono::milliseconds timeout) {
  auto probe = probe_daemon_health(data_dir, timeout, base::process_env_reader());
  co_return co_await std::move(probe);
}

asio::awaitable<DaemonHealth> probe_daemon_health() {
  co_return co_await probe_daemon_health(resolve_data_dir(), std::chrono::seconds(3));
}

}  // namespace tavrel::zizaru
