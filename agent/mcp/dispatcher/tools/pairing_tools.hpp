#pragma once
// The pairing tools: pairing codes and invite links (the inviter starts), accepting either (the
// invitee answers), and the inviter's check of waiting answers and revocation of a link.
//
// They share the relay client's state through the agent core: the outbound control-frame queue
// (its lock held for one enqueue), the pending pairing-frame bucket for frames the full queue
// refused, the list of pairing results the relay client set aside, and the short-link slots a
// relay connection fills.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// The pairing-complete sentence of the accept and check answers.
inline constexpr std::string_view kPairingCompleteHint =
    "Pairing complete. Contact names show your local alias when set, otherwise the peer display name, then a "
    "Tavrel short code. If your host does not surface a push notification, ask it to check Tavrel messages.";

// tavrel_pairing_invite_create and tavrel_pairing_code_create (one tool), tavrel_pairing_invite_link_create,
// tavrel_pairing_invite_qr.
void register_pairing_code_tools(ToolRegistry& registry);
// tavrel_pairing_accept.
void register_pairing_accept_tool(ToolRegistry& registry);
// tavrel_pairing_check, tavrel_pairing_revoke.
void register_pairing_check_tools(ToolRegistry& registry);

// All three.
void register_pairing_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
