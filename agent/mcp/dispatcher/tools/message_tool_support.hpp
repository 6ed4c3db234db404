#pragma once
// What several message tools share: the contact-name map of the contact list.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"

namespace tavrel::agent::mcp {

// contact id -> display name; a contact list that cannot be read gives an empty map (names then
// read "Unknown").
boost::asio::awaitable<std::map<std::string, std::string>> contact_name_map(AgentCore& core);

// The name of `contact_id` in `names`, or "Unknown".
std::string name_or_unknown(const std::map<std::string, std::string>& names, const std::string& contact_id);

}  // namespace tavrel::agent::mcp
