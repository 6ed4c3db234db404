#include "agent/skills/autoshare_tag.hpp"

#include <nlohmann/json.hpp>

namespace tavrel::agent::skills {

bool holds_auto_share_tag(const std::optional<std::string>& tags) {
  if (!tags) return false;
  const auto parsed = nlohmann::json::parse(*tags, nullptr, false);
  if (!parsed.is_array()) return false;
  bool found = false;
  for (const auto& tag : parsed) {
    if (!tag.is_string()) return false;
    found = found || tag.get_ref<const std::string&>() == "auto-share";
  }
  return found;
}

}  // namespace tavrel::agent::skills
