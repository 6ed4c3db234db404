#pragma once
// The router that both IPC listeners serve: what a request looks like to it, what it answers (a
// whole reply, or an event stream the listener runs), and build_router with its options.
//
// The listener reads the request head, calls the router, and hands it the body through
// RequestBody: a route that takes a JSON body reads it (body_reader.hpp); the listener drains a body
// that no route read. Matching uses the raw path: no decoding, no dot segments, the query ignored.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/agent_core.hpp"
#include "agent/core/error.hpp"
#include "agent/push/proof_code.hpp"
#include "base/expected.hpp"
#include "base/runtime/after_answer.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"
#include "zizaru/ipc/http_answer.hpp"

namespace tavrel::zizaru {

// Why a body could not be read.
struct BodyFailure {
  enum class Kind {
    kTooLarge,   // declared or sent beyond the limit
    kTransport,  // the connection failed while reading; `text` is the transport's error
    kDropped,    // the request ran out of time or the listener stopped: no reply is written
  };
  Kind kind = Kind::kTransport;
  std::string text;
};

// The body of one request, read at most once. The listener's implementation answers an
// `Expect: 100-continue` with the interim 100 before its first read, and refuses a declared
// Content-Length above `limit` without reading a byte.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual boost::asio::awaitable<base::Expected<std::string, BodyFailure>> read(std::size_t limit) = 0;
  // Reads and drops the body, if any, so that the connection can carry the next request; a route
  // that takes no body calls it before its work.
  virtual boost::asio::awaitable<void> skip() = 0;
};

struct IpcRequest {
  std::string method = {};  // "GET", "HEAD", ...
  std::string target = {};  // raw, query included
  std::optional<std::string> authorization = {};  // the first of each header
  std::optional<std::string> content_type = {};
  std::optional<std::string> user_agent = {};
  std::optional<std::string> expect = {};
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  bool keep_alive = true;
  RequestBody* body = nullptr;  // the listener's; null when the request is built without one
  // Where a route leaves work for after its answer is written (the listener runs it before the
  // connection's task ends); null when the request is built without a listener, and then a route
  // runs such work itself before it answers.
  base::AfterAnswer* after_answer = nullptr;

  // The target up to its query.
  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

// How far write_at_once got.
enum class WrittenAtOnce {
  kNothing,  // nothing went out: the connection is full, the stream ended or the write failed
  kAll,
  kPart,     // the writer keeps the rest, which the body's next flush() sends
};

// The writing end of one event stream. Used on the connection's strand only, by the stream's body,
// apart from write_at_once.
class SseWriter {
 public:
  virtual ~SseWriter() = default;
  // Writes `bytes` as they are (the listener frames them as a chunk); false once the stream has
  // ended or the write failed, and then the body should return.
  virtual boost::asio::awaitable<bool> write(std::string_view bytes) = 0;
  // The same write without waiting: what the connection takes now. It may run on any thread, but
  // only while the body is suspended in a wait that no other write of the stream can overtake
  // (the body holds no write of its own in flight and makes none until it resumes), and never
  // after a kPart until flush() has run. A write that fails is left for write() to meet.
  virtual WrittenAtOnce write_at_once(std::string_view bytes) {
    (void)bytes;
    return WrittenAtOnce::kNothing;
  }
  // Sends the rest that write_at_once kept, even once the stream has ended, so that its last
  // chunk stays whole; false when that write failed.
  virtual boost::asio::awaitable<bool> flush() { co_return true; }
  // Fires when the stream must end: the listener stops, the follower closed its end or sent
  // something unreadable, or a write failed.
  virtual const base::CancellationToken& ended() const = 0;
};

// A reply that goes on until it ends: the listener writes the 200 head (content-type
// text/event-stream, cache-control no-cache; chunked, or close-delimited for an HTTP/1.0 follower)
// and runs `body` on the connection's strand with the connection's one writer. When the body
// returns, the listener writes the last chunk and closes the connection.
struct SseStream {
  std::function<boost::asio::awaitable<void>(SseWriter& writer)> body;
};

using RouterResult = std::variant<HttpAnswer, SseStream>;
using Router = std::function<boost::asio::awaitable<RouterResult>(const IpcRequest&)>;

// The tool-call entry a tool route runs: core, tool name, arguments, session type, and where it may
// leave work for after the answer.
using ToolFront = std::function<boost::asio::awaitable<agent::Result<nlohmann::ordered_json>>(
    std::shared_ptr<agent::AgentCore>, std::string, nlohmann::ordered_json, std::string, base::AfterAnswer&)>;

struct RouterOptions {
  // The directory run_daemon resolved: the token file and the push marker live there.
  std::filesystem::path data_dir = {};
  base::Clock* clock = &base::system_clock();
  // Empty: agent::mcp::handle_tools_call.
  ToolFront tool_front = {};
  // The proof codes /v1/push/auto_register redeems; null: the process's store. Outlives the router.
  agent::ProofCodeStore* proof_codes = nullptr;
};

// The routes, in this order: /healthz, /healthz/details, /metrics; the thirty fixed tool routes;
// /api/v1/events, /v1/push/subscribe, /v1/push/whatsapp_window_ping, /v1/push/routes,
// /v1/push/auto_register; POST /api/v1/tool/{name}. A GET route also answers HEAD, except the two
// event streams, which answer GET alone; another method on a known path is 405 with an empty body;
// any other path 404 with an empty body.
Router build_router(std::shared_ptr<agent::AgentCore> core, RouterOptions options);

// Percent-decodes `text`: "%" and two hex digits (either case) become that byte; a "%" not followed
// by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace tavrel::zizaru
