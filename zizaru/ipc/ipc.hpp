#pragma once
// The daemon's IPC listeners: HTTP/1.1 on `ipc.sock` (0600 in a 0700 directory, no token) or on TCP
// behind the bearer token of `ipc-token`. Keep-alive, one coroutine per connection; routing uses
// the raw request target with no decoding or normalisation. Connections that have not sent a whole
// request are bounded in time and number by IpcConnectionLimits.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/services/state.hpp"
#include "base/expected.hpp"
#include "base/runtime/cancellation.hpp"
#include "zizaru/ipc/http_answer.hpp"
#include "zizaru/ipc/ipc_limits.hpp"

namespace tavrel::zizaru {

struct IpcRequest {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // raw, query included
  std::optional<std::string> authorization;  // the first Authorization header
};

using Router = std::function<boost::asio::awaitable<HttpAnswer>(const IpcRequest&)>;

// GET and HEAD on /healthz, /healthz/details and /metrics; 405 (empty body) for another method on
// those paths, 404 (empty body) for any other path.
Router build_router(std::shared_ptr<agent::StateService> state);

// The TCP guard: paths that begin with "/healthz" pass; everything else needs "Bearer <token>" (the
// scheme compared as it stands, the token's length, then its bytes in constant time, all in the
// header's own buffer), else 401 with code 1001.
std::optional<HttpAnswer> require_bearer_token(const IpcRequest& request, std::string_view token);

// Serves `router` on the Unix socket until `shutdown` fires. The socket is bound and made 0600
// under a temporary name, then renamed to `socket_path`, so it never exists there with a wider
// mode. Falls back to TCP 127.0.0.1:7179 when the directory refuses a probe socket. Errors are the
// failed step's text.
boost::asio::awaitable<base::Expected<void, std::string>> serve_ipc_uds(std::filesystem::path socket_path,
                                                                         Router router, base::CancellationToken shutdown,
                                                                         std::filesystem::path data_dir,
                                                                         std::shared_ptr<IpcConnectionLimits> limits);

// Serves `router` behind the bearer guard on `address` until `shutdown` fires. The token is read
// from `<data_dir>/ipc-token` once at start: "failed to read IPC token: {}".
boost::asio::awaitable<base::Expected<void, std::string>> serve_ipc_tcp(std::string address, Router router,
                                                                         base::CancellationToken shutdown,
                                                                         std::filesystem::path data_dir,
                                                                         std::shared_ptr<IpcConnectionLimits> limits);

// Task bodies: log "IPC UDS server exited with error" / "IPC TCP server exited with error". The
// daemon hands in limits on its own clock.
boost::asio::awaitable<void> ipc_uds_server_task(
    std::filesystem::path socket_path, Router router, base::CancellationToken shutdown, std::filesystem::path data_dir,
    std::shared_ptr<IpcConnectionLimits> limits = std::make_shared<IpcConnectionLimits>());
boost::asio::awaitable<void> ipc_tcp_server_task(
    std::string address, Router router, base::CancellationToken shutdown, std::filesystem::path data_dir,
    std::shared_ptr<IpcConnectionLimits> limits = std::make_shared<IpcConnectionLimits>());

}  // namespace tavrel::zizaru
