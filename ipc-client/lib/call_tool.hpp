#pragma once
// call_tool: has the running daemon execute one tool, over one connection to its local HTTP API.
//
// The request is written by hand: "POST /api/v1/tool/{name} HTTP/1.1" (the name percent-encoded
// outside A-Za-z0-9-._~, which leaves catalogue names as they are), Content-Type, Content-Length,
// on TCP "Authorization: Bearer {token}", "Connection: close", no Host line; the arguments as a
// compact JSON body. The reply is read until the daemon closes the connection; its status line and
// headers are skipped and the body after the first blank line is read as a DaemonEnvelope. Nothing
// is kept between calls and nothing is retried; any number of calls may run at once.
//
// Every wait is bounded on the caller's clock (CallLimits), so a daemon that accepts and never
// answers costs a caller at most the reply limit, and a test's ManualClock drives the bounds.

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/time.hpp"
#include "ipc-client/lib/client_error.hpp"
#include "ipc-client/lib/endpoint.hpp"

namespace tavrel::ipc {

struct CallLimits {
  // Resolving and connecting. Past it: Io "connect timed out after {s} s", which callers treat as
  // an unreachable daemon.
  base::Nanos connect = std::chrono::seconds(5);
  // From the connection, as the request is written, to the daemon's close. Past it: Response
  // "no reply from the daemon within {s} s" (the daemon may still run the tool).
  base::Nanos reply = std::chrono::seconds(120);
  // A reply longer than this: Response "reply larger than {n} bytes".
  std::size_t max_reply_bytes = 64 * 1024 * 1024;
};

using CallResult = base::Expected<nlohmann::ordered_json, IpcClientError>;

// The most a call's arguments may take as JSON text: the daemon refuses a larger request body.
inline constexpr std::size_t kMaxArgumentsBytes = 2'097'152;

// The envelope's `data` (null when it has none), or:
//   Request "serialize: {e}"                  the arguments cannot be encoded (text not UTF-8);
//   Request "arguments too large: ..."        the arguments exceed kMaxArgumentsBytes: refused
//                                             before connecting, or answered 413 by the daemon;
//   Io "{system error text}"                  connecting, writing or reading failed (a write that
//                                             fails after the daemon has answered gives that answer);
//   Response "no HTTP header terminator"      the reply holds no blank line;
//   Response "deserialize: {e}"               the body is no envelope (daemon_envelope.hpp);
//   Response "daemon error {code}: {message}" the envelope carries an error, even beside a `data`;
// and the three limit texts of CallLimits. `name` goes into the path percent-encoded.
// `endpoint`, `name`, `arguments` and `clock` are borrowed until the call completes.
boost::asio::awaitable<CallResult> call_tool(const IpcEndpoint& endpoint, std::string_view name,
                                             const nlohmann::ordered_json& arguments, base::Clock& clock,
                                             CallLimits limits = {});

// The envelope part of a reply: the whole bytes read from the connection, head included, to the
// call's outcome (the last four error texts above). Pure; any bytes.
CallResult decode_reply(std::string_view reply);

}  // namespace tavrel::ipc
