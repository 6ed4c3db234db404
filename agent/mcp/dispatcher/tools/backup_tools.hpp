#pragma once
// The backup tools: tavrel_backup_export writes a password-sealed archive (into `backups` beside
// agent.db unless "dest_dir" names a folder), tavrel_backup_list lists the exports made, newest
// first, and tavrel_backup_restore restores an archive. Thin wrappers over BackupService: each call
// is one unit on the blocking pool (Argon2id, the copy and the hashing take long).
//
// The password is copied into locked memory at once and never echoed; service errors pass through
// unchanged and a failed call answers nothing partial.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_backup_export, tavrel_backup_list, tavrel_backup_restore.
void register_backup_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
