#pragma once
// The inviter's side of invite-link pairing after the link went out: tavrel_pairing_check
// completes the answers the relay client set aside, tavrel_pairing_revoke ends a link here and
// asks the relay to forget its copy.
//
// The check takes the set-aside list out under its lock and releases it at once, so the relay
// connection can keep appending while a completion waits on the relay; the results it keeps go
// back ahead of those appended meanwhile. Two checks never interleave: a lock of their own is held
// for the whole tool.

#include <cstddef>

namespace tavrel::agent::mcp {

// Results whose completion failed for a reason a later check may not meet again (a database error,
// say) are kept, at most this many; the oldest beyond it are dropped.
inline constexpr std::size_t kKeptPairingResults = 64;

}  // namespace tavrel::agent::mcp
