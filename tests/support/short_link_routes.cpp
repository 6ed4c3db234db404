/*
 * Serves the short-link routes from one handler that tests steer and inspect while it runs. A
 * request is matched to a route and recorded, then meets the forbid rule, the scripted answers,
 * and last the real handling with its token check and the store. The test-facing methods and the
 * handler share one State: its mutex guards the steering data and the records, while the store
 * locks itself. Tokens, scripts and rules therefore take effect from the next request on, even
 * after the handler was handed out.
 */
#include "tests/support/short_link_routes.hpp"

#include <boost/beast/http/verb.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

namespace tavrel::test {

namespace http = boost::beast::http;

void ShortLinkStore::put(const std::string& lookup_id, StoredShortLink entry) {
  std::lock_guard lock(mutex_);
  // Publishing an id again replaces its entry without an error.
  entries_[lookup_id] = std::move(entry);
}

bool ShortLinkStore::erase(const std::string& lookup_id) {
  std::lock_guard lock(mutex_);
  return entries_.erase(lookup_id) > 0;
}

std::optional<StoredShortLink> ShortLinkStore::find(const std::string& lookup_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(lookup_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so a test can walk it while the handler goes on changing the store.
std::map<std::string, StoredShortLink> ShortLinkStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// `name` must be in lower case, as the handler records names that way. A missing header and an
// empty one both give an empty string.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Held by shared pointer and captured in the handler, so it outlives the ShortLinkRoutes object if
// the handler does. The clock is not owned and must live as long as the handler is used.
struct ShortLinkRoutes::State {
  const base::Clock* clock = nullptr;
  ShortLinkStore store;
  mutable std::mutex mutex;
  // Below guarded by mutex.
  std::set<std::string> tokens;
  // Called with the mutex held, so it must not call back into ShortLinkRoutes methods that take
  // the same lock: that would deadlock.
  std::function<bool(const std::string&)> token_check;
  std::map<ShortLinkRoute, std::deque<ScriptedAnswer>> scripts;
  std::map<ShortLinkRoute, std::optional<std::string>> forbidden;  // present: active; value: the refused token
  std::vector<std::pair<ShortLinkRoute, RecordedRequest>> recorded;
};

namespace {

constexpr std::string_view kPrefix = "/api/v1/invite/";
// Also starts with kPrefix; the HTTP method keeps the two routes apart. A DELETE of
// "/api/v1/invite/resolve/x" is thus a delete of the id "resolve/x".
constexpr std::string_view kResolvePrefix = "/api/v1/invite/resolve/";

TestRelay::HttpResponse answer(const TestRelay::HttpRequest& request, unsigned status, std::string body) {
  TestRelay::HttpResponse response(static_cast<http::status>(status), request.version());
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

// Upper case is refused: "00ff00ff00ff00ff" passes, "00FF00FF00FF00FF" does not.
bool is_lookup_hex(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

ShortLinkRoutes::ShortLinkRoutes(const base::Clock* clock) : state_(std::make_shared<State>()) { state_->clock = clock; }

void ShortLinkRoutes::add_token(std::string token) {
  std::lock_guard lock(state_->mutex);
  state_->tokens.insert(std::move(token));
}

void ShortLinkRoutes::accept_tokens_from(std::function<bool(const std::string&)> check) {
  std::lock_guard lock(state_->mutex);
  state_->token_check = std::move(check);
}

void ShortLinkRoutes::script(ShortLinkRoute route, ScriptedAnswer scripted) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[route].push_back(std::move(scripted));
}

void ShortLinkRoutes::forbid_until_token_changes(ShortLinkRoute route) {
  std::lock_guard lock(state_->mutex);
  // Arms the rule with no token yet; calling it again forgets a token already refused.
  state_->forbidden[route] = std::nullopt;
}

std::vector<RecordedRequest> ShortLinkRoutes::requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& [route, request] : state_->recorded) out.push_back(request);
  return out;
}

std::vector<RecordedRequest> ShortLinkRoutes::requests(ShortLinkRoute which) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& [route, request] : state_->recorded) {
    if (route == which) out.push_back(request);
  }
  return out;
}

ShortLinkStore& ShortLinkRoutes::store() { return state_->store; }

TestRelay::HttpHandler ShortLinkRoutes::handler() {
  return [state = state_](const TestRelay::HttpRequest& request) -> TestRelay::HttpResponse {
    const std::string target(request.target());
    std::optional<ShortLinkRoute> route;
    std::string lookup;
    if (request.method() == http::verb::post && target == "/api/v1/invite/publish") {
      route = ShortLinkRoute::kPublish;
    } else if (request.method() == http::verb::get && target.starts_with(kResolvePrefix)) {
      route = ShortLinkRoute::kResolve;
      lookup = target.substr(kResolvePrefix.size());
    } else if (request.method() == http::verb::delete_ && target.starts_with(kPrefix)) {
      route = ShortLinkRoute::kDelete;
      lookup = target.substr(kPrefix.size());
    }
    // Returns before the recording below, so an unmatched request never shows up in requests().
    if (!route) return answer(request, 404, R"({"error":"no such route"})");

    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = target;
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // When a header is repeated, the last value wins.
      record.headers[name] = std::string(field.value());
    }
    record.body = request.body();
    const std::string token = record.header("x-tavrel-auth-token");

    std::optional<ScriptedAnswer> scripted;
    bool forbidden = false;
    bool token_ok = false;
    {
      std::lock_guard lock(state->mutex);
      state->recorded.emplace_back(*route, record);
      if (auto it = state->forbidden.find(*route); it != state->forbidden.end()) {
        // With the rule armed, a first request with token "a" gets 403 and "a" is remembered;
        // further "a" requests get 403 too. A request with "b" erases the rule and goes on, and
        // after that "a" is no longer held back here.
        if (!it->second || *it->second == token) {
          it->second = token;
          forbidden = true;
        } else {
          state->forbidden.erase(it);
        }
      }
      // A forbidden request uses up no scripted answer; it stays queued for a later one.
      if (!forbidden) {
        if (auto& queue = state->scripts[*route]; !queue.empty()) {
          scripted = std::move(queue.front());
          queue.pop_front();
        }
      }
      token_ok = state->tokens.contains(token) || (state->token_check && state->token_check(token));
    }
    if (forbidden) return answer(request, 403, R"({"error":"forbidden"})");
    // Comes before the token check and the store, so a scripted 200 to a publish needs no valid
    // token and stores nothing.
    if (scripted) {
      auto response = answer(request, scripted->status, scripted->body);
      if (scripted->never) {
        // One day in milliseconds, 86400000, stands for never and overrides any scripted delay.
        response.set(kDelayHeader, std::to_string(24 * 3600 * 1000));
      } else if (scripted->delay.count() > 0) {
        response.set(kDelayHeader, std::to_string(scripted->delay.count()));
      }
      return response;
    }

    switch (*route) {
      case ShortLinkRoute::kPublish: {
        if (!token_ok) return answer(request, 401, R"({"error":"unauthorized"})");
        // With exceptions off, malformed JSON gives a discarded value, which fails is_object below
        // and ends in a 400.
        const nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
        // The order matters: each member is known to exist and have its type before it is read. An
        // expires_at of -1 or 1.5 is refused as not unsigned.
        if (!body.is_object() || !body.contains("lookup_id") || !body["lookup_id"].is_string() ||
            !is_lookup_hex(body["lookup_id"].get<std::string>()) || !body.contains("mailbox_id") ||
            !body["mailbox_id"].is_string() || !body.contains("ciphertext") || !body["ciphertext"].is_string() ||
            !body.contains("expires_at") || !body["expires_at"].is_number_unsigned()) {
          return answer(request, 400, R"({"error":"bad publish body"})");
        }
        state->store.put(body["lookup_id"].get<std::string>(),
                         StoredShortLink{body["mailbox_id"].get<std::string>(), body["ciphertext"].get<std::string>(),
                                         body["expires_at"].get<std::uint64_t>()});
        return answer(request, 200, R"({"ok":true})");
      }
      case ShortLinkRoute::kDelete:
        if (!token_ok) return answer(request, 401, R"({"error":"unauthorized"})");
        // The id's form is not checked here; a malformed one is simply not found.
        if (!state->store.erase(lookup)) return answer(request, 404, R"({"error":"not found"})");
        return answer(request, 200, R"({"ok":true})");
      case ShortLinkRoute::kResolve: {
        auto entry = state->store.find(lookup);
        // The expiry second itself counts as expired: with expires_at 1000 the link resolves at
        // 999 and gives 404 at 1000. Only the local copy is reset, so the entry stays in the store
        // and in snapshots.
        if (entry && state->clock != nullptr && entry->expires_at <= state->clock->unix_seconds_now()) entry.reset();
        if (!entry) return answer(request, 404, R"({"error":"not found"})");
        nlohmann::ordered_json body;
        body["ciphertext"] = entry->ciphertext;
        body["expires_at"] = entry->expires_at;
        return answer(request, 200, body.dump());
      }
    }
    return answer(request, 500, "{}");
  };
}

}  // namespace tavrel::test
