/*
 * Builds the route table and the function that matches requests against it. build_router fills the
 * table once and then only reads it: each request walks it in order, comparing whole raw paths,
 * and the by-name tool prefix is tried after no fixed path has matched. The handlers are closures
 * that share the core and the per-router state, such as the ping limiter, across requests. The
 * clock and the proof code store are held as plain pointers and must outlive the router.
 */
#include "zizaru/ipc/router.hpp"

#include <vector>

#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "zizaru/ipc/event_stream.hpp"
#include "zizaru/ipc/health.hpp"
#include "zizaru/ipc/metrics_prom.hpp"
#include "zizaru/ipc/push_routes_http.hpp"
#include "zizaru/ipc/push_stream.hpp"
#include "zizaru/ipc/tool_routes.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;

using CoreRef = std::shared_ptr<agent::AgentCore>;
using Handler = std::function<asio::awaitable<RouterResult>(const IpcRequest&)>;

// The methods a route answers.
enum class Methods {
  kGetAndHead,  // HEAD gets the GET answer's head
  kGetOnly,     // an event stream: a HEAD would be followed as a stream and, on the push route, take the
                // only follower's place, so it is 405 like any other method
  kPost,
};

struct Route {
  std::string path;
  Methods methods = Methods::kGetAndHead;
  Handler handler;
};

bool answers(Methods methods, std::string_view method) {
  switch (methods) {
    case Methods::kGetAndHead:
      return method == "GET" || method == "HEAD";
    case Methods::kGetOnly:
      return method == "GET";
    case Methods::kPost:
      return method == "POST";
  }
  return false;
}

Methods get_or_post(bool post) { return post ? Methods::kPost : Methods::kGetAndHead; }

// The two empty strings are the content type and the body.
HttpAnswer empty(unsigned status) { return HttpAnswer{status, "", ""}; }

// The fixed routes in registration order; the generic tool route is matched by its prefix.
std::vector<Route> fixed_routes(const CoreRef& core, const ToolFront& front) {
  std::vector<Route> routes;
  routes.push_back({"/healthz", Methods::kGetAndHead, [](const IpcRequest&) -> asio::awaitable<RouterResult> {
                      co_return healthz();
                    }});
  routes.push_back({"/healthz/details", Methods::kGetAndHead, [core](const IpcRequest&) -> asio::awaitable<RouterResult> {
                      co_return co_await healthz_details(*core->state);
                    }});
  routes.push_back({"/metrics", Methods::kGetAndHead, [core](const IpcRequest& request) -> asio::awaitable<RouterResult> {
                      co_return co_await metrics_handler(*core->state, request.authorization);
                    }});
  for (const FixedToolRoute& route : fixed_tool_routes()) {
    Handler handler;
    if (route.post) {
      // The tool is copied out of the loop's `route`, and core and front are held by value, so the
      // handler needs nothing from this function once it has returned.
      handler = [core, front, tool = route.tool](const IpcRequest& request) -> asio::awaitable<RouterResult> {
        co_return co_await tool_route_post(core, front, tool, request);
      };
    } else {
      handler = [core, front, tool = route.tool](const IpcRequest& request) -> asio::awaitable<RouterResult> {
        co_return co_await tool_route_get(core, front, tool, request);
      };
    }
    routes.push_back({std::string(route.path), get_or_post(route.post), std::move(handler)});
  }
  return routes;
}

// The two event streams and the push hook's routes, after the tool routes.
void add_stream_and_push_routes(std::vector<Route>& routes, const CoreRef& core, const RouterOptions& options) {
  base::Clock* clock = options.clock;
  // One context serves the three push handlers for the router's whole life. A context made for
  // each request would start with an empty limiter and so never refuse a ping.
  auto push = std::make_shared<PushRouteContext>(PushRouteContext{
      core, options.data_dir, options.proof_codes ? options.proof_codes : &agent::process_proof_code_store(),
      std::make_shared<WindowPingLimiter>(*clock)});
  // Made once here and handed to each event stream, so that the streams of one router share it.
  auto frames = std::make_shared<NotificationFrames>();
  routes.push_back({"/api/v1/events", Methods::kGetOnly,
                    [core, clock, frames](const IpcRequest&) -> asio::awaitable<RouterResult> {
                      co_return events_sse(core, *clock, frames);
                    }});
  routes.push_back({"/v1/push/subscribe", Methods::kGetOnly,
                    [core, clock, dir = options.data_dir](const IpcRequest& request) -> asio::awaitable<RouterResult> {
                      co_return co_await push_subscribe_sse(core, request, dir, *clock);
                    }});
  routes.push_back({"/v1/push/whatsapp_window_ping", Methods::kPost,
                    [push](const IpcRequest& request) -> asio::awaitable<RouterResult> {
                      co_return co_await serve_whatsapp_window_ping(*push, request);
                    }});
  routes.push_back({"/v1/push/routes", Methods::kGetAndHead, [push](const IpcRequest& request) -> asio::awaitable<RouterResult> {
                      co_return co_await serve_push_routes_list(*push, request);
                    }});
  routes.push_back({"/v1/push/auto_register", Methods::kPost, [push](const IpcRequest& request) -> asio::awaitable<RouterResult> {
                      co_return co_await serve_auto_register(*push, request);
                    }});
}

constexpr std::string_view kToolPrefix = "/api/v1/tool/";

// Returns 0 to 15, or -1 for a character that is no hex digit; percent_decode relies on the
// negative value to leave such a "%" alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Works in a single pass and does not look again at what it has produced: "%2541" becomes "%41",
// not "A". The result may hold any byte, so a caller that needs text must check it, as
// tool_by_name does.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%41" the last index is 2 and 2 < 3 holds, while
    // "%4" fails the test and is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Router build_router(CoreRef core, RouterOptions options) {
  ToolFront front = options.tool_front;
  if (!front) {
    front = [](CoreRef c, std::string name, nlohmann::ordered_json arguments, std::string session_type,
               base::AfterAnswer& after) {
      return agent::mcp::handle_tools_call(std::move(c), std::move(name), std::move(arguments),
                                           std::move(session_type), after);
    };
  }
  std::vector<Route> table = fixed_routes(core, front);
  add_stream_and_push_routes(table, core, options);
  // std::function copies its target when a Router is copied; behind the shared pointer the copies
  // use one constant table, which concurrent requests can read without a lock.
  auto routes = std::make_shared<const std::vector<Route>>(std::move(table));
  // This lambda is a coroutine, so its captures live in the Router object and not in the frame of
  // a call. The Router must therefore outlive each call still running, and so must the request,
  // since `path` and the tool name are views into its target.
  return [core, front, routes](const IpcRequest& request) -> asio::awaitable<RouterResult> {
    const std::string_view path = request.path();
    for (const Route& route : *routes) {
      if (route.path != path) continue;
      // The path decides first: a known path with the wrong method ends here with 405 and does not
      // go on to the 404 below.
      if (!answers(route.methods, request.method)) co_return empty(405);
      co_return co_await route.handler(request);
    }
    if (path.starts_with(kToolPrefix)) {
      // An empty name is a call without a usable name: the entry answers it as an unknown tool.
      const std::string_view name = path.substr(kToolPrefix.size());
      // Tested before the method, so GET on /api/v1/tool/a/b is 404 while GET on /api/v1/tool/a is
      // 405. The path is still encoded here: a name holding "%2F" passes and gains its slash only
      // when tool_by_name decodes it.
      if (name.find('/') != std::string_view::npos) co_return empty(404);
      if (!answers(Methods::kPost, request.method)) co_return empty(405);
      co_return co_await tool_by_name(core, front, name, request);
    }
    co_return empty(404);
  };
}

}  // namespace tavrel::zizaru
