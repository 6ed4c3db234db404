/*
 * Follows a GET from its URL to a final body: each hop parses the current URL, makes one exchange
 * through http_exchange, and either returns the answer or turns its Location into the next URL.
 * The coroutine fetch_release_response does that work, and the manifest functions wrap it, keeping
 * the body and flattening a failure into text. The blocking forms first check that an I/O reactor
 * can be made, then run the same coroutine to its end on an io_context of their own. Failures
 * travel back as values tagged with the stage they belong to.
 */
#include "zizaru/relay/release_fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "agent/site_config.hpp"
#include "base/unique_fd.hpp"
#include "zizaru/relay/http_exchange.hpp"
#include "zizaru/relay/proxy.hpp"
#include "zizaru/relay/short_link.hpp"
#include "zizaru/relay/tls_roots.hpp"

// g++ 12 reports asio's awaitable frame allocator as mismatched inside coroutines at -O2; both sides
// are asio's own operator new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tavrel::zizaru {

namespace http = boost::beast::http;

namespace {

using FetchResult = base::Expected<std::string, std::string>;

// The statuses whose Location is followed. Other 3xx codes, such as 304, are final answers and go
// back to the caller with their body.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect, resolved against the URL that answered; nullopt when it is no http
// or https URL.
std::optional<std::string> redirect_target(const std::string& current, const std::string& location) {
  // A relative Location is legal, so the reference is parsed apart from its base: "/b" answered by
  // a URL with path "/a" keeps the scheme and host and changes the path to "/b".
  auto base = boost::urls::parse_uri(current);
  auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url resolved(*base);
  if (!resolved.resolve(*reference)) return std::nullopt;
  // A fragment is for the client alone and has no place in a request, so it goes before the text
  // becomes the next URL.
  resolved.remove_fragment();
  std::string text(resolved.buffer());
  if (!parse_http_origin(text)) return std::nullopt;
  return text;
}

// An empty list selects the compiled-in roots, so it cannot be used to ask for a context that
// trusts nothing. The compiled roots are views and are copied into strings, the form the context
// builder takes.
std::vector<std::string> trust_roots(const ReleaseFetchOptions& options) {
  if (!options.root_pems.empty()) return options.root_pems;
  std::vector<std::string> roots;
  for (std::string_view pem : compiled_root_pems()) roots.emplace_back(pem);
  return roots;
}

using ResponseResult = base::Expected<ReleaseResponse, ReleaseFetchFailure>;

ReleaseFetchFailure fetch_failure(std::string cause) {
  return ReleaseFetchFailure{ReleaseFetchFailure::Stage::kFetch, std::move(cause)};
}

// The size limit is tested before the stage because it has wording of its own, built from the
// caller's limit: the default gives "response larger than 8388608 bytes". Other failures keep the
// exchange's text, and those outside the body count as fetch failures.
ReleaseFetchFailure exchange_failure(const HttpExchangeFailure& failure, std::uint64_t body_limit) {
  if (failure.body_too_large) {
    return ReleaseFetchFailure{ReleaseFetchFailure::Stage::kBody,
                               "response larger than " + std::to_string(body_limit) + " bytes"};
  }
  const auto stage = failure.stage == HttpExchangeFailure::Stage::Body ? ReleaseFetchFailure::Stage::kBody
                                                                       : ReleaseFetchFailure::Stage::kFetch;
  return ReleaseFetchFailure{stage, failure.text};
}

// Carries the answer out of the spawned coroutine. The options are taken by value and so live in
// this coroutine's frame, but `result` is a reference: its owner must stay in place until the
// io_context has finished running.
asio::awaitable<void> store_response(ReleaseFetchOptions options, std::optional<ResponseResult>& result) {
  result = co_await fetch_release_response(std::move(options));
}

}  // namespace

std::string release_manifest_url() { return std::string(agent::kSiteOrigin) + "/.well-known/tavrel.json"; }

// The environment is read when the chooser is called, not when it is made. fetch_release_response
// calls it for each hop with that hop's host, so a redirect can move from a proxied host to a
// direct one.
ReleaseProxyChooser environment_release_proxy() {
  return [](const std::string& host) -> std::optional<std::string> {
    auto chosen = resolve_proxy(ProxyTarget::Https, std::nullopt, host, process_env_reader());
    if (!chosen) return std::nullopt;
    return std::move(chosen->url);
  };
}

std::string ReleaseFetchFailure::text() const {
  switch (stage) {
    case Stage::kRuntime: return "cannot create runtime: " + cause;
    case Stage::kBody: return "body: " + cause;
    // Leaves the switch for the return below it, which also covers a value outside the
    // enumeration.
    case Stage::kFetch: break;
  }
  return "fetch: " + cause;
}

asio::awaitable<ResponseResult> fetch_release_response(ReleaseFetchOptions options) {
  // Fixed once, before the first hop, so redirects share one time budget: with the default ten
  // seconds, a first hop of seven leaves three for the rest.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Every hop uses this one context through a raw pointer, so the shared pointer must stay in the
  // coroutine's frame across all the exchanges. A root that does not load ends the process here,
  // before any connection.
  const auto tls = make_short_link_tls_context(trust_roots(options));
  std::string url = options.url;
  for (int redirects = 0;; ++redirects) {
    const std::optional<HttpOrigin> origin = parse_http_origin(url);
    if (!origin) co_return base::unexpected(fetch_failure("invalid URL " + url));
    // A request line needs a non-empty target, hence "/" for a URL without a path. The 11 is
    // Beast's notation for HTTP/1.1.
    http::request<http::string_body> request(http::verb::get, origin->path.empty() ? "/" : origin->path, 11);
    request.set(http::field::accept, "*/*");
    if (options.user_agent) request.set(http::field::user_agent, *options.user_agent);
    request.keep_alive(false);

    HttpExchangeOptions exchange;
    exchange.deadline = deadline;
    exchange.body_limit = options.body_limit;
    exchange.tls = tls.get();
    if (options.proxy) exchange.proxy_url = options.proxy(origin->bare_host);
    auto answer = co_await http_exchange(*origin, std::move(request), std::move(exchange));
    if (!answer) co_return base::unexpected(exchange_failure(answer.error(), options.body_limit));
    // A redirect status without a Location leads nowhere, so it is returned as the answer instead
    // of being reported as a failure.
    if (!is_redirect(answer->status) || answer->location.empty()) {
      co_return ReleaseResponse{answer->status, std::move(answer->body)};
    }
    // Tested after the exchange, so ten redirects allow eleven requests: the eleventh answer
    // (redirects == 10) may be final, but one more redirect fails.
    if (redirects == kMaxReleaseRedirects) co_return base::unexpected(fetch_failure("too many redirects"));
    auto next = redirect_target(url, answer->location);
    if (!next) co_return base::unexpected(fetch_failure("unusable redirect to " + answer->location));
    url = std::move(*next);
  }
}

asio::awaitable<FetchResult> fetch_release_manifest(ReleaseFetchOptions options) {
  auto response = co_await fetch_release_response(std::move(options));
  if (!response) co_return base::unexpected(response.error().text());
  co_return std::move(response->body);
}

namespace {

// The error of the first descriptor the I/O reactor needs (epoll, eventfd, timerfd) that cannot be
// opened now. Checked before Asio tries: its reactor, failing half-way through its constructor,
// unwinds through a member it has not built yet.
std::optional<int> reactor_descriptors_error() {
  // The three descriptors stay open together until the function returns, so the check asks for as
  // many free slots as the reactor needs at once. With two slots left, the first two calls succeed
  // and timerfd_create reports the error.
  const base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  // The returned value is built before the descriptors opened so far are destroyed, so closing
  // them cannot change the error reported.
  if (!epoll) return errno;
  const base::UniqueFd wakeup(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeup) return errno;
  const base::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer) return errno;
  return std::nullopt;
}

}  // namespace

// Blocks the calling thread until the fetch ends. Failing to make the runtime is a kRuntime
// failure and starts no request.
ResponseResult fetch_release_response_blocking(ReleaseFetchOptions options) {
  const auto runtime_failure = [](std::string cause) {
    return base::unexpected(ReleaseFetchFailure{ReleaseFetchFailure::Stage::kRuntime, std::move(cause)});
  };
  if (const auto error = reactor_descriptors_error()) {
    return runtime_failure(std::generic_category().message(*error));
  }
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
    // The reactor behind sockets and timers is made on first use: a timer makes it here, so that a
    // process out of descriptors fails now rather than inside the fetch.
    asio::steady_timer reactor_probe(*runtime);
  } catch (const boost::system::system_error& error) {
    return runtime_failure(error.code().message());
  }
  std::optional<ResponseResult> result;
  // The handler rethrows what escaped the coroutine, and the exception then leaves through run()
  // to the caller. Without it an escaped exception would be dropped and `result` would still be
  // empty when read.
  asio::co_spawn(*runtime, store_response(std::move(options), result), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  // Returns once the coroutine has finished and no work is left. A normal return therefore means
  // that store_response has filled `result`, which is why it is dereferenced without a test.
  runtime->run();
  return std::move(*result);
}

FetchResult fetch_release_manifest_blocking(ReleaseFetchOptions options) {
  auto response = fetch_release_response_blocking(std::move(options));
  if (!response) return base::unexpected(response.error().text());
  return std::move(response->body);
}

}  // namespace tavrel::zizaru
