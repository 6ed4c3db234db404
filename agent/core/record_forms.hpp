#pragma once
// Readers of the small records and enums that other processes send as JSON: the enums of the
// profile registry, the proof file and P2P signals, and the optional DaemonError of an IPC reply.
// Failures are values carrying the shared decoder texts ("unknown variant `x`, expected ...").
// Pure functions; safe from any thread; any input bytes are accepted without crashing.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/shared_types.hpp"
#include "base/expected.hpp"

namespace tavrel::agent {

template <class T>
using ReadResult = base::Expected<T, std::string>;

inline constexpr std::string_view kProfileModeTexts[] = {"independent", "shared"};
inline constexpr std::string_view kHostKindTexts[] = {"claude-code", "cursor", "codex",
                                                      "openclaw",    "hermes", "claude-desktop"};
inline constexpr std::string_view kProfileScopeTexts[] = {"user"};
inline constexpr std::string_view kProofHostTypeTexts[] = {"openclaw", "hermes", "unsupported"};
inline constexpr std::string_view kP2PSignalKindTexts[] = {"Offer", "Answer", "IceCandidate"};

// Reads one JSON value that must be a string equal (exactly, case-sensitively) to one of `texts`;
// its index. Another kind of value is a type error against "variant identifier"; an unknown string
// lists `texts` in order.
ReadResult<std::size_t> read_json_enum_index(std::string_view json, std::span<const std::string_view> texts);

ReadResult<ProfileMode> read_profile_mode(std::string_view json);
ReadResult<HostKind> read_host_kind(std::string_view json);
ReadResult<ProfileScope> read_profile_scope(std::string_view json);
ReadResult<ProofHostType> read_proof_host_type(std::string_view json);
ReadResult<P2PSignalKind> read_p2p_signal_kind(std::string_view json);

// The IPC client's reader of a reply's error member (ipc-client/lib/daemon_envelope.hpp).
using ipc::read_optional_daemon_error;

// The JSON texts written for the enums above.
std::string_view json_text(ProfileMode v);
std::string_view json_text(HostKind v);
std::string_view json_text(ProofHostType v);
std::string_view json_text(P2PSignalKind v);

}  // namespace tavrel::agent
