#pragma once
// The file transfer tools: tavrel_transfer_send (record a transfer of a local file to a contact and,
// for a large file, ask the P2P loop to connect), tavrel_transfer_status, tavrel_transfer_cancel
// and tavrel_transfer_list. No byte of a file moves: a send answers "initiated", never "sent".
//
// Only the daemon's core holds the P2P loop: elsewhere a send is forwarded to the daemon, while the
// other three read and write the transfer records of this process's database. A source path in a
// credential location is refused as an answer before anything is read.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_transfer_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
