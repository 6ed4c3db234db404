#pragma once
// Asks a running daemon whether it is healthy with `GET /healthz`: over `ipc.sock` in the data
// directory when that file exists, else over TCP (TAVREL_IPC_ADDR or 127.0.0.1:7179, no proxy).
// Every network step is bounded by 3 seconds; the probe never fails, it classifies.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.hpp"

namespace tavrel::zizaru {

struct DaemonHealth {
  enum class Kind { kHealthy, kUnhealthy, kUnreachable };
  Kind kind = Kind::kUnreachable;
  std::string transport;  // "UDS <path>" or the TCP address; empty when unreachable
  std::uint16_t status = 0;
  std::string reason;     // when unreachable
};

// The 61-byte request sent on the Unix socket.
inline constexpr std::string_view kHealthzRequest =
    "GET /healthz HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// The status code of the first line of `head` (second blank-separated token, leading '+' allowed).
std::optional<std::uint16_t> parse_status_line(std::string_view head);

boost::asio::awaitable<DaemonHealth> probe_daemon_health();
boost::asio::awaitable<DaemonHealth> probe_daemon_health(const std::filesystem::path& data_dir,
                                                         std::chrono::milliseconds timeout);
// The same with TAVREL_IPC_ADDR read through `env`.
boost::asio::awaitable<DaemonHealth> probe_daemon_health(std::filesystem::path data_dir,
                                                         std::chrono::milliseconds timeout, base::EnvReader env);

}  // namespace tavrel::zizaru
