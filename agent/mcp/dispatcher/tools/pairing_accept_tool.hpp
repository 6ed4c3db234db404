#pragma once
// The pieces of tavrel_pairing_accept that decide its answer without a relay: the code a user
// typed, where the invite token sits in a pasted text, which failures are worth waiting for, and the category a refused
// invite is reported under. Pure functions; any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"

namespace tavrel::agent::mcp {

// The whole call, retries and their delays included, ends within this time on the clock: a call may
// take these 90 s, below the forwarder's 120 s reply bound.
inline constexpr std::chrono::seconds kPairingAcceptBudget{90};

// A pairing code as a user typed it, in the form the relay knows: white space and hyphens dropped
// wherever they are, letters in upper case. None when what is left is not kPairingCodeLength
// characters of the Crockford Base32 alphabet.
std::optional<std::string> typed_pairing_code(std::string_view typed);

// The token of an invite text: what follows its last "#", else the whole text, trimmed of ASCII
// white space either way.
std::string invite_token_of(std::string_view text);

// Whether `word` occurs in `text` where no ASCII letter or digit precedes it ("connect" is found in
// "not connected", "io" is not found in "verification").
bool contains_word_start(std::string_view text, std::string_view word);

// A failure that a later attempt may repair: the relay has not seen the short link yet (its
// "not found" answers, or the resolver's own give-up after them). A NotFound error names a local
// record and never counts.
bool is_propagation_miss(const AgentError& error);

// "expired", "invalid_token", "revoked", "network_error" or "unknown": by the error's kind first
// (Expired; SignatureVerification and DecryptionFailed; Blocked), then by words of its lower-cased
// display text, each matched only at the start of a word.
std::string_view accept_failure_category(const AgentError& error);

}  // namespace tavrel::agent::mcp
