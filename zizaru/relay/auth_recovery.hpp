#pragma once
// Short-link authentication recovery and what it shares with the relay connection: the auth-token
// cache, the change-notification cell, and AuthRecoveryState.
//
// The token lives in an AuthTokenCache, never in the process environment: writing the environment
// while other threads read it is undefined behaviour, and every child would inherit the token. The
// process entry moves TAVREL_AUTH_TOKEN into the daemon's cache once (seed_auth_token_cache).
// All types here are thread-safe.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/runtime/monitor.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

class AuthTokenCache {
 public:
  AuthTokenCache() = default;
  ~AuthTokenCache();
  AuthTokenCache(const AuthTokenCache&) = delete;
  AuthTokenCache& operator=(const AuthTokenCache&) = delete;

  // The cached token; an empty token is a token (token mode with an empty text).
  std::optional<std::string> get() const;
  // Replaces the token; the old one is wiped.
  void set(std::string token);
  // Removes and wipes the token.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;  // guarded by mutex_
};

// Moves TAVREL_AUTH_TOKEN into `cache` (set but empty counts) and removes it from the environment.
// For the process entry, once, before any task reads the environment.
void seed_auth_token_cache(AuthTokenCache& cache);

// A value with a version: every write replaces the value, advances the version and wakes every
// waiter, whether or not anyone listens.
class WatchCell {
 public:
  struct Seen {
    std::uint64_t value;
    std::uint64_t version;
  };
  Seen read() const;
  void write(std::uint64_t value);
  // Wakes every waiter for good; changed() then reports false.
  void close();
  // Completes when the version has moved past `seen_version` (true) or the cell is closed
  // (false). Honours per-operation cancellation, so it can stand inside `||`. The cell must
  // outlive the wait.
  asio::awaitable<bool> changed(std::uint64_t seen_version) const;
  // The same wait, but a wait that is itself cancelled completes with false instead of throwing:
  // for a branch of `||` that loses on nearly every pass of a loop.
  asio::awaitable<bool> changed_or_aborted(std::uint64_t seen_version) const;

 private:
  base::Monitor monitor_;
  std::uint64_t value_ = 0;    // guarded by monitor_.mutex()
  std::uint64_t version_ = 0;  // guarded by monitor_.mutex()
  bool closed_ = false;        // guarded by monitor_.mutex()
};

// Shared by the relay client loop, every connection it opens and every recovery; the loop owns it
// for its whole life, and closes the cells when it goes.
struct AuthRecoveryState {
  AuthRecoveryState() = default;
  ~AuthRecoveryState() {
    reconnect_request.close();
    auth_completed.close();
  }
  AuthRecoveryState(const AuthRecoveryState&) = delete;
  AuthRecoveryState& operator=(const AuthRecoveryState&) = delete;

  WatchCell reconnect_request;            // the generation the latest recovery asked for
  WatchCell auth_completed;               // `generation` at the latest authentication that stored a token
  std::atomic<std::uint64_t> generation{0};  // recoveries started so far
};

// How long a recovery waits for the relay connection to authenticate anew.
inline constexpr std::chrono::seconds kAuthRecoveryWait{15};

// Drops the cached token, asks the running connection to reconnect, and waits at most 15 s on
// `clock` for a new, non-empty token different from the old one. nullopt when none came (also
// when the connection authenticated without a new token, or the state's cells closed). Never fails
// otherwise.
asio::awaitable<std::optional<std::string>> recover_short_link_auth(AuthRecoveryState& state, AuthTokenCache& cache,
                                                                    base::Clock& clock);

}  // namespace tavrel::zizaru
