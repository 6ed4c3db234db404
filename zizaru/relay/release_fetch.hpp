#pragma once
// HTTP GET for the release site: the signed release manifest, read whole into memory for its caller
// to verify. One request per call over connections of its own (redirects followed, at most ten),
// bounded by one total deadline that runs from the first connect to the last byte of the body, and
// by a body limit. TLS trusts the roots compiled into the program and checks the host name; the
// status is not examined, so an error page comes back as bytes and fails its caller's signature
// check.
//
// The manifest address and the trust roots are fixed in production; tests pass their own through
// ReleaseFetchOptions, a function argument that no setting, variable or file reaches.
//
// Stateless and thread-safe; each call builds its own TLS context.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kReleaseFetchTimeout{10'000};
// A manifest is a few KiB; anything near this is not one.
inline constexpr std::uint64_t kReleaseBodyLimit = 8 * 1024 * 1024;
inline constexpr int kMaxReleaseRedirects = 10;

// The product site's origin followed by "/.well-known/tavrel.json".
std::string release_manifest_url();

// The proxy URL to tunnel through for a request to `host`, nullopt for a direct connection.
using ReleaseProxyChooser = std::function<std::optional<std::string>(const std::string& host)>;

// The conventional proxy variables of the process for HTTPS requests (WSS_PROXY skipped, NO_PROXY
// honoured), as the release fetch uses them when its caller chose no proxy.
ReleaseProxyChooser environment_release_proxy();

struct ReleaseFetchOptions {
  std::string url = release_manifest_url();
  std::vector<std::string> root_pems;  // empty: the compiled-in roots
  std::chrono::milliseconds timeout = kReleaseFetchTimeout;
  std::uint64_t body_limit = kReleaseBodyLimit;
  std::optional<std::string> user_agent;  // no User-Agent header when absent
  ReleaseProxyChooser proxy = environment_release_proxy();
};

// One answer to a GET, after redirects: its status and its body.
struct ReleaseResponse {
  unsigned status = 0;
  std::string body;
};

// Why a GET got no full answer, with the cause alone so that each caller words it its own way.
struct ReleaseFetchFailure {
  enum class Stage : std::uint8_t {
    kRuntime,  // the single-threaded runtime of a blocking call could not be made
    kFetch,    // connecting, the tunnel, TLS, a redirect or the answer's head (the deadline included)
    kBody,     // reading the body, or the body passing the limit
  };
  Stage stage = Stage::kFetch;
  std::string cause;  // "response larger than {limit} bytes" past the limit

  // "cannot create runtime: {cause}", "fetch: {cause}" or "body: {cause}".
  std::string text() const;
};

// The answer to a GET of `options.url`, whatever its status.
asio::awaitable<base::Expected<ReleaseResponse, ReleaseFetchFailure>> fetch_release_response(
    ReleaseFetchOptions options);

// fetch_release_response on a single-threaded runtime made for the call.
base::Expected<ReleaseResponse, ReleaseFetchFailure> fetch_release_response_blocking(ReleaseFetchOptions options);

// The body bytes, whatever the status, or a text: "fetch: {cause}" when connecting, the tunnel,
// TLS, a redirect or the answer's head failed (the deadline included), "body: {cause}" when reading
// the body failed, "body: response larger than {limit} bytes" past the limit.
asio::awaitable<base::Expected<std::string, std::string>> fetch_release_manifest(ReleaseFetchOptions options = {});

// fetch_release_manifest on a single-threaded runtime made for the call. A runtime that cannot be
// made gives "cannot create runtime: {system error}" and nothing is fetched.
base::Expected<std::string, std::string> fetch_release_manifest_blocking(ReleaseFetchOptions options = {});

}  // namespace tavrel::zizaru
