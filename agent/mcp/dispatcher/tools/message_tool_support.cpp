#include "agent/mcp/dispatcher/tools/message_tool_support.hpp"

#include <vector>

#include "agent/services/contact_names.hpp"

namespace tavrel::agent::mcp {

boost::asio::awaitable<std::map<std::string, std::string>> contact_name_map(AgentCore& core) {
  std::vector<ContactNameFields> fields;
  if (auto contacts = co_await core.contacts->list_contacts()) {
    fields.reserve(contacts->size());
    for (ContactRow& c : *contacts) {
      fields.push_back({std::move(c.contact_id), std::move(c.alias), std::move(c.display_name),
                        std::move(c.intro_text), std::move(c.tavrel_id_short)});
    }
  }
  co_return contact_display_names(fields);
}

std::string name_or_unknown(const std::map<std::string, std::string>& names, const std::string& contact_id) {
  const auto found = names.find(contact_id);
  return found == names.end() ? std::string("Unknown") : found->second;
}

}  // namespace tavrel::agent::mcp
