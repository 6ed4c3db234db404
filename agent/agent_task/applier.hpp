#pragma once
// The seam through which the inbound pipeline hands a received agent-task envelope (a Json message
// whose body carries "tr_agent_task") to the agent-task protocol. The protocol installs its applier
// in the pipeline when it exists; until then such bodies stay stored as plain Json messages.
//
// Implementations are called from any inbound task at once and must be thread-safe.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "agent/core/error.hpp"
#include "agent/services/contacts.hpp"
#include "agent/storage/database.hpp"

namespace tavrel::agent {

class AgentTaskApplier {
 public:
  virtual ~AgentTaskApplier() = default;
  // Applies one envelope from `sender`; the outcome's debug text, or the refusal. The arguments
  // live until the returned awaitable completes.
  virtual boost::asio::awaitable<Result<std::string>> apply_event(Database& db, const ContactRow& sender,
                                                                  const std::string& message_id,
                                                                  const std::string& body) = 0;
};

}  // namespace tavrel::agent
