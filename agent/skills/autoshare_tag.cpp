/*
 * Parses the stored text as JSON and scans the list once for one exact string.
 */
#include "agent/skills/autoshare_tag.hpp"

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"

namespace tavrel::agent::skills {

bool holds_auto_share_tag(const std::optional<std::string>& tags) {
  if (!tags) return false;
  const auto read = base::json::read_tree(*tags);
  if (!read || !read->is_array()) return false;
  const nlohmann::ordered_json& parsed = *read;
  bool found = false;
  for (const auto& tag : parsed) {
    // The scan goes on after a match, because a later non-string still voids the list:
    // ["auto-share", 1] gives false.
    if (!tag.is_string()) return false;
    found = found || tag.get_ref<const std::string&>() == "auto-share";
  }
  return found;
}

}  // namespace tavrel::agent::skills
