#include "agent/mcp/dispatcher/aux_integrity.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

#include "agent/mcp/dispatcher/ipc_endpoint.hpp"
#include "agent/mcp/dispatcher/probe_files.hpp"
#include "base/hex.hpp"

namespace tavrel::agent::mcp {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first object entry of "aux_files" whose "path" is `name`; a later entry for the same name
// never stands in for it.
const nlohmann::ordered_json* first_entry_for(const nlohmann::ordered_json& manifest, std::string_view name) {
  if (!manifest.is_object()) return nullptr;
  const auto entries = manifest.find("aux_files");
  if (entries == manifest.end() || !entries->is_array()) return nullptr;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto path = entry.find("path");
    if (path != entry.end() && path->is_string() && path->get_ref<const std::string&>() == name) return &entry;
  }
  return nullptr;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex_encode(digest);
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
  if (expected == entry->end() || !expected->is_string()) return ProbeAnswer::Unknown;
  const auto content = read_regular_file(file);
  if (!content) return ProbeAnswer::Unknown;
  const bool matches = equal_ignoring_ascii_case(sha256_hex(*content), expected->get_ref<const std::string&>());
  return matches ? ProbeAnswer::Yes : ProbeAnswer::No;
}

ProbeAnswer aux_file_matches_manifest(std::string_view name, const std::filesystem::path& file) {
  return aux_file_matches_manifest(agent_data_dir(), name, file);
}

}  // namespace tavrel::agent::mcp
