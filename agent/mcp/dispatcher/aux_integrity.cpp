/*
 * Compares a file's SHA-256 digest with the one recorded for its name in a JSON manifest. The
 * manifest is read and searched first, and the file itself is read only once a recorded digest has
 * been found. Anything that prevents the comparison gives Unknown, so No always means that two
 * digests were compared and differed.
 */
#include "agent/mcp/dispatcher/aux_integrity.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "agent/mcp/dispatcher/ipc_endpoint.hpp"
#include "agent/mcp/dispatcher/probe_files.hpp"
#include "agent/skills/package.hpp"

namespace tavrel::agent::mcp {
namespace {

// The first object entry of "aux_files" whose "path" is `name`; a later entry for the same name
// never stands in for it.
const nlohmann::ordered_json* first_entry_for(const nlohmann::ordered_json& manifest, std::string_view name) {
  // The returned pointer refers into `manifest`, which has to outlive it.
  if (!manifest.is_object()) return nullptr;
  const auto entries = manifest.find("aux_files");
  if (entries == manifest.end() || !entries->is_array()) return nullptr;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    // The type test has to precede get_ref, which throws when the value is not a string.
    if (path != entry.end() && path->is_string() && path->get_ref<const std::string&>() == name) return &entry;
  }
  return nullptr;
}

}  // namespace

ProbeAnswer aux_file_matches_manifest(const std::filesystem::path& data_dir, std::string_view name,
                                      const std::filesystem::path& file) {
  const auto text = read_regular_file(data_dir / "manifest.json");
  if (!text) return ProbeAnswer::Unknown;
  const auto manifest = parse_foreign_json(*text);
  if (!manifest) return ProbeAnswer::Unknown;
  const nlohmann::ordered_json* entry = first_entry_for(*manifest, name);
  if (entry == nullptr) return ProbeAnswer::Unknown;
  const auto expected = entry->find("sha256");
  // The search does not resume here: a first entry without a digest text gives Unknown even if a
  // later entry of that name has one.
  if (expected == entry->end() || !expected->is_string()) return ProbeAnswer::Unknown;
  const auto content = read_regular_file(file);
  if (!content) return ProbeAnswer::Unknown;
  const bool matches = skills::digest_matches(expected->get_ref<const std::string&>(), skills::sha256_hex(*content));
  return matches ? ProbeAnswer::Yes : ProbeAnswer::No;
}

ProbeAnswer aux_file_matches_manifest(std::string_view name, const std::filesystem::path& file) {
  return aux_file_matches_manifest(agent_data_dir(), name, file);
}

}  // namespace tavrel::agent::mcp
