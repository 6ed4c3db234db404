#pragma once
// Shared by the three stage files of HandleIncoming: the log target and the per-message log texts.

#include <string>
#include <string_view>

#include "agent/use_cases/handle_incoming.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kHandleIncomingTarget = "tavrel_agent::use_cases::handle_incoming";

// Computed once per envelope; the same texts appear in every event of one message.
struct HandleIncoming::Texts {
  std::string message_id;  // 32 lower-case hex digits, also the stored message id
  std::string sender;      // the first 8 bytes of the sender mailbox as 16 hex digits
};

}  // namespace tavrel::agent
