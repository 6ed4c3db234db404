#pragma once
// The reset's clean-up of OpenClaw's configuration: the master passphrase written into the Tavrel
// server's environment goes, every other byte of the file stays. The previous bytes, which hold the
// passphrase, go into the reset's own backup folder, never beside the file.
// Blocking file work on one thread.

#include <filesystem>

#include "base/expected.hpp"

namespace tavrel::agent::host_adapters {

// Removes "TAVREL_MASTER_PASSPHRASE" from mcp.servers.tavrel.env of the JSON file at `config` when
// every link of that path is an object and the member is there; otherwise nothing is written.
// Returns whether the file was rewritten. Errors: the read's "read {path}: …", the reader's text
// (a repeated name on the path included), or the write's "atomic write {path}: …".
base::Expected<bool, std::string> redact_openclaw_mcp_env(const std::filesystem::path& config,
                                                          const std::filesystem::path& backup_folder);

}  // namespace tavrel::agent::host_adapters
