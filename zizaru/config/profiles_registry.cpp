#include "zizaru/config/profiles_registry.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent/identity/unicode_text.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/os_error.hpp"
#include "base/runtime/strand.hpp"
#include "base/strict_json.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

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

using base::os_error_text;
namespace fs = std::filesystem;

fs::path home_dir(const base::EnvReader& env) {
  if (auto home = env("HOME")) return fs::path(std::move(*home));
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return ".";
}

nlohmann::ordered_json record_json(const ProfileRecord& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["profile_id"] = r.profile_id;
  out["host_kind"] = host_kind_text(r.host_kind);
  out["scope"] = r.scope;
  out["mode"] = profile_mode_text(r.mode);
  out["data_dir"] = r.data_dir;
  out["ipc_transport"] = ipc_transport_text(r.ipc_transport);
  out["ipc_endpoint"] = r.ipc_endpoint;
  out["service_label"] = r.service_label;
  out["service_managed"] = r.service_managed;
  if (r.mcp_config_path) out["mcp_config_path"] = *r.mcp_config_path;
  out["created_at"] = r.created_at;
  out["updated_at"] = r.updated_at;
  for (const auto& [name, value] : r.extra.items()) {
    if (!out.contains(name)) out[name] = value;
  }
  return out;
}

std::string unix_stamp(const base::Clock& clock) { return fmt::format("unix:{}", clock.unix_seconds_now()); }

// write() until every byte is out; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int flush_to_disk(int fd) {
#ifdef __APPLE__
  return ::fcntl(fd, F_FULLFSYNC);
#else
  return ::fsync(fd);
#endif
}

base::Expected<void, std::string> ensure_registry_dir(const fs::path& registry_path) {
  const fs::path parent = registry_path.parent_path();
  if (parent.empty()) return {};
  if (const std::error_code ec = agent::create_private_dir(parent); ec) {
    return base::unexpected(fmt::format("mkdir {}: {}", parent.string(), os_error_text(ec)));
  }
  return {};
}

fs::path sibling(const fs::path& registry_path, std::string_view suffix) {
  fs::path out = registry_path;
  out += std::string(suffix);
  return out;
}

// The exclusive flock on `profiles.json.lock` for one change; released and closed when it goes.
class RegistryLock {
 public:
  static base::Expected<RegistryLock, std::string> take(const fs::path& registry_path) {
    if (auto made = ensure_registry_dir(registry_path); !made) return base::unexpected(made.error());
    RegistryLock lock(sibling(registry_path, ".lock"));
    lock.fd_ = base::UniqueFd(::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.fd_) {
      return base::unexpected(fmt::format("open registry lock {}: {}", lock.path_.string(), os_error_text(errno)));
    }
    for (int attempt = 1; attempt <= 4; ++attempt) {
      if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
      const int err = errno;
      if (err != EWOULDBLOCK) {
        return base::unexpected(fmt::format("lock registry {} after {} attempt(s): {}", lock.path_.string(), attempt,
                                            os_error_text(err)));
      }
      if (attempt < 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));  // resumes after signals
    }
    // Another writer keeps it: wait as long as that takes, as every writer agreed to.
    while (::flock(lock.fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return base::unexpected(fmt::format("lock registry {} after backoff: {}", lock.path_.string(), os_error_text(errno)));
    }
    return lock;
  }

  RegistryLock(RegistryLock&&) = default;
  RegistryLock& operator=(RegistryLock&&) = default;
  ~RegistryLock() {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
  }

  // Releases and closes; "unlock registry {}: {}" when the release fails.
  base::Expected<void, std::string> release() {
    const int unlocked = ::flock(fd_.get(), LOCK_UN);
    const int err = errno;
    fd_.reset();
    if (unlocked != 0) {
      return base::unexpected(fmt::format("unlock registry {}: {}", path_.string(), os_error_text(err)));
    }
    return {};
  }

 private:
  explicit RegistryLock(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  base::UniqueFd fd_;
};

// Runs `change` on the registry read under the lock and writes what it leaves. A release failure
// counts only when everything before it succeeded: the file is written by then, but the caller
// must hear that the lock may still be held.
template <class Change>
base::Expected<ProfileRegistry, std::string> change_registry(const fs::path& path, Change&& change) {
  auto lock = RegistryLock::take(path);
  if (!lock) return base::unexpected(lock.error());
  auto registry = read_registry_file(path);
  if (!registry) return registry;
  if (auto changed = change(*registry); !changed) return base::unexpected(changed.error());
  if (auto written = write_registry(path, *registry); !written) return base::unexpected(written.error());
  if (auto released = lock->release(); !released) return base::unexpected(released.error());
  return registry;
}

constexpr std::string_view kReservedIds[] = {".",    "..",   "tmp",  "con",    "prn",    "aux",     "nul",
                                             "root", "com1", "com2", "com3",   "com4",   "com5",    "com6",
                                             "com7", "com8", "com9", "lpt1",   "lpt2",   "lpt3",    "lpt4",
                                             "lpt5", "lpt6", "lpt7", "lpt8",   "lpt9",   "shared",  "system",
                                             "default", "canonical"};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_id_char(char c) { return is_lower(c) || (c >= '0' && c <= '9') || c == '-'; }

std::optional<HostKind> host_kind_named(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kHostKinds); ++i) {
    if (kHostKinds[i] == text) return static_cast<HostKind>(i);
  }
  return std::nullopt;
}

std::string_view probe_lock_file(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / "zizaru.lock";
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return "stopped";
  const base::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return "unknown";
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? "running" : "unknown";
  ::flock(fd.get(), LOCK_UN);  // a failed release goes with the close below
  return "stopped";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port"; nothing else (no host names: the probe must not resolve).
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    const auto address = ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    const auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return ip::tcp::endpoint(address, *port);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto address = ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  const auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return ip::tcp::endpoint(address, *port);
}

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::string_view> connect_probe(asio::ip::tcp::endpoint endpoint) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  auto race = base::on_strand(std::move(connect) || wait_for(std::chrono::milliseconds(200)));
  const auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return "unknown";
  const auto [err] = std::get<0>(outcome);
  if (!err) co_return "running";
  co_return err == asio::error::connection_refused ? "stopped" : "unknown";
}

std::string_view probe_endpoint(std::string_view endpoint_text) {
  const auto endpoint = parse_socket_address(endpoint_text);
  if (!endpoint) return "unknown";
  // The registry's callers are synchronous: a loop of our own, for the one connect.
  asio::io_context io;
  std::string_view state = "unknown";
  asio::co_spawn(io, connect_probe(*endpoint), [&](std::exception_ptr failed, std::string_view got) {
    if (!failed) state = got;
  });
  io.run();
  return state;
}

}  // namespace

std::string_view host_kind_text(HostKind kind) { return kHostKinds[static_cast<std::size_t>(kind)]; }

std::string_view ipc_transport_text(IpcTransport transport) {
  return kTransports[static_cast<std::size_t>(transport)];
}

std::filesystem::path canonical_data_dir(const base::EnvReader& env) { return home_dir(env) / ".tavrel"; }

std::filesystem::path independent_data_dir(std::string_view profile_id, const base::EnvReader& env) {
  return canonical_data_dir(env) / "profiles" / std::string(profile_id);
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

base::Expected<ProfileRegistry, std::string> load_registry() { return load_registry(base::process_env_reader()); }

base::Expected<ProfileRegistry, std::string> load_registry(const base::EnvReader& env) {
  return read_registry_file(canonical_data_dir(env) / "profiles.json");
}

base::Expected<std::string, std::string> render_registry(const ProfileRegistry& registry) {
  for (const auto& r : registry.profiles) {
    if (!base::is_valid_utf8(r.data_dir) || (r.mcp_config_path && !base::is_valid_utf8(*r.mcp_config_path))) {
      return base::unexpected(std::string("serialize registry: path contains invalid UTF-8 characters"));
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schema_version"] = registry.schema_version;
  out["default_mode"] = profile_mode_text(registry.default_mode);
  out["profiles"] = nlohmann::ordered_json::array();
  for (const auto& r : registry.profiles) out["profiles"].push_back(record_json(r));
  for (const auto& [name, value] : registry.extra.items()) {
    if (!out.contains(name)) out[name] = value;
  }
  try {
    return out.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return base::unexpected(fmt::format("serialize registry: {}", e.what()));
  }
}

base::Expected<void, std::string> write_registry(const std::filesystem::path& path, const ProfileRegistry& registry) {
  if (registry.schema_version != 1) {
    return base::unexpected(
        fmt::format("refusing to write unsupported registry schema_version {}", registry.schema_version));
  }
  if (auto made = ensure_registry_dir(path); !made) return made;
  const auto text = render_registry(registry);
  if (!text) return base::unexpected(text.error());

  const fs::path tmp = sibling(path, ".tmp");
  const auto fail = [&](std::string_view what, const fs::path& p, int err) {
    return base::unexpected(fmt::format("{} {}: {}", what, p.string(), os_error_text(err)));
  };
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail("write", tmp, errno);
  if (!write_all(fd.get(), *text) || !write_all(fd.get(), "\n")) return fail("write", tmp, errno);
  if (flush_to_disk(fd.get()) != 0) return fail("fsync", tmp, errno);
  if (fd.close() != 0) return fail("write", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::unexpected(fmt::format("rename {} -> {}: {}", tmp.string(), path.string(), os_error_text(errno)));
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (const base::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd) {
    (void)flush_to_disk(dir_fd.get());  // the new file is in place already; this only hastens it
  }
  return {};
}

base::Expected<ProfileRegistry, std::string> register_profile(const std::filesystem::path& path, ProfileRecord record) {
  return change_registry(path, [&](ProfileRegistry& registry) -> base::Expected<void, std::string> {
    auto& list = registry.profiles;
    const auto same = std::find_if(list.begin(), list.end(),
                                   [&](const ProfileRecord& r) { return r.profile_id == record.profile_id; });
    const std::optional<HostKind> owner =
        same == list.end() ? std::nullopt : std::optional<HostKind>(same->host_kind);
    if (auto claim = check_host_kind_claim(record.profile_id, record.host_kind, owner); !claim) return claim;
    if (same == list.end()) {
      list.push_back(std::move(record));
    } else {
      record.created_at = same->created_at;
      *same = std::move(record);
    }
    return {};
  });
}

base::Expected<ProfileRegistry, std::string> register_profile(ProfileRecord record, const base::EnvReader& env) {
  return register_profile(canonical_data_dir(env) / "profiles.json", std::move(record));
}

base::Expected<ProfileRegistry, std::string> remove_profile(const std::filesystem::path& path,
                                                            std::string_view profile_id) {
  return change_registry(path, [&](ProfileRegistry& registry) -> base::Expected<void, std::string> {
    std::erase_if(registry.profiles, [&](const ProfileRecord& r) { return r.profile_id == profile_id; });
    return {};
  });
}

base::Expected<ProfileRegistry, std::string> remove_profile(std::string_view profile_id, const base::EnvReader& env) {
  return remove_profile(canonical_data_dir(env) / "profiles.json", profile_id);
}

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
  r.updated_at = r.created_at;
  return r;
}

base::Expected<ProfilePlan, std::string> plan_profile(HostKind host_kind, const std::optional<std::string>& profile_id,
                                                      const std::filesystem::path& program, ProfileMode mode,
                                                      const std::optional<std::filesystem::path>& mcp_config_path,
                                                      const base::EnvReader& env) {
  if (mode == ProfileMode::Independent && has_identity_files(env)) {
    return base::unexpected(std::string(
        "Legacy shared Tavrel install detected with active identity. Use --profile-mode shared to keep existing "
        "behavior, or wait for the explicit migration tool in a later rc."));
  }
  const std::string id = profile_id ? *profile_id : std::string(host_kind_text(host_kind));
  if (auto claim = check_host_kind_claim(id, host_kind, std::nullopt); !claim) return base::unexpected(claim.error());
  if (auto valid = validate_profile_id(id); !valid) return base::unexpected(valid.error());

  ProfilePlan plan;
  plan.profile_id = id;
  plan.data_dir = mode == ProfileMode::Shared ? canonical_data_dir(env) : independent_data_dir(id, env);
  plan.ipc_endpoint = base::to_utf8_lossy((plan.data_dir / "ipc.sock").string());
  if (plan.ipc_endpoint.size() > kMaxSocketPathBytes) {
    return base::unexpected(fmt::format("IPC socket path is too long for macOS sun_path ({} bytes, max {} before NUL): {}",
                                        plan.ipc_endpoint.size(), kMaxSocketPathBytes, plan.ipc_endpoint));
  }
  plan.service_label = mode == ProfileMode::Shared ? std::string("com.tavrel.zizaru") : "ai.tavrel.zizaru." + id;
  plan.program = program;
  plan.mcp_config_path = mcp_config_path;
  plan.mode = mode;
  plan.host_kind = host_kind;
  return plan;
}

base::Expected<void, std::string> check_host_kind_claim(std::string_view profile_id, HostKind host_kind,
                                                        std::optional<HostKind> owner) {
  if (const auto named = host_kind_named(profile_id); named && *named != host_kind) {
    return base::unexpected(fmt::format("profile id {} is reserved for host_kind {}; refusing to register it for host_kind {}",
                                        profile_id, host_kind_text(*named), host_kind_text(host_kind)));
  }
  if (owner && *owner != host_kind) {
    return base::unexpected(fmt::format("profile id {} already belongs to host_kind {}; refusing to shadow it with host_kind {}",
                                        profile_id, host_kind_text(*owner), host_kind_text(host_kind)));
  }
  return {};
}

base::Expected<std::string, std::string> validate_profile_id(std::string_view text) {
  const auto refuse = [](std::string message) { return base::unexpected(std::move(message)); };
  if (text.empty()) return refuse("profile id must not be empty");
  if (agent::trim_unicode_whitespace(text).size() != text.size()) {
    return refuse("profile id must not have leading or trailing whitespace");
  }
  if (text.size() < 3 || text.size() > 32) return refuse(fmt::format("profile id length must be 3-32 characters (got {})", text.size()));
  if (!is_lower(text.front())) return refuse(fmt::format("profile id {} must start with a lowercase letter", text));
  if (text.back() == '-') return refuse(fmt::format("profile id {} must not end with '-'", text));
  if (text.find("--") != std::string_view::npos) return refuse(fmt::format("profile id {} must not contain consecutive '-'", text));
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
    if (::stat((dir / name).c_str(), &st) == 0) return true;
  }
  return false;
}

std::string_view probe_daemon_state(const ProfileRecord& record) {
  if (record.ipc_transport == IpcTransport::kUds) return probe_lock_file(record.data_dir);
  return probe_endpoint(record.ipc_endpoint);
}

}  // namespace tavrel::zizaru
