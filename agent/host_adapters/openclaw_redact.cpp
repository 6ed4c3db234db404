/*
 * Cuts one member out of a JSON file as an edit of its text. A parsed tree serves just to decide
 * whether the member is there; the removal then works on the bytes first read, and those same
 * bytes go to the write along with the backup folder.
 */
#include "agent/host_adapters/openclaw_redact.hpp"

#include "agent/host_adapters/host_file.hpp"
#include "agent/host_adapters/json_edit.hpp"

namespace tavrel::agent::host_adapters {

base::Expected<bool, std::string> redact_openclaw_mcp_env(const std::filesystem::path& config,
                                                          const std::filesystem::path& backup_folder) {
  static const JsonMemberPath kPassphrasePath = {"mcp", "servers", "tavrel", "env", "TAVREL_MASTER_PASSPHRASE"};
  auto before = read_host_file(config);
  if (!before) return base::unexpected(std::move(before).error());
  auto tree = read_host_json(*before);
  if (!tree) return base::unexpected(std::move(tree).error().message);
  const nlohmann::ordered_json* at = &*tree;
  // Stops one name short, so `at` ends on the object that should hold the member: five names take
  // four steps.
  for (std::size_t i = 0; i + 1 < kPassphrasePath.size(); ++i) {
    if (!at->is_object()) return false;
    const auto next = at->find(kPassphrasePath[i]);
    if (next == at->end()) return false;
    at = &*next;
  }
  if (!at->is_object() || !at->contains(kPassphrasePath.back())) return false;
  auto after = json_remove_member(*before, kPassphrasePath);
  if (!after) return base::unexpected(std::move(after).error().message);
  if (auto written = atomic_write(config, *after, BackupPlace{backup_folder}, *before); !written) {
    return base::unexpected(std::move(written).error());
  }
  return true;
}

}  // namespace tavrel::agent::host_adapters
