/*
 * Supplies contact names for message lists: one function builds a map from the contact list, and
 * the lookup object reads it, remembering its last result.
 */
#include "agent/mcp/dispatcher/tools/message_tool_support.hpp"

#include <vector>

#include "agent/services/contact_names.hpp"

namespace tavrel::agent::mcp {

boost::asio::awaitable<std::map<std::string, std::string>> contact_name_map(AgentCore& core) {
  std::vector<ContactNameFields> fields;
  // A failed listing is not reported: the fields stay empty and callers go on without those names.
  if (auto contacts = co_await core.contacts->list_contacts()) {
    fields.reserve(contacts->size());
    for (ContactRow& c : *contacts) {
      fields.push_back({std::move(c.contact_id), std::move(c.alias), std::move(c.display_name),
                        std::move(c.intro_text), std::move(c.tavrel_id_short)});
    }
  }
  co_return contact_display_names(fields);
}

const std::string& ContactNameLookup::operator()(const std::string& contact_id) {
  // Consecutive rows of one contact skip the map search. The remembered pointer refers into the
  // map or to the static fallback, so the map's entries must outlive the lookup.
  if (last_name_ != nullptr && contact_id == last_id_) return *last_name_;
  static const std::string kUnknown = "Unknown";
  const auto found = names_.find(contact_id);
  last_name_ = found == names_.end() ? &kUnknown : &found->second;
  last_id_ = contact_id;  // reuses the room of the previous id
  return *last_name_;
}

}  // namespace tavrel::agent::mcp
