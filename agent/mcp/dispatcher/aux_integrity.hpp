#pragma once
// Whether an auxiliary file an installation left behind (an installer script) still has the SHA-256
// digest that the data directory's "manifest.json" records for its name. No shared state; blocking
// reads on the calling thread.

#include <filesystem>
#include <string_view>

#include "agent/mcp/dispatcher/setup_probes.hpp"

namespace tavrel::agent::mcp {

// The manifest's "aux_files" entries are walked in order and the first object whose "path" is a text
// equal to `name` decides: Yes when the digest of `file`'s bytes equals its "sha256" text ignoring
// ASCII case, No when it differs (another length included). Unknown when the manifest cannot be
// read as JSON, has no "aux_files" array, lists no such entry, gives that entry no "sha256" text, or
// when `file` cannot be read.
ProbeAnswer aux_file_matches_manifest(const std::filesystem::path& data_dir, std::string_view name,
                                      const std::filesystem::path& file);
// The same with the manifest of agent_data_dir().
ProbeAnswer aux_file_matches_manifest(std::string_view name, const std::filesystem::path& file);

}  // namespace tavrel::agent::mcp
