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

// The name of each contact of a listing in `names`, or "Unknown". Listed rows come in runs from one
// contact, and a look-up in the map compares whole ids at every level: the last contact's name is
// kept, so that the map is read once per run of rows rather than once per row. `names` outlives it.
class ContactNameLookup {
 public:
  explicit ContactNameLookup(const std::map<std::string, std::string>& names) : names_(names) {}
  const std::string& operator()(const std::string& contact_id);

 private:
  const std::map<std::string, std::string>& names_;
  std::string last_id_;
  const std::string* last_name_ = nullptr;
};

}  // namespace tavrel::agent::mcp
