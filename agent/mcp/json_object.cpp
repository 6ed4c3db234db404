#include "agent/mcp/json_object.hpp"

#include <memory>
#include <string>
#include <utility>

namespace tavrel::agent::mcp {

namespace json_object {

bool swap_remove(nlohmann::ordered_json& object, std::string_view name) {
  // The members as the vector they are: its keys are const, so a member is moved by rebuilding it
  // in place, as the ordered map itself does.
  auto& members = static_cast<nlohmann::ordered_json::object_t::Container&>(
      object.get_ref<nlohmann::ordered_json::object_t&>());
  std::size_t hole = 0;
  while (hole < members.size() && members[hole].first != name) ++hole;
  if (hole == members.size()) return false;
  const std::size_t last = members.size() - 1;
  if (hole != last) {
    std::string key = members[last].first;
    nlohmann::ordered_json value = std::move(members[last].second);
    members.pop_back();
    std::destroy_at(&members[hole]);
    std::construct_at(&members[hole], std::move(key), std::move(value));
  } else {
    members.pop_back();
  }
  return true;
}

}  // namespace json_object

void strip_confirmed_via_pending_id(nlohmann::ordered_json& arguments) {
  if (arguments.is_object()) json_object::swap_remove(arguments, kConfirmedViaPendingId);
}

}  // namespace tavrel::agent::mcp
