#pragma once
// The registry of profiles, `profiles.json` in the home directory's `.tavrel` (whatever
// TAVREL_DATA_DIR says): its records and its lock-free reader. Blocking file I/O on the caller's
// thread; every failure is one line of text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "zizaru/config/profile_mode.hpp"

namespace tavrel::zizaru {

using HostKind = agent::HostKind;
enum class IpcTransport { kUds, kTcp };

// "claude-code", "cursor", "codex", "openclaw", "hermes", "claude-desktop".
std::string_view host_kind_text(HostKind kind);
std::string_view ipc_transport_text(IpcTransport transport);

struct ProfileRecord {
  std::string profile_id;
  HostKind host_kind = HostKind::ClaudeCode;
  std::string scope = "user";
  ProfileMode mode = ProfileMode::Independent;
  std::string data_dir;
  IpcTransport ipc_transport = IpcTransport::kUds;
  std::string ipc_endpoint;
  std::string service_label;
  bool service_managed = false;
  std::optional<std::string> mcp_config_path;
  std::string created_at;
  std::string updated_at;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();  // unknown members, in file order
};

struct ProfileRegistry {
  std::uint32_t schema_version = 1;
  ProfileMode default_mode = ProfileMode::Independent;
  std::vector<ProfileRecord> profiles;
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
};

// `$HOME/.tavrel` (the account's home from the user database when HOME is unset, "." when neither).
std::filesystem::path canonical_data_dir();

// Reads the registry at `path`. A file whose status cannot be read gives the default registry.
// Errors: "read {path}: {error}", "parse {path}: {reason} at line {l} column {c}" (syntax faults,
// missing, duplicate, mistyped or out-of-set members, trailing text), "registry schema_version {} is
// not supported (expected 1); refusing to overwrite".
base::Expected<ProfileRegistry, std::string> read_registry_file(const std::filesystem::path& path);

// The reading rules on a text already read; `path` only labels the messages.
base::Expected<ProfileRegistry, std::string> parse_registry_text(std::string_view text,
                                                                 const std::filesystem::path& path);

// read_registry_file on `profiles.json` in canonical_data_dir(); takes no lock.
base::Expected<ProfileRegistry, std::string> load_registry();

}  // namespace tavrel::zizaru
