#pragma once
// StateService: the in-memory runtime state of the relay connection (connection state, time spent
// in AuthFailed, TURN credentials with their expiry, relay edge node id) and the status summary.
// Nothing is persisted; every process starts empty. The relay client is its regular writer.
//
// InMemoryStateService is thread-safe. Its locks are held only for in-memory copies, never across
// a suspension; status() runs its two COUNT(*) queries on the blocking pool, one at a time.
// status_on() runs them on a connection its caller already holds, on the caller's thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agent/core/connection_state.hpp"
#include "agent/core/error.hpp"
#include "base/time.hpp"
#include "protocol/auth_frames.hpp"

namespace tavrel::agent {

class Connection;
class Database;

inline constexpr std::string_view kAgentVersion = "0.1.22";
// Credentials with at most this many seconds left count as expiring.
inline constexpr std::uint64_t kTurnExpiringWindowSecs = 120;

struct StoredTurnCredentials {
  protocol::TurnCredentials credentials;
  std::uint64_t received_at = 0;  // Unix seconds given by the caller
  std::uint64_t expires_at = 0;   // received_at + ttl_seconds
  bool operator==(const StoredTurnCredentials&) const = default;
};

struct AgentStatus {
  std::string version;
  std::optional<std::string> relay_node_id;
  ConnectionState connection_state;
  std::uint32_t contact_count = 0;
  bool identity_exists = false;
  OnboardingStage onboarding_stage = OnboardingStage::Installed;
};

class StateService {
 public:
  virtual ~StateService() = default;
  virtual boost::asio::awaitable<Result<ConnectionState>> connection_state() = 0;
  // Replaces the state; entering AuthFailed starts the failure clock unless already in AuthFailed,
  // any other state stops it.
  virtual boost::asio::awaitable<Result<void>> set_connection_state(ConnectionState state) = 0;
  // AgentError Database when a count query fails.
  virtual boost::asio::awaitable<Result<AgentStatus>> status() = 0;
  // The same record with its counts read on `c`, which the caller holds (inside a read transaction
  // of its own, say, beside other reads); the same errors.
  virtual Result<AgentStatus> status_on(Connection& c) = 0;
  // Time since AuthFailed was first entered, or none outside it.
  virtual boost::asio::awaitable<Result<std::optional<std::chrono::nanoseconds>>> auth_failed_for() = 0;
  // A copy while unexpired; an expired entry is removed and none returned.
  virtual boost::asio::awaitable<Result<std::optional<StoredTurnCredentials>>> turn_credentials() = 0;
  virtual boost::asio::awaitable<Result<void>> set_turn_credentials(protocol::TurnCredentials credentials,
                                                                    std::uint64_t now_unix_secs) = 0;
  // True when stored credentials have at most 120 seconds left (expired ones included).
  virtual boost::asio::awaitable<Result<bool>> turn_credentials_expiring() = 0;
  virtual boost::asio::awaitable<Result<void>> set_relay_node_id(std::optional<std::string> node_id) = 0;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> relay_node_id() = 0;
};

class InMemoryStateService final : public StateService {
 public:
  // `clock` (wall time for TURN expiry, monotonic time for the failure clock) must outlive the
  // service.
  explicit InMemoryStateService(std::shared_ptr<Database> db, base::Clock& clock = base::system_clock());

  boost::asio::awaitable<Result<ConnectionState>> connection_state() override;
  boost::asio::awaitable<Result<void>> set_connection_state(ConnectionState state) override;
  boost::asio::awaitable<Result<AgentStatus>> status() override;
  Result<AgentStatus> status_on(Connection& c) override;
  boost::asio::awaitable<Result<std::optional<std::chrono::nanoseconds>>> auth_failed_for() override;
  boost::asio::awaitable<Result<std::optional<StoredTurnCredentials>>> turn_credentials() override;
  boost::asio::awaitable<Result<void>> set_turn_credentials(protocol::TurnCredentials credentials,
                                                            std::uint64_t now_unix_secs) override;
  boost::asio::awaitable<Result<bool>> turn_credentials_expiring() override;
  boost::asio::awaitable<Result<void>> set_relay_node_id(std::optional<std::string> node_id) override;
  boost::asio::awaitable<Result<std::optional<std::string>>> relay_node_id() override;

 private:
  // The record around counts read elsewhere: the version, the state and node id of this moment.
  AgentStatus record(bool identity_exists, std::uint32_t contact_count) const;

  const std::shared_ptr<Database> db_;
  base::Clock& clock_;
  // One lock for the state and its failure clock, so that a change of state and the start or stop
  // of the clock are seen together.
  mutable std::mutex state_mutex_;
  ConnectionState connection_state_;                 // guarded by state_mutex_
  std::optional<base::SteadyTime> auth_failed_since_;  // guarded by state_mutex_
  mutable std::shared_mutex turn_mutex_;
  std::optional<StoredTurnCredentials> turn_;  // guarded by turn_mutex_
  mutable std::shared_mutex node_mutex_;
  std::optional<std::string> relay_node_id_;  // guarded by node_mutex_
};

}  // namespace tavrel::agent
