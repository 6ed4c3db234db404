// Whether a profile's daemon runs, judged without talking to it: by the lock it holds, or by whether
// its TCP endpoint accepts a connection.
#include "zizaru/config/profiles_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>

#include "base/runtime/strand.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;

// Only a lock held through another open of the file counts as running. A lock file that nobody
// holds gives stopped, so its mere presence proves nothing.
std::string_view probe_lock_file(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / "zizaru.lock";
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return "stopped";
  // Opened without O_CREAT, so probing does not create a lock file.
  const base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return "unknown";
  // LOCK_NB makes the probe return at once instead of waiting for the holder to let go.
  // EWOULDBLOCK is the one error that proves a holder; other errors leave the state open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? "running" : "unknown";
  ::flock(fd.get(), LOCK_UN);  // a failed release goes with the close below
  return "stopped";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits are enough for 65535. A number such as 70000 passes this test but fails in
  // from_chars, being out of range for the 16-bit type.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The whole text must be consumed: 80x stops at the x and is refused.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port"; nothing else (no host names: the probe must not resolve).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    // In [::1]:8080 the match is at 4, so the address is the 3 characters from 1 and the port
    // starts at 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return ip::tcp::endpoint(address, *port);
  }
  // An IPv6 address without brackets also reaches this point and is refused by make_address_v4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return ip::tcp::endpoint(address, *port);
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::string_view> connect_probe(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // The first to finish cancels the other. With as_tuple a failed connect finishes normally with
  // its error code, so a refusal ends the race at once instead of waiting out the 200 ms.
  auto race = base::on_strand(std::move(connect) || wait_for(std::chrono::milliseconds(200)));
  const auto outcome = co_await std::move(race);
  // Index 1 is the timer: a silent endpoint proves neither state.
  if (outcome.index() == 1) co_return "unknown";
  const auto [err] = std::get<0>(outcome);
  if (!err) co_return "running";
  // A refusal means the host answered and nothing listens on that port; errors such as an
  // unreachable network say nothing about the daemon.
  co_return err == asio::error::connection_refused ? "stopped" : "unknown";
}

std::string_view probe_endpoint(std::string_view endpoint_text) {
  const auto endpoint = parse_socket_address(endpoint_text);
  if (!endpoint) return "unknown";
  // The registry's callers are synchronous: a loop of our own, for the one connect.
  asio::io_context io;
  // Stays unknown if the coroutine ends with an exception.
  std::string_view state = "unknown";
  asio::co_spawn(io, connect_probe(*endpoint), [&](std::exception_ptr failed, std::string_view got) {
    if (!failed) state = got;
  });
  // Returns once the probe has finished and its handler has run, so the handler's reference to
  // state is still valid when it writes.
  io.run();
  return state;
}

}  // namespace

std::string_view probe_daemon_state(const ProfileRecord& record) {
  if (record.ipc_transport == IpcTransport::kUds) return probe_lock_file(record.data_dir);
  return probe_endpoint(record.ipc_endpoint);
}

}  // namespace tavrel::zizaru
