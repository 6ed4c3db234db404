#pragma once
// tavrel_account_delete: empties every table of this device's encrypted database in one
// transaction, after the entry's two-turn confirmation and an exact typed phrase. That is the only
// stage of an account deletion done here: the key store files, backups and skill caches stay on
// disk, the relay keeps its opaque blobs, and the running process keeps its in-memory state until
// restarted; the answer says so and tells the user how to finish.
//
// The wipe deletes rows and does not rewrite the file: freed pages keep their encrypted content
// until reused, under a master key that stays on disk until the installer's purge.

#include <string>
#include <string_view>

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// The exact phrase the tool wants in "confirm_phrase" (byte for byte: no trimming, no case folding).
inline constexpr std::string_view kAccountDeletePhrase = "I understand this is irreversible";

// The answer's "hint": how to finish what the wipe leaves, with the install scripts of `site_origin`.
std::string account_delete_hint(std::string_view site_origin);

// tavrel_account_delete.
void register_account_delete_tool(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
