#pragma once
// The display and debug texts of three small types of other subsystems: the installers' error, the
// error of one direct delivery route, and the names of skill-subscription states. None of them
// carries an HTTP status or code.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::agent {

enum class InstallerErrorKind : std::uint8_t { ManifestVerify, Host, ZizaruPath };

struct InstallerError {
  InstallerErrorKind kind;
  std::string detail;
  // "manifest signature verify failed: {}", "host installer: {}", "cannot resolve zizaru binary path: {}".
  std::string display() const;
  // The kind name and the detail as a quoted, escaped string in parentheses.
  std::string debug() const;
};

enum class TransportErrorKind : std::uint8_t { Unavailable, Io, ConstraintRefused, NotImplemented };

struct TransportError {
  TransportErrorKind kind;
  std::string detail;  // Io only
  std::string display() const;
  std::string debug() const;
};

enum class SubscriptionState : std::uint8_t { Requested, Active, Declined, Revoked };
// "Requested", "Active", "Declined", "Revoked".
std::string_view subscription_state_name(SubscriptionState state);

}  // namespace tavrel::agent
