#pragma once
// The two tool lists: the catalogue that tools/list advertises, and the supplementary tools that a
// call may name but no listing shows. Both are built afresh on every call: nothing is cached.

#include "agent/mcp/tools/descriptor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::agent::mcp {

inline constexpr std::size_t kCatalogueSize = 129;
inline constexpr std::size_t kSupplementarySize = 9;

// The 129 advertised tools, in catalogue order.
std::vector<ToolDescriptor> tool_catalogue();
// The 9 tools accepted when called but never listed.
std::vector<ToolDescriptor> supplementary_tool_catalogue();

// The first tool of the catalogue, then of the supplementary list, whose name equals `name` byte
// for byte; none when neither list has it.
std::optional<ToolDescriptor> find_tool(std::string_view name);

// {"phase1_tool_count": 129, "phase1_tool_digest": <16 hex digits>}: the catalogue's names sorted
// by byte, joined by "\n", hashed with SHA-256. It follows renames, never descriptions or order.
nlohmann::ordered_json tool_surface_digest();

// The digest part of the above for any list of names: sorted by byte, joined by "\n", the first 16
// lower-case hex digits of their SHA-256. The order given does not matter.
std::string tool_name_digest(std::vector<std::string> names);

}  // namespace tavrel::agent::mcp
