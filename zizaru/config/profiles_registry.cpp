#include "zizaru/config/profiles_registry.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/strict_json.hpp"

namespace tavrel::zizaru {
namespace {

namespace json = base::json;

constexpr std::string_view kHostKinds[] = {"claude-code", "cursor", "codex", "openclaw", "hermes", "claude-desktop"};

constexpr std::string_view kModes[] = {"independent", "shared"};
constexpr std::string_view kScopes[] = {"user"};
constexpr std::string_view kTransports[] = {"uds", "tcp"};
constexpr std::string_view kRecordMembers[] = {"profile_id", "host_kind",     "scope",           "mode",
                                               "data_dir",   "ipc_transport", "ipc_endpoint",    "service_label",
                                               "service_managed", "mcp_config_path", "created_at", "updated_at"};
constexpr std::string_view kRegistryMembers[] = {"schema_version", "default_mode", "profiles"};

bool read_record(json::ValueRef value, ProfileRecord& r, std::string& error) {
  auto in = json::RecordReader::open(value, "struct ProfileRecord", kRecordMembers, error);
  if (!in) return false;
  std::size_t index = 0;
  if (!in->text("profile_id", r.profile_id)) return false;
  if (!in->variant("host_kind", kHostKinds, index)) return false;
  r.host_kind = static_cast<HostKind>(index);
  if (!in->variant("scope", kScopes, index)) return false;
  if (!in->variant("mode", kModes, index)) return false;
  r.mode = static_cast<ProfileMode>(index);
  if (!in->text("data_dir", r.data_dir)) return false;
  if (!in->variant("ipc_transport", kTransports, index)) return false;
  r.ipc_transport = static_cast<IpcTransport>(index);
  if (!in->text("ipc_endpoint", r.ipc_endpoint)) return false;
  if (!in->text("service_label", r.service_label)) return false;
  if (const auto managed = in->optional("service_managed")) {
    if (!managed->json().is_boolean()) return in->mistyped(*managed, "a boolean");
    r.service_managed = managed->json().get<bool>();
  }
  if (const auto config = in->optional("mcp_config_path"); config && !config->json().is_null()) {
    if (!config->json().is_string()) return in->mistyped(*config, "a string");
    r.mcp_config_path = config->json().get<std::string>();
  }
  if (!in->text("created_at", r.created_at)) return false;
  if (!in->text("updated_at", r.updated_at)) return false;
  r.extra = in->extras();
  return true;
}

bool read_registry(json::ValueRef document, ProfileRegistry& reg, std::string& error) {
  auto in = json::RecordReader::open(document, "struct ProfileRegistry", kRegistryMembers, error);
  if (!in) return false;
  const auto version = in->required("schema_version");
  if (!version) return false;
  if (!version->json().is_number_unsigned() || version->json().get<std::uint64_t>() > UINT32_MAX) {
    return in->mistyped(*version, "u32");
  }
  reg.schema_version = version->json().get<std::uint32_t>();
  std::size_t index = 0;
  if (!in->variant("default_mode", kModes, index)) return false;
  reg.default_mode = static_cast<ProfileMode>(index);
  const auto profiles = in->required("profiles");
  if (!profiles) return false;
  if (!profiles->json().is_array()) return in->mistyped(*profiles, "a sequence");
  for (const auto item : profiles->children()) {
    ProfileRecord record;
    if (!read_record(item, record, error)) return false;
    reg.profiles.push_back(std::move(record));
  }
  reg.extra = in->extras();
  return true;
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

}  // namespace

std::string_view host_kind_text(HostKind kind) { return kHostKinds[static_cast<std::size_t>(kind)]; }

std::string_view ipc_transport_text(IpcTransport transport) {
  return kTransports[static_cast<std::size_t>(transport)];
}

std::filesystem::path canonical_data_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr) return std::filesystem::path(home) / ".tavrel";
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return std::filesystem::path(pw->pw_dir) / ".tavrel";
  }
  return std::filesystem::path(".") / ".tavrel";
}

base::Expected<ProfileRegistry, std::string> read_registry_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ProfileRegistry{};

  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  if (file) content << file.rdbuf();
  if (!file || file.bad()) {
    const int err = errno != 0 ? errno : EIO;
    return base::unexpected(fmt::format("read {}: {}", path.string(), os_error_text(err)));
  }
  return parse_registry_text(content.str(), path);
}

base::Expected<ProfileRegistry, std::string> parse_registry_text(std::string_view text,
                                                                 const std::filesystem::path& path) {
  const auto document = json::read_strict(text);
  if (!document) return base::unexpected(fmt::format("parse {}: {}", path.string(), document.error()));

  ProfileRegistry registry;
  std::string error;
  if (!read_registry(document->root(), registry, error)) {
    return base::unexpected(fmt::format("parse {}: {}", path.string(), error));
  }
  if (registry.schema_version != 1) {
    return base::unexpected(fmt::format(
        "registry schema_version {} is not supported (expected 1); refusing to overwrite", registry.schema_version));
  }
  return registry;
}

base::Expected<ProfileRegistry, std::string> load_registry() {
  return read_registry_file(canonical_data_dir() / "profiles.json");
}

}  // namespace tavrel::zizaru
