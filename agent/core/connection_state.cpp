/*
 * Turns connection states and onboarding stages into fixed text, with a name table indexed by the
 * state's kind and special cases for the kinds that carry a value or show another name.
 */
#include "agent/core/connection_state.hpp"

#include "agent/core/debug_text.hpp"

namespace tavrel::agent {

namespace {
// The order must match ConnectionStateKind, whose value is the index: Degraded is 5 and picks the
// sixth name.
constexpr std::string_view kKindNames[] = {"Disconnected", "Connecting", "Connected", "Reconnecting",
                                           "ClockDrift",   "Degraded",   "AuthFailed"};
}

std::string_view ConnectionState::display_name() const {
  if (kind == ConnectionStateKind::ClockDrift) return "Reconnecting";
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::string ConnectionState::debug() const {
  switch (kind) {
    case ConnectionStateKind::ClockDrift:
      return DebugStruct("ClockDrift").field("drift_secs", std::to_string(drift_secs)).finish();
    case ConnectionStateKind::AuthFailed:
      return "AuthFailed(" + debug_quoted(reason) + ")";
    default:
      return std::string(kKindNames[static_cast<std::size_t>(kind)]);
  }
}

std::string_view onboarding_stage_text(OnboardingStage stage) {
  switch (stage) {
    case OnboardingStage::Installed: return "installed";
    case OnboardingStage::IdentityCreated: return "identity_created";
    case OnboardingStage::RelayConnecting: return "relay_connecting";
    case OnboardingStage::InviteReady: return "invite_ready";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "installed";
}

}  // namespace tavrel::agent
