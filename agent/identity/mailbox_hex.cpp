/*
 * Decodes hexadecimal text into a mailbox id, checking the decoded size before the copy because
 * std::copy does not bound its writes to the array.
 */
#include "agent/identity/mailbox_hex.hpp"

#include <algorithm>

#include "base/hex.hpp"

namespace tavrel::agent {

Result<protocol::MailboxId> parse_mailbox_hex(std::string_view text) {
  auto bytes = base::hex_decode(text);
  if (!bytes) return fail(AgentError(AgentErrorKind::kContact, "bad mailbox: " + bytes.error().message()));
  if (bytes->size() != 32) return fail(AgentError(AgentErrorKind::kContact, "bad mailbox length"));
  protocol::MailboxId out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tavrel::agent
