#pragma once
// The relay's short-link HTTP API for the tests, plugged into TestRelay with set_http_handler:
//   POST   /api/v1/invite/publish            stores {lookup_id, mailbox_id, ciphertext, expires_at}
//   DELETE /api/v1/invite/<lookup id>        removes it; 404 when absent
//   GET    /api/v1/invite/resolve/<id>       {"ciphertext", "expires_at"}; 404 when absent (or past
//                                            expiry on the given clock)
// Publish and delete answer 401 unless x-tavrel-auth-token is a valid token. Every request is
// recorded. Answers can be scripted per route (status, body, delay, or never), and a route can be
// made to answer 403 until a request carries another token than the first refused one.
//
// Routing is kept apart from storage: ShortLinkStore only keeps payloads. Thread-safe; the handler
// runs on the relay's thread while tests read from theirs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "tests/support/test_relay.hpp"

namespace tavrel::test {

struct StoredShortLink {
  std::string mailbox_id;
  std::string ciphertext;  // Base64 text as published
  std::uint64_t expires_at = 0;
  bool operator==(const StoredShortLink&) const = default;
};

// Published payloads by lookup id (16 hex characters). Thread-safe.
class ShortLinkStore {
 public:
  void put(const std::string& lookup_id, StoredShortLink entry);
  bool erase(const std::string& lookup_id);
  std::optional<StoredShortLink> find(const std::string& lookup_id) const;
  std::map<std::string, StoredShortLink> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, StoredShortLink> entries_;  // guarded by mutex_
};

enum class ShortLinkRoute : std::uint8_t { kPublish, kDelete, kResolve };

struct ScriptedAnswer {
  unsigned status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
  bool never = false;  // accept the request and never answer
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const;
};

class ShortLinkRoutes {
 public:
  // Expiry is checked against `clock` when one is given.
  explicit ShortLinkRoutes(const base::Clock* clock = nullptr);

  void add_token(std::string token);
  // Tokens it also accepts, asked at each request (e.g. the relay's issued tokens).
  void accept_tokens_from(std::function<bool(const std::string&)> check);
  // Queues answers for the next requests of `route`, one per request; real handling once empty.
  void script(ShortLinkRoute route, ScriptedAnswer answer);
  // 403 to requests of `route` carrying the token of the first one so refused, until one carries
  // another token; that one and all later ones are handled normally.
  void forbid_until_token_changes(ShortLinkRoute route);

  TestRelay::HttpHandler handler();
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(ShortLinkRoute route) const;
  ShortLinkStore& store();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::test
