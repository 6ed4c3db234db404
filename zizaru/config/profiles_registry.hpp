#pragma once
// The registry of profiles, `profiles.json` in the home directory's `.tavrel` (whatever
// TAVREL_DATA_DIR says): its records, the lock-free reader, and the one writer every process uses
// (the profiles command, identity migration, the installers). Changes are read-modify-write under an
// exclusive flock on `profiles.json.lock`, and land by renaming a flushed `profiles.json.tmp`, so
// concurrent writers apply one after the other and readers see the old or the new file whole.
// Blocking file I/O on the caller's thread; every failure is one line of text. The home directory
// is read through an EnvReader ("HOME"), so that tests never touch the real one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/expected.hpp"
#include "base/time.hpp"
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

// What plan_profile hands to new_profile_record; `program` is the caller's, never stored.
struct ProfilePlan {
  std::string profile_id;
  std::filesystem::path data_dir;
  std::string ipc_endpoint;
  std::string service_label;
  std::filesystem::path program;
  std::optional<std::filesystem::path> mcp_config_path;
  ProfileMode mode = ProfileMode::Independent;
  HostKind host_kind = HostKind::ClaudeCode;
  IpcTransport ipc_transport = IpcTransport::kUds;
  bool service_managed = false;
};

// The longest socket path a profile may plan: macOS keeps 104 bytes for it, NUL included.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

// `$HOME/.tavrel` (the account's home from the user database when HOME is unset, "." when neither).
std::filesystem::path canonical_data_dir(const base::EnvReader& env = base::process_env_reader());
// `<home>/.tavrel/profiles/<profile_id>`.
std::filesystem::path independent_data_dir(std::string_view profile_id,
                                           const base::EnvReader& env = base::process_env_reader());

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
base::Expected<ProfileRegistry, std::string> load_registry(const base::EnvReader& env);

// The text of `profiles.json` without its final line feed: two-space pretty JSON, known members in
// their fixed order, then the extra members as read. "serialize registry: {}" when a path is not
// valid UTF-8.
base::Expected<std::string, std::string> render_registry(const ProfileRegistry& registry);

// Replaces the registry at `path` atomically: `profiles.json.tmp` beside it (0600 when created),
// flushed, renamed over it, then the directory flushed. A missing directory is made 0700. Errors:
// "refusing to write unsupported registry schema_version {}", "mkdir {}: {}", "serialize registry:
// {}", "write {}: {}", "fsync {}: {}", "rename {} -> {}: {}". A failure leaves the old file as it was.
base::Expected<void, std::string> write_registry(const std::filesystem::path& path, const ProfileRegistry& registry);

// Under the registry lock: reads the registry at `path`, checks the host-kind claim, replaces the
// record of the same id in place (keeping its `created_at`) or appends it, and writes. Returns the
// registry as written. A writer finding the lock held tries again after 100, 200 and 300 ms, then
// waits without limit.
base::Expected<ProfileRegistry, std::string> register_profile(const std::filesystem::path& path, ProfileRecord record);
base::Expected<ProfileRegistry, std::string> register_profile(ProfileRecord record,
                                                              const base::EnvReader& env = base::process_env_reader());

// Under the registry lock: drops every record of `profile_id` (valid or not) and writes the
// registry, also when none matched.
base::Expected<ProfileRegistry, std::string> remove_profile(const std::filesystem::path& path,
                                                            std::string_view profile_id);
base::Expected<ProfileRegistry, std::string> remove_profile(std::string_view profile_id,
                                                            const base::EnvReader& env = base::process_env_reader());

// A record of `plan`, scope "user", both time stamps "unix:<now>", no extra members.
ProfileRecord new_profile_record(const ProfilePlan& plan, const base::Clock& clock = base::system_clock());

// Where a new profile would live, checked (legacy identity for independent, id claims and rules,
// socket path length) but nothing created. `profile_id` defaults to the host kind's text.
base::Expected<ProfilePlan, std::string> plan_profile(HostKind host_kind, const std::optional<std::string>& profile_id,
                                                      const std::filesystem::path& program, ProfileMode mode,
                                                      const std::optional<std::filesystem::path>& mcp_config_path,
                                                      const base::EnvReader& env = base::process_env_reader());

// A host kind's own text is the id of its default profile and only it may use that id; an id
// already registered belongs to its owner.
base::Expected<void, std::string> check_host_kind_claim(std::string_view profile_id, HostKind host_kind,
                                                        std::optional<HostKind> owner);

// The id rules, first failure wins: not empty, no outer white space, 3-32 bytes, a-z first, no
// trailing or doubled '-', only a-z 0-9 '-', not reserved. Returns a copy of the id.
base::Expected<std::string, std::string> validate_profile_id(std::string_view text);
bool is_reserved_profile_id(std::string_view text);

// Whether the canonical data directory holds agent.db, master_key.enc or contacts.db.
bool has_identity_files(const base::EnvReader& env = base::process_env_reader());

// "running", "stopped" or "unknown". A uds record is judged by its daemon's `zizaru.lock` (held:
// running; taken for an instant and released: stopped), a tcp record by a connect to its endpoint
// bounded by 200 ms (refused: stopped).
std::string_view probe_daemon_state(const ProfileRecord& record);

}  // namespace tavrel::zizaru
