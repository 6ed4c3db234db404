/*
 * Assembles the tool lists from the groups' append functions, looks tools up by name and condenses
 * the advertised names into a short digest. The lists are built anew for each call and belong to
 * the caller, which is why the lookup and the digest may move parts out of them. Only the finished
 * digest object is kept for the life of the process.
 */
#include "agent/mcp/tools/catalogue.hpp"

#include "agent/mcp/tools/entries.hpp"
#include "base/hex.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace tavrel::agent::mcp {

std::vector<ToolDescriptor> tool_catalogue() {
  std::vector<ToolDescriptor> out;
  out.reserve(kCatalogueSize);
  // The order of these calls is the catalogue order, as each group adds to the end.
  tools::append_help_tools(out);
  tools::append_identity_tools(out);
  tools::append_message_tools(out);
  tools::append_account_tools(out);
  tools::append_skill_tools(out);
  tools::append_skill_sharing_tools(out);
  tools::append_schedule_tools(out);
  tools::append_later_phase_tools(out);
  tools::append_feedback_tools(out);
  return out;
}

std::vector<ToolDescriptor> supplementary_tool_catalogue() {
  std::vector<ToolDescriptor> out;
  out.reserve(kSupplementarySize);
  tools::append_supplementary_tools(out);
  return out;
}

std::optional<ToolDescriptor> find_tool(std::string_view name) {
  // Takes the list by value so that the match can be moved out rather than copied with its whole
  // schema.
  const auto search = [name](std::vector<ToolDescriptor> list) -> std::optional<ToolDescriptor> {
    const auto found = std::find_if(list.begin(), list.end(), [name](const ToolDescriptor& d) { return d.name == name; });
    if (found == list.end()) return std::nullopt;
    return std::move(*found);
  };
  // The supplementary list is built only when the catalogue has no match, and a name in both would
  // give the catalogue's tool.
  if (auto found = search(tool_catalogue())) return found;
  return search(supplementary_tool_catalogue());
}

std::string tool_name_digest(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes between names only: "a" and "b" are hashed as three bytes, and an empty
    // list as none.
    if (i > 0) joined.push_back('\n');
    joined.append(names[i]);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
  // Two hex digits per byte, so 16 digits keep the first 8 of the 32 hash bytes.
  return base::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest)).substr(0, 16);
}

nlohmann::ordered_json tool_surface_digest() {
  // The catalogue is fixed for the life of the process, so its digest is worked out once rather
  // than by building every descriptor and schema again on each status report.
  static const nlohmann::ordered_json digest = [] {
    std::vector<std::string> names;
    names.reserve(kCatalogueSize);
    for (ToolDescriptor& tool : tool_catalogue()) names.push_back(std::move(tool.name));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The count has to be read before the next line moves the names away.
    out["phase1_tool_count"] = names.size();
    out["phase1_tool_digest"] = tool_name_digest(std::move(names));
    return out;
  }();
  return digest;
}

}  // namespace tavrel::agent::mcp
