// Where a new profile goes and which ids it may take: the id rules, the host kinds' claims, the
// legacy-identity check and the planned directory, socket and service label.
#include "zizaru/config/profiles_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>

#include "agent/identity/unicode_text.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;

// Compared whole, so "com1" is reserved and "com10" is not. validate_profile_id refuses "." and
// ".." by length before it looks here; those two matter only to direct callers of
// is_reserved_profile_id.
constexpr std::string_view kReservedIds[] = {".",    "..",   "tmp",  "con",    "prn",    "aux",     "nul",
                                             "root", "com1", "com2", "com3",   "com4",   "com5",    "com6",
                                             "com7", "com8", "com9", "lpt1",   "lpt2",   "lpt3",    "lpt4",
                                             "lpt5", "lpt6", "lpt7", "lpt8",   "lpt9",   "shared",  "system",
                                             "default", "canonical"};

// Plain ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters never match.
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_id_char(char c) { return is_lower(c) || (c >= '0' && c <= '9') || c == '-'; }

// The inverse of host_kind_text, found by trying each kind listed here. A kind missing from the
// list would leave its text unclaimed in check_host_kind_claim.
std::optional<HostKind> host_kind_named(std::string_view text) {
  for (const HostKind kind : {HostKind::ClaudeCode, HostKind::Cursor, HostKind::Codex, HostKind::Openclaw,
                              HostKind::Hermes, HostKind::ClaudeDesktop}) {
    if (host_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string unix_stamp(const base::Clock& clock) { return fmt::format("unix:{}", clock.unix_seconds_now()); }

}  // namespace

ProfileRecord new_profile_record(const ProfilePlan& plan, const base::Clock& clock) {
  ProfileRecord r;
  r.profile_id = plan.profile_id;
  r.host_kind = plan.host_kind;
  r.mode = plan.mode;
  r.data_dir = plan.data_dir.string();
  r.ipc_transport = plan.ipc_transport;
  r.ipc_endpoint = plan.ipc_endpoint;
  r.service_label = plan.service_label;
  r.service_managed = plan.service_managed;
  if (plan.mcp_config_path) r.mcp_config_path = plan.mcp_config_path->string();
  r.scope = "user";
  r.created_at = unix_stamp(clock);
  // Copied, not read from the clock again, so a new record's stamps are equal. When the id is
  // already registered, register_profile puts the old created_at back.
  r.updated_at = r.created_at;
  return r;
}

base::Expected<ProfilePlan, std::string> plan_profile(HostKind host_kind, const std::optional<std::string>& profile_id,
                                                      const std::filesystem::path& program, ProfileMode mode,
                                                      const std::optional<std::filesystem::path>& mcp_config_path,
                                                      const base::EnvReader& env) {
  // Only independent mode is refused: a shared profile uses the canonical directory itself, where
  // these identity files already are.
  if (mode == ProfileMode::Independent && has_identity_files(env)) {
    return base::unexpected(std::string(
        "Legacy shared Tavrel install detected with active identity. Use --profile-mode shared to keep existing "
        "behavior, or wait for the explicit migration tool in a later rc."));
  }
  const std::string id = profile_id ? *profile_id : std::string(host_kind_text(host_kind));
  // No owner is passed because the registry is not read here; register_profile repeats the check
  // with the real owner under the lock. This also runs before the id rules, so a claim conflict is
  // the error reported first.
  if (auto claim = check_host_kind_claim(id, host_kind, std::nullopt); !claim) return base::unexpected(claim.error());
  if (auto valid = validate_profile_id(id); !valid) return base::unexpected(valid.error());

  ProfilePlan plan;
  plan.profile_id = id;
  // The id becomes a directory name in independent mode, so it must have passed validation by now.
  // Shared profiles all get the same directory, and so the same socket.
  plan.data_dir = mode == ProfileMode::Shared ? canonical_data_dir(env) : independent_data_dir(id, env);
  plan.ipc_endpoint = base::to_utf8_lossy((plan.data_dir / "ipc.sock").string());
  // Exactly 103 bytes still passes. In independent mode a 32-byte id adds 59 bytes to the home
  // directory, so a home path of 44 bytes just fits.
  if (plan.ipc_endpoint.size() > kMaxSocketPathBytes) {
    return base::unexpected(fmt::format("IPC socket path is too long for macOS sun_path ({} bytes, max {} before NUL): {}",
                                        plan.ipc_endpoint.size(), kMaxSocketPathBytes, plan.ipc_endpoint));
  }
  // The id keeps independent labels apart, as in ai.tavrel.zizaru.codex; shared profiles have one
  // label between them.
  plan.service_label = mode == ProfileMode::Shared ? std::string("com.tavrel.zizaru") : "ai.tavrel.zizaru." + id;
  plan.program = program;
  plan.mcp_config_path = mcp_config_path;
  plan.mode = mode;
  plan.host_kind = host_kind;
  // The transport and service_managed keep the struct's defaults, uds and false.
  return plan;
}

base::Expected<void, std::string> check_host_kind_claim(std::string_view profile_id, HostKind host_kind,
                                                        std::optional<HostKind> owner) {
  // Holds even when nothing is registered: "cursor" is refused to Codex whoever the owner is.
  if (const auto named = host_kind_named(profile_id); named && *named != host_kind) {
    return base::unexpected(fmt::format("profile id {} is reserved for host_kind {}; refusing to register it for host_kind {}",
                                        profile_id, host_kind_text(*named), host_kind_text(host_kind)));
  }
  // The same kind may register its id again, which is how a record gets updated.
  if (owner && *owner != host_kind) {
    return base::unexpected(fmt::format("profile id {} already belongs to host_kind {}; refusing to shadow it with host_kind {}",
                                        profile_id, host_kind_text(*owner), host_kind_text(host_kind)));
  }
  return {};
}

base::Expected<std::string, std::string> validate_profile_id(std::string_view text) {
  const auto refuse = [](std::string message) { return base::unexpected(std::move(message)); };
  if (text.empty()) return refuse("profile id must not be empty");
  // Trimming can only shorten the text, so equal sizes mean there was no outer white space.
  if (agent::trim_unicode_whitespace(text).size() != text.size()) {
    return refuse("profile id must not have leading or trailing whitespace");
  }
  if (text.size() < 3 || text.size() > 32) return refuse(fmt::format("profile id length must be 3-32 characters (got {})", text.size()));
  if (!is_lower(text.front())) return refuse(fmt::format("profile id {} must start with a lowercase letter", text));
  if (text.back() == '-') return refuse(fmt::format("profile id {} must not end with '-'", text));
  if (text.find("--") != std::string_view::npos) return refuse(fmt::format("profile id {} must not contain consecutive '-'", text));
  // Catches what the earlier rules let through in the middle, such as capitals, dots and slashes,
  // so an accepted id is a single path component.
  if (!std::all_of(text.begin(), text.end(), is_id_char)) {
    return refuse(fmt::format("profile id {} contains invalid characters (allowed: a-z, 0-9, '-')", text));
  }
  if (is_reserved_profile_id(text)) return refuse(fmt::format("profile id {} is reserved", text));
  return std::string(text);
}

bool is_reserved_profile_id(std::string_view text) {
  return std::find(std::begin(kReservedIds), std::end(kReservedIds), text) != std::end(kReservedIds);
}

bool has_identity_files(const base::EnvReader& env) {
  const fs::path dir = canonical_data_dir(env);
  for (const char* name : {"agent.db", "master_key.enc", "contacts.db"}) {
    struct stat st {};
    // One file is enough. It is neither opened nor checked for its type, and a failed stat counts
    // as absent.
    if (::stat((dir / name).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace tavrel::zizaru
