#pragma once
// Queued feedback: the last leg of the road a feedback text takes when the feedback tool could not
// send it at once. Feedback goes as an ordinary end-to-end encrypted message to the feedback agent,
// a system contact never paired interactively: its pre-shared key is planted from a static X25519
// pair derived from this identity, and each message carries a sender introduction naming that pair,
// so that the feedback agent can recognise a sender it has never met.
//
// Both operations are coroutines that never fail: every outcome is logged (target
// tavrel_agent::mcp::faq) or, for the introduction, is simply no introduction. The core must outlive
// the call. Database statements run on the blocking pool, one per hold of the lock.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "protocol/envelope.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::mcp {

// {the identity's Ed25519 public key, the public half of derive_feedback_x25519 of its seed}; none
// when the signing key cannot be loaded, the identity record cannot be read or its public key is not
// 32 bytes. The seed copy and the derived X25519 secret are wiped before this returns.
boost::asio::awaitable<std::optional<protocol::SenderIntro>> derive_feedback_keys(AgentCore& core);

// Sends every queued feedback row, in key order, as "[Feedback] " + text to the contact whose mailbox
// id is the stored feedback_mailbox_id, each with the introduction above, and deletes a row once its
// own send was accepted. A row whose send fails stays for the next drain; so does one whose delete
// fails after its send succeeded (it will be sent again: at least once, never lost). Stops before
// sending anything when the queue cannot be read, the feedback agent is not configured, has no
// contact, has a malformed mailbox id or has no pre-shared-key session.
//
// One drain at a time per process: the daemon's start-up and upgrade-check tasks may both call this
// right after planting the key, and two overlapping drains would send every row twice. A call made
// while another runs returns at once.
boost::asio::awaitable<void> drain_and_send_queued_feedback(AgentCore& core);

}  // namespace tavrel::agent::mcp
