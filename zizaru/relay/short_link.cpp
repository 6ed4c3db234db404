/*
 * Speaks the relay's invite API over HTTP: each operation fills a Request, send makes one exchange
 * of it, and the operation turns the status and body into a result or an AgentError. publish and
 * remove carry the auth token, which is copied out under a read lock just before use and wiped
 * from the request after the send. publish can replace the shared token once through the recovery
 * trigger and try again, while resolve sends no token and repeats on failures that may pass. The
 * TLS context builder and the status text are free functions that do not depend on a client.
 */
#include "zizaru/relay/short_link.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <nlohmann/json.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <utility>

#include "agent/services/short_token.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "zizaru/relay/http_exchange.hpp"

namespace tavrel::zizaru {

namespace beast = boost::beast;
namespace http = beast::http;
using agent::AgentError;
using agent::AgentErrorKind;
using agent::fail;

namespace {

constexpr std::string_view kShortLinkLogTarget = "tavrel_zizaru::short_link";
// Answers are small JSON bodies or short texts; a larger one is a faulty or hostile peer.
constexpr std::uint64_t kBodyLimit = 1 << 20;
// The number of waits also sets the number of attempts in resolve, one more than the entries here.
// Three waits mean four attempts and 3.5 seconds of sleeping at most, on top of the time the
// requests take.
constexpr std::array<std::chrono::milliseconds, 3> kResolveWaits = {std::chrono::milliseconds(500),
                                                                    std::chrono::milliseconds(1000),
                                                                    std::chrono::milliseconds(2000)};

AgentError invite_error(std::string text) { return AgentError(AgentErrorKind::kInviteLink, std::move(text)); }

}  // namespace

// What differs between the API calls. send reads it through a const reference and copies what it
// needs, so one Request can be sent again; the caller must keep it alive until send completes.
struct ShortLinkClient::Request {
  http::verb method = http::verb::get;
  std::string path;
  std::string token;    // empty: no auth header
  std::string mailbox;  // empty: no mailbox header
  std::string body;     // JSON when not empty
};

// Looks the code up in a fixed table and keeps the number in either case: 404 gives "404 Not
// Found", 599 gives "599 <unknown status code>".
std::string http_status_text(unsigned code) {
  static constexpr std::pair<unsigned, std::string_view> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [number, phrase] : kPhrases) {
    if (number == code) return std::to_string(code) + " " + std::string(phrase);
  }
  return std::to_string(code) + " <unknown status code>";
}

// Starts from a context with an empty trust store and adds the given roots, so an empty list makes
// every peer fail verification. One certificate is read from each string; further ones in the same
// string are ignored.
std::shared_ptr<asio::ssl::context> make_short_link_tls_context(const std::vector<std::string>& root_pems) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& pem : root_pems) {
    // The BIO reads the string's memory in place without copying it, so `pem` must stay unchanged
    // until the certificate has been parsed.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (cert == nullptr || X509_STORE_add_cert(store, cert) != 1) {
      base::log::error(kShortLinkLogTarget, "short-link root certificate does not load");
      std::abort();
    }
    // The store takes its own reference when it adds a certificate, so this gives up only the
    // local one.
    X509_free(cert);
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  context->set_verify_mode(asio::ssl::verify_peer);
  return context;
}

// The trailing slashes go because the API paths begin with "/": a base ending in "//" would
// otherwise give a path with three slashes in a row. The mailbox is kept as hex, the form its
// header needs.
ShortLinkClient::ShortLinkClient(std::string base_url, std::string auth_token, const protocol::MailboxId& mailbox,
                                 std::shared_ptr<asio::ssl::context> tls, base::Clock& clock,
                                 std::chrono::milliseconds timeout)
    : base_url_([&] {
        while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
        return std::move(base_url);
      }()),
      mailbox_hex_(base::hex_encode(mailbox)),
      tls_(std::move(tls)),
      clock_(clock),
      timeout_(timeout),
      token_(std::move(auth_token)) {}

// sodium_memzero is used because the compiler may drop an ordinary clearing of memory that is
// about to be freed.
ShortLinkClient::~ShortLinkClient() { sodium_memzero(token_.data(), token_.size()); }

ShortLinkClient& ShortLinkClient::with_auth_recovery(agent::AuthRecoveryTrigger trigger) {
  std::lock_guard lock(trigger_mutex_);
  trigger_ = std::move(trigger);
  return *this;
}

// Hands out a copy so that the mutex is released before the recovery runs. Recovery is awaited,
// and a std::mutex must not be held across a suspension.
agent::AuthRecoveryTrigger ShortLinkClient::trigger() {
  std::lock_guard lock(trigger_mutex_);
  return trigger_;
}

// The token is copied into the coroutine's result before the guard is destroyed, so a concurrent
// replacement cannot be seen half done. The caller owns the copy and wipes it.
asio::awaitable<std::string> ShortLinkClient::current_token() {
  auto guard = co_await token_lock_.read();
  co_return token_;
}

// Makes one exchange and judges no status: a 500 is an Answer, and only a bad base URL or a failed
// exchange gives the error text. Retries belong to the callers.
asio::awaitable<base::Expected<ShortLinkClient::Answer, std::string>> ShortLinkClient::send(const Request& req) {
  const std::optional<HttpOrigin> origin = parse_http_origin(base_url_);
  if (!origin) co_return base::unexpected(std::string("invalid base URL"));

  // A path in the base URL is kept as a prefix of the API path.
  http::request<http::string_body> request(req.method, origin->path + req.path, 11);
  if (!req.token.empty()) request.set("x-tavrel-auth-token", req.token);
  if (!req.mailbox.empty()) request.set("x-tavrel-mailbox-id", req.mailbox);
  if (!req.body.empty()) {
    request.set(http::field::content_type, "application/json");
    request.body() = req.body;
  }
  request.keep_alive(false);
  // Sets Content-Length from the body, so it has to come after the body is filled in.
  request.prepare_payload();

  HttpExchangeOptions options;
  // Counted from this send, so each retry gets the full time-out again.
  options.deadline = std::chrono::steady_clock::now() + timeout_;
  options.body_limit = kBodyLimit;
  options.tls = tls_.get();
  auto answer = co_await http_exchange(*origin, std::move(request), std::move(options));
  if (!answer) co_return base::unexpected(std::move(answer.error().text));
  co_return Answer{answer->status, std::move(answer->body)};
}

// Makes at most two sends, the second only when the first was rejected with 401 or 403 and
// recovery produced a token. The `mailbox` argument goes into the JSON body, while the header
// carries the mailbox the client was built with.
asio::awaitable<agent::Result<void>> ShortLinkClient::publish(agent::LookupId lookup_id, protocol::MailboxId mailbox,
                                                              std::vector<std::uint8_t> ciphertext,
                                                              std::uint64_t expires_at) {
  nlohmann::ordered_json body;
  body["lookup_id"] = base::hex_encode(lookup_id);
  body["mailbox_id"] = base::hex_encode(mailbox);
  body["ciphertext"] = agent::base64url_encode(ciphertext);
  body["expires_at"] = expires_at;
  Request request;
  request.method = http::verb::post;
  request.path = "/api/v1/invite/publish";
  request.mailbox = mailbox_hex_;
  request.body = body.dump();
  request.token = co_await current_token();

  // Kept for the case where recovery gives no token, so that the caller sees the original
  // rejection. If a retry is made and fails, its own answer is reported: 403 followed by 500
  // reports the 500.
  std::optional<Answer> first;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto answer = co_await send(request);
    // Wiped before the outcome is looked at, so every exit below is covered. The string keeps its
    // length but now holds zero bytes, so it must be filled again before another send.
    sodium_memzero(request.token.data(), request.token.size());
    if (!answer) co_return fail(invite_error("publish: " + answer.error()));
    if (answer->status >= 200 && answer->status <= 299) co_return agent::Result<void>{};
    if (attempt == 0) first = *answer;
    const bool rejected = answer->status == 401 || answer->status == 403;
    agent::AuthRecoveryTrigger recover = trigger();
    // Both the trigger and the callable it holds may be empty. Without either, a rejection is
    // reported like any other failed status.
    if (attempt == 0 && rejected && recover && *recover) {
      base::log::warn(kShortLinkLogTarget, "publish auth-rejected; triggering auth recovery (V016-PAIRING-PUBLISH-403)",
                      {{"status", answer->status}});
      std::optional<std::string> fresh = co_await (*recover)();
      if (fresh) {
        {
          // The inner block releases the write lock before current_token asks for the read lock;
          // held any longer, this coroutine would wait for itself. The old bytes are cleared
          // before the assignment because it may move to a new buffer and free the old one as it
          // is.
          auto guard = co_await token_lock_.write();
          sodium_memzero(token_.data(), token_.size());
          token_ = *fresh;
        }
        sodium_memzero(fresh->data(), fresh->size());
        // Read back from the shared token rather than taken from `fresh`, so a token stored
        // meanwhile by another publish is the one used.
        request.token = co_await current_token();
        continue;
      }
      // No fresh token: the first attempt's answer is the one reported.
      break;
    }
    co_return fail(invite_error("publish failed (" + http_status_text(answer->status) + "): " +
                                base::to_utf8_lossy(answer->body)));
  }
  // Reached only through the break above, which happens in the first round after `first` was set,
  // so the dereference is valid.
  co_return fail(invite_error("publish failed (" + http_status_text(first->status) + "): " + base::to_utf8_lossy(first->body)));
}

// Sends once, without retry. Unlike publish, it puts the mailbox passed by the caller in the
// header.
asio::awaitable<agent::Result<void>> ShortLinkClient::remove(agent::LookupId lookup_id, protocol::MailboxId mailbox) {
  const std::string lookup_hex = base::hex_encode(lookup_id);
  Request request;
  request.method = http::verb::delete_;
  request.path = "/api/v1/invite/" + lookup_hex;
  request.mailbox = base::hex_encode(mailbox);
  request.token = co_await current_token();
  auto answer = co_await send(request);
  sodium_memzero(request.token.data(), request.token.size());
  if (!answer) co_return fail(invite_error("delete: " + answer.error()));
  // A 404 means there is nothing left to delete, which is the state the caller wants, so repeating
  // a delete succeeds.
  if ((answer->status >= 200 && answer->status <= 299) || answer->status == 404) co_return agent::Result<void>{};
  if (answer->status == 503) {
    // A 503 can come from something that does not send this JSON, so each step is checked: a body
    // that does not parse, is no object or has another code falls through to the general error
    // below.
    const auto read = base::json::read_tree(answer->body);
    if (read && read->is_object()) {
      const nlohmann::ordered_json& parsed = *read;
      const auto code = parsed.find("code");
      if (code != parsed.end() && code->is_string() && code->get<std::string>() == "invite_delete_local_failed") {
        const auto named = parsed.find("lookup_id");
        // The id named in the answer is preferred; when it is absent or not a string, the id that
        // was requested stands in for it.
        co_return fail(AgentError::invite_delete_local_failed(
            named != parsed.end() && named->is_string() ? named->get<std::string>() : lookup_hex));
      }
    }
  }
  co_return fail(invite_error("delete failed (" + http_status_text(answer->status) + ")"));
}

// Repeats on connection failures, 404 and 5xx until the waits run out; another outcome ends the
// loop at once. The request holds no token and is sent unchanged each time.
asio::awaitable<agent::Result<agent::ResolveResponse>> ShortLinkClient::resolve(agent::LookupId lookup_id) {
  Request request;
  request.path = "/api/v1/invite/resolve/" + base::hex_encode(lookup_id);
  for (std::size_t attempt = 0;; ++attempt) {
    // True for the fourth attempt: with three waits, attempt 2 gives 3 > 3, which is false, and
    // attempt 3 gives 4 > 3. The retry branches return when it is true, which keeps
    // kResolveWaits[attempt] within its bounds.
    const bool last = attempt + 1 > kResolveWaits.size();
    auto answer = co_await send(request);
    if (!answer) {
      if (last) {
        const std::string cause = "connection: " + answer.error();
        co_return fail(invite_error("邀请链接暂时无法解析（" + cause + "），稍候几秒再试。 / Invite link could not be resolved (" +
                                    cause + "); retry in a few seconds."));
      }
      base::log::debug(kShortLinkLogTarget, "invite resolve transient connection failure; retrying",
                       {{"attempt", attempt + 1},
                        {"retry_delay_ms", static_cast<std::uint64_t>(kResolveWaits[attempt].count())},
                        {"error", answer.error()}});
    } else if (answer->status == 404) {
      // A 404 is retried because an invite just published may not be visible everywhere yet; only
      // after the last attempt does the caller get the not-yet-visible text.
      if (last) {
        co_return fail(invite_error(std::string(agent::kResolveNotYetVisible)));
      }
      base::log::debug(kShortLinkLogTarget, "invite resolve 404 (likely cross-edge replication race); retrying",
                       {{"attempt", attempt + 1},
                        {"retry_delay_ms", static_cast<std::uint64_t>(kResolveWaits[attempt].count())}});
    } else if (answer->status >= 500 && answer->status <= 599) {
      if (last) {
        const std::string status = http_status_text(answer->status);
        co_return fail(invite_error("中继暂时不可用（" + status + "），稍候几秒再试。 / Relay temporarily unavailable (" + status +
                                    "); retry in a few seconds."));
      }
      base::log::debug(kShortLinkLogTarget, "invite resolve server error; retrying",
                       {{"attempt", attempt + 1},
                        {"retry_delay_ms", static_cast<std::uint64_t>(kResolveWaits[attempt].count())},
                        {"status", answer->status}});
    } else if (answer->status >= 200 && answer->status <= 299) {
      // A 2xx answer whose JSON or base64 does not decode is final: it fails with its own prefix
      // and is not retried.
      auto body = agent::parse_resolve_body(answer->body);
      if (!body) co_return fail(invite_error("resolve json: " + body.error()));
      auto bytes = agent::base64url_decode(body->ciphertext);
      if (!bytes) co_return fail(invite_error("resolve base64: " + bytes.error()));
      co_return agent::ResolveResponse{std::move(*bytes), body->expires_at};
    } else {
      // Takes the remaining statuses, such as 400, 403 or an unfollowed 302, which fail without
      // waiting.
      co_return fail(invite_error("resolve failed (" + http_status_text(answer->status) + ")"));
    }
    // Reached only after a retryable failure that was not the last, so `attempt` is 0, 1 or 2
    // here.
    co_await clock_.sleep_for(kResolveWaits[attempt]);
  }
}

}  // namespace tavrel::zizaru
