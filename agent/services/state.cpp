/*
 * Keeps the relay connection's runtime state in memory and combines it with two database counts
 * into a status record. The state with its failure clock, the TURN credentials and the node id
 * each have their own lock, and no method holds two of them at once. status() and status_on()
 * differ only in where the counts are read; both finish in record(). Expiry is judged by the
 * injected wall clock, the time in AuthFailed by its monotonic one.
 */
#include "agent/services/state.hpp"

#include <tuple>
#include <utility>

#include "agent/storage/sql_rows.hpp"
#include "agent/storage/database.hpp"

namespace tavrel::agent {

InMemoryStateService::InMemoryStateService(std::shared_ptr<Database> db, base::Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

boost::asio::awaitable<Result<ConnectionState>> InMemoryStateService::connection_state() {
  std::lock_guard lock(state_mutex_);
  // The result is copied before the guard is destroyed, so the copy is made under the lock.
  co_return connection_state_;
}

boost::asio::awaitable<Result<void>> InMemoryStateService::set_connection_state(ConnectionState state) {
  {
    std::lock_guard lock(state_mutex_);
    if (state.kind == ConnectionStateKind::AuthFailed) {
      // A second AuthFailed keeps the moment of the first failure.
      if (connection_state_.kind != ConnectionStateKind::AuthFailed) auth_failed_since_ = clock_.steady_now();
    } else {
      auth_failed_since_.reset();
    }
    connection_state_ = std::move(state);
  }
  co_return Result<void>{};
}

namespace {

// Whether an identity row exists, and the number of contacts.
Result<std::pair<bool, std::uint32_t>> count_identity_and_contacts(Connection& c) {
  auto identities = c.query_value<std::int64_t>("SELECT COUNT(*) FROM identity");
  if (!identities) return fail(std::move(identities).error());
  auto contacts = c.query_value<std::int64_t>("SELECT COUNT(*) FROM contacts");
  if (!contacts) return fail(std::move(contacts).error());
  // A query that yields no value counts as zero: no identity, no contacts.
  return std::pair{identities->has_value() && **identities > 0,
                   contacts->has_value() ? static_cast<std::uint32_t>(**contacts) : 0u};
}

}  // namespace

// Takes the two locks one after the other, so the connection state and the node id may come from
// slightly different moments. The onboarding stage is derived here on each call and stored
// nowhere.
AgentStatus InMemoryStateService::record(bool identity_exists, std::uint32_t contact_count) const {
  AgentStatus status;
  status.version = std::string(kAgentVersion);
  {
    std::lock_guard lock(state_mutex_);
    status.connection_state = connection_state_;
  }
  status.identity_exists = identity_exists;
  status.contact_count = contact_count;
  // Without an identity the stage is Installed, whatever the connection state says.
  if (!status.identity_exists) {
    status.onboarding_stage = OnboardingStage::Installed;
  } else {
    switch (status.connection_state.kind) {
      case ConnectionStateKind::Disconnected:
        status.onboarding_stage = OnboardingStage::IdentityCreated;
        break;
      case ConnectionStateKind::Connected:
      case ConnectionStateKind::Degraded:
        status.onboarding_stage = OnboardingStage::InviteReady;
        break;
      // Every other kind lands here, AuthFailed among them, so a refused login still shows as
      // RelayConnecting.
      default:
        status.onboarding_stage = OnboardingStage::RelayConnecting;
        break;
    }
  }
  {
    std::shared_lock lock(node_mutex_);
    status.relay_node_id = relay_node_id_;
  }
  return status;
}

boost::asio::awaitable<Result<AgentStatus>> InMemoryStateService::status() {
  // Both counts in one trip to the blocking pool: a busy database would otherwise hold an I/O
  // thread for the whole busy timeout.
  Database* db = db_.get();
  // The lambda holds a plain pointer and db_ is what keeps the Database alive, so the service must
  // outlive the awaited call.
  auto count = base::spawn_blocking([db] { return db->with_connection(count_identity_and_contacts); });
  auto counted = co_await std::move(count);
  if (!counted) co_return fail(std::move(counted).error());
  co_return record(counted->first, counted->second);
}

Result<AgentStatus> InMemoryStateService::status_on(Connection& c) {
  auto counted = count_identity_and_contacts(c);
  if (!counted) return fail(std::move(counted).error());
  return record(counted->first, counted->second);
}

boost::asio::awaitable<Result<std::optional<std::chrono::nanoseconds>>> InMemoryStateService::auth_failed_for() {
  std::lock_guard lock(state_mutex_);
  if (!auth_failed_since_) co_return std::optional<std::chrono::nanoseconds>{};
  const auto elapsed = clock_.steady_now() - *auth_failed_since_;
  // Clamped so that callers never see a negative duration.
  co_return std::optional<std::chrono::nanoseconds>(std::max(elapsed, base::SteadyTime::duration::zero()));
}

boost::asio::awaitable<Result<std::optional<StoredTurnCredentials>>> InMemoryStateService::turn_credentials() {
  {
    // The shared lock serves the usual case of valid credentials. Its scope must end before the
    // exclusive lock is taken, because a shared_mutex cannot be upgraded and the thread would
    // block itself.
    std::shared_lock lock(turn_mutex_);
    if (!turn_) co_return std::optional<StoredTurnCredentials>{};
    // The expiry second itself is already too late: with expires_at 1000, a copy is returned at
    // 999 but not at 1000.
    if (clock_.unix_seconds_now() < turn_->expires_at) co_return turn_;
  }
  std::unique_lock lock(turn_mutex_);
  // Fresh credentials may have been stored since the check above: clear only what is still expired.
  if (turn_ && clock_.unix_seconds_now() >= turn_->expires_at) turn_.reset();
  if (turn_) co_return turn_;
  co_return std::optional<StoredTurnCredentials>{};
}

boost::asio::awaitable<Result<void>> InMemoryStateService::set_turn_credentials(protocol::TurnCredentials credentials,
                                                                                std::uint64_t now_unix_secs) {
  StoredTurnCredentials stored;
  // The ttl is read before `credentials` is moved from below. A ttl of 600 received at 1000
  // expires at 1600. The caller's time must be on the same Unix scale as clock_, which the later
  // checks use.
  stored.expires_at = now_unix_secs + credentials.ttl_seconds;
  stored.received_at = now_unix_secs;
  stored.credentials = std::move(credentials);
  {
    std::unique_lock lock(turn_mutex_);
    turn_ = std::move(stored);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<bool>> InMemoryStateService::turn_credentials_expiring() {
  std::shared_lock lock(turn_mutex_);
  // Nothing stored is not "expiring", so once turn_credentials() has removed an expired entry the
  // answer changes from true to false.
  if (!turn_) co_return false;
  const std::uint64_t now = clock_.unix_seconds_now();
  // The comparison keeps the unsigned subtraction from wrapping after expiry. With expires_at
  // 1600, 1479 leaves 121 (false), 1480 leaves 120 (true) and 1700 gives 0 (true).
  const std::uint64_t remaining = turn_->expires_at > now ? turn_->expires_at - now : 0;
  co_return remaining <= kTurnExpiringWindowSecs;
}

boost::asio::awaitable<Result<void>> InMemoryStateService::set_relay_node_id(std::optional<std::string> node_id) {
  {
    std::unique_lock lock(node_mutex_);
    relay_node_id_ = std::move(node_id);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<Result<std::optional<std::string>>> InMemoryStateService::relay_node_id() {
  std::shared_lock lock(node_mutex_);
  co_return relay_node_id_;
}

}  // namespace tavrel::agent
