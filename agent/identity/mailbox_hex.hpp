#pragma once
// Reading a mailbox id written in hexadecimal. Pure; any thread.

#include <string_view>

#include "agent/core/error.hpp"
#include "protocol/ids.hpp"

namespace tavrel::agent {

// The 32 bytes of `text`: Contact "bad mailbox: {decoder's message}" for text that is not hex,
// Contact "bad mailbox length" for any other decoded length.
Result<protocol::MailboxId> parse_mailbox_hex(std::string_view text);

}  // namespace tavrel::agent
