/*
 * Gets a fresh auth token after a short-link request was rejected, by making the relay connection
 * authenticate again. A recovery empties the shared token cache, takes the next generation number
 * and writes it to reconnect_request, then waits until the cache holds a usable token,
 * auth_completed reports that generation or a later one, or the time is up. The cells pair each
 * value with a version, so a write that lands between a read and the following wait is still
 * noticed.
 */
#include "zizaru/relay/auth_recovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <cstdlib>
#include <span>
#include <variant>

#include "base/log/log.hpp"
#include "base/runtime/strand.hpp"
#include "protocol/compact_reader.hpp"

namespace tavrel::zizaru {

namespace {

constexpr std::string_view kTokenRecoveryTarget = "tavrel_zizaru::auth_recovery";
constexpr const char* kTokenVariable = "TAVREL_AUTH_TOKEN";

// The bytes are zeroed while the string still owns them; reset alone would hand the memory back
// with the token in it. Callers sharing the cache must hold its mutex.
void wipe(std::optional<std::string>& token) {
  if (token) sodium_memzero(token->data(), token->size());
  token.reset();
}

// With no earlier token `old` is empty, and any non-empty UTF-8 token will do.
bool usable_new_token(const std::optional<std::string>& token, const std::string& old) {
  if (!token || token->empty() || *token == old) return false;
  return protocol::is_valid_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(token->data()), token->size()));
}

}  // namespace

AuthTokenCache::~AuthTokenCache() { wipe(token_); }

std::optional<std::string> AuthTokenCache::get() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void AuthTokenCache::set(std::string token) {
  std::lock_guard lock(mutex_);
  wipe(token_);
  token_ = std::move(token);
}

void AuthTokenCache::clear() {
  std::lock_guard lock(mutex_);
  wipe(token_);
}

void seed_auth_token_cache(AuthTokenCache& cache) {
  // The value points into the environment, so it must be copied into the cache before unsetenv.
  if (const char* value = std::getenv(kTokenVariable)) cache.set(value);
  // The only write to the environment: the token must not reach children or later readers.
  ::unsetenv(kTokenVariable);
}

WatchCell::Seen WatchCell::read() const {
  std::lock_guard lock(monitor_.mutex());
  return {value_, version_};
}

void WatchCell::write(std::uint64_t value) {
  std::lock_guard lock(monitor_.mutex());
  value_ = value;
  ++version_;
  monitor_.notify_all(0);
}

void WatchCell::close() {
  std::lock_guard lock(monitor_.mutex());
  closed_ = true;
  monitor_.notify_all(0);
}

asio::awaitable<bool> WatchCell::changed(std::uint64_t seen_version) const {
  for (;;) {
    {
      // The inner block releases the mutex before the await; held across it, the mutex could end
      // up unlocked on another thread.
      std::lock_guard lock(monitor_.mutex());
      // The version is tested before the closed flag, so a write made just before close is still
      // reported as true.
      if (version_ > seen_version) co_return true;
      if (closed_) co_return false;
    }
    auto changed = monitor_.wait(0, [&] { return version_ > seen_version || closed_; });
    co_await std::move(changed);
  }
}

asio::awaitable<bool> WatchCell::changed_or_aborted(std::uint64_t seen_version) const {
  for (;;) {
    {
      std::lock_guard lock(monitor_.mutex());
      if (version_ > seen_version) co_return true;
      if (closed_) co_return false;
    }
    auto changed = monitor_.async_wait(
        0, [&] { return version_ > seen_version || closed_; }, asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(changed);
    // A cancelled wait arrives here as an error value, thanks to as_tuple, and ends the loop.
    if (error) co_return false;
  }
}

asio::awaitable<std::optional<std::string>> recover_short_link_auth(AuthRecoveryState& state, AuthTokenCache& cache,
                                                                    base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto old_token = cache.get();
  const std::string old =
      old_token && protocol::is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(old_token->data()),
                                                     old_token->size()))
          ? *old_token
          : std::string();
  // The next authentication must prove the identity by signature, not present the rejected token.
  cache.clear();
  // fetch_add returns the count before this recovery, so the first one gets generation 1. The
  // cache must be cleared before the request is written, or the reconnecting side could still pick
  // up the rejected token.
  const std::uint64_t generation = state.generation.fetch_add(1) + 1;
  state.reconnect_request.write(generation);
  base::log::warn(kTokenRecoveryTarget, "short_link 401/403 requested relay reconnect for fresh auth_token",
                  {{"generation", generation}});

  std::uint64_t seen = state.auth_completed.read().version;
  const auto deadline = clock.steady_now() + kAuthRecoveryWait;
  for (;;) {
    auto token = cache.get();
    if (usable_new_token(token, old)) co_return token;
    // An authentication since this recovery asked, without a new token in the cache: none will come.
    const auto completed = state.auth_completed.read();
    // Version and value come from one read, so an authentication completing after it makes the
    // wait below return at once.
    seen = completed.version;
    // Later generations count too: a completion for generation 2 also ends the wait of recovery 1.
    if (completed.value >= generation) break;
    if (clock.steady_now() >= deadline) break;
    // Named locals around the await: g++ 12 may destroy a temporary of the expression twice.
    auto race = base::on_strand(clock.sleep_until(deadline) || state.auth_completed.changed(seen));
    const std::variant<std::monostate, bool> outcome = co_await std::move(race);
    // Index 0 is the timer; false from the other branch means the cell was closed. On true the
    // loop checks cache and generation again.
    if (outcome.index() == 0 || !std::get<1>(outcome)) break;
  }
  base::log::warn(kTokenRecoveryTarget, "short_link auth recovery timed out waiting for relay reconnect",
                  {{"generation", generation}});
  co_return std::nullopt;
}

}  // namespace tavrel::zizaru
