#pragma once
// ConnectionState: the relay connection state that the state service keeps and the relay client
// writes; OnboardingStage: the stage that status results report. Plain values.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::agent {

enum class ConnectionStateKind : std::uint8_t {
  Disconnected,
  Connecting,
  Connected,
  Reconnecting,
  ClockDrift,  // drift_secs: relay time minus local Unix time
  Degraded,
  AuthFailed,  // reason: why the relay refused authentication
};

struct ConnectionState {
  ConnectionStateKind kind = ConnectionStateKind::Disconnected;
  std::int64_t drift_secs = 0;  // meaningful in ClockDrift only
  std::string reason;           // meaningful in AuthFailed only

  static ConnectionState of(ConnectionStateKind kind) { return {kind, 0, {}}; }
  static ConnectionState clock_drift(std::int64_t drift_secs) { return {ConnectionStateKind::ClockDrift, drift_secs, {}}; }
  static ConnectionState auth_failed(std::string reason) { return {ConnectionStateKind::AuthFailed, 0, std::move(reason)}; }

  // The name that status results, health details and metrics show: ClockDrift shows as
  // "Reconnecting".
  std::string_view display_name() const;
  // "Disconnected", "ClockDrift { drift_secs: -5 }", "AuthFailed(\"...\")".
  std::string debug() const;

  bool operator==(const ConnectionState&) const = default;
};

enum class OnboardingStage : std::uint8_t { Installed, IdentityCreated, RelayConnecting, InviteReady };

// "installed", "identity_created", "relay_connecting", "invite_ready".
std::string_view onboarding_stage_text(OnboardingStage stage);

}  // namespace tavrel::agent
