#pragma once
// The daemon's IPC listeners: HTTP/1.1 on `ipc.sock` (0600 in a 0700 directory, no token) or on TCP
// behind the bearer token of `ipc-token`. Keep-alive, one coroutine per connection; routing uses
// the raw request target with no decoding or normalisation. Connections that have not sent a whole
// request, and those idle between requests, are bounded in time and number by IpcConnectionLimits.
// On TCP a connection whose request did not carry the token is closed after its answer. An accept
// that fails for want of descriptors or memory is tried again only after a pause on the limits'
// clock: 100 ms, doubling up to 1 s, logged once until an accept succeeds again.
//
// A connection reads a request's head, asks the router, and gives it the body to read; a body the
// router left unread is drained (up to the JSON body limit, else the connection closes after the
// answer). An event stream keeps its connection until the stream ends: the listener's stop, the
// follower's close (one read stays pending and drops what the follower sends) or a failed write.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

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
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru {

// The TCP guard: paths that begin with "/healthz" pass; everything else needs "Bearer <token>" (the
// scheme compared as it stands, the token's length, then its bytes in constant time, all in the
// header's own buffer), else 401 with code 1001.
std::optional<HttpAnswer> require_bearer_token(const IpcRequest& request, std::string_view token);
// Its two halves: whether the request carries "Bearer <token>" (a header with a byte outside
// visible ASCII and tab counts as none), and what a request without it gets: nothing for a path
// that begins with "/healthz", else the 401.
bool presents_bearer_token(const IpcRequest& request, std::string_view token);
std::optional<HttpAnswer> refusal_without_token(const IpcRequest& request);

// Serves `router` on the Unix socket until `shutdown` fires. The socket is bound and made 0600
// under a temporary name, then renamed to `socket_path`, so it never exists there with a wider
// mode. Falls back to TCP 127.0.0.1:7179 when the directory refuses a probe socket. Errors are the
// failed step's text.
boost::asio::awaitable<base::Expected<void, std::string>> serve_ipc_uds(std::filesystem::path socket_path,
                                                                         Router router, base::CancellationToken shutdown,
                                                                         std::filesystem::path data_dir,
                                                                         std::shared_ptr<IpcConnectionLimits> limits);

// Serves `router` behind the bearer guard on `address` until `shutdown` fires. The token is read
// from `<data_dir>/ipc-token` once at start: "failed to read IPC token: {}". A bound address that
// is not loopback is kept, with a warning that the token and the calls travel unencrypted.
boost::asio::awaitable<base::Expected<void, std::string>> serve_ipc_tcp(std::string address, Router router,
                                                                         base::CancellationToken shutdown,
                                                                         std::filesystem::path data_dir,
                                                                         std::shared_ptr<IpcConnectionLimits> limits);

// Serves one connected Unix socket as the Unix listener serves each connection it accepts (no
// guard), until the connection ends. Runs on the caller's executor, which must be a strand.
boost::asio::awaitable<void> serve_ipc_connection(boost::asio::local::stream_protocol::socket socket, Router router,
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
