/*
 * Formats two small error structs and one state enum as text. display gives a sentence and debug
 * the variant form, in which a detail is quoted and escaped by debug_quoted. In a TransportError
 * the detail appears for Io alone and is ignored for the other kinds.
 */
#include "agent/core/other_errors.hpp"

#include "agent/core/debug_text.hpp"

namespace tavrel::agent {

std::string InstallerError::display() const {
  switch (kind) {
    case InstallerErrorKind::ManifestVerify: return "manifest signature verify failed: " + detail;
    case InstallerErrorKind::Host: return "host installer: " + detail;
    case InstallerErrorKind::ZizaruPath: return "cannot resolve zizaru binary path: " + detail;
  }
  // Reached for a kind outside the enumerators; the bare detail is still shown.
  return detail;
}

std::string InstallerError::debug() const {
  // Same order as InstallerErrorKind: Host is 1, so the detail "x" gives Host("x").
  static constexpr std::string_view kNames[] = {"ManifestVerify", "Host", "ZizaruPath"};
  return std::string(kNames[static_cast<std::size_t>(kind)]) + "(" + debug_quoted(detail) + ")";
}

std::string TransportError::display() const {
  switch (kind) {
    case TransportErrorKind::Unavailable: return "transport unavailable";
    case TransportErrorKind::Io: return "transport I/O failure: " + detail;
    case TransportErrorKind::ConstraintRefused: return "transport constraint refused fallback";
    case TransportErrorKind::NotImplemented: return "transport not yet implemented (W21.16.2 scaffold)";
  }
  // A kind outside the enumerators gives an empty text here, while InstallerError falls back to
  // its detail.
  return {};
}

std::string TransportError::debug() const {
  switch (kind) {
    case TransportErrorKind::Unavailable: return "Unavailable";
    case TransportErrorKind::Io: return "Io(" + debug_quoted(detail) + ")";
    case TransportErrorKind::ConstraintRefused: return "ConstraintRefused";
    case TransportErrorKind::NotImplemented: return "NotImplemented";
  }
  return {};
}

std::string_view subscription_state_name(SubscriptionState state) {
  // Indexed by the enum value without a bounds check, so a new state needs its name at the same
  // position.
  static constexpr std::string_view kNames[] = {"Requested", "Active", "Declined", "Revoked"};
  return kNames[static_cast<std::size_t>(state)];
}

}  // namespace tavrel::agent
