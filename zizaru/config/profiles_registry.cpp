#include "zizaru/config/profiles_registry.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <span>
#include <sstream>
#include <system_error>

namespace tavrel::zizaru {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kHostKinds[] = {"claude-code", "cursor", "codex", "openclaw", "hermes", "claude-desktop"};

// Builds the document while refusing a member name that repeats within one object: the default
// parser would silently keep the last value.
class StrictBuilder final : public nlohmann::json_sax<ordered_json> {
 public:
  explicit StrictBuilder(ordered_json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override {
    ordered_json* node = place(ordered_json::object());
    stack_.push_back(node);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate field `{}`", k));
    pending_key_ = k;
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(place(ordered_json::array()));
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the "[json.exception.parse_error.101] " prefix: the reader's own words remain.
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return fail(what);
  }

  const std::string& error() const { return error_; }

 private:
  template <class V>
  bool put(V&& v) {
    place(ordered_json(std::forward<V>(v)));
    return true;
  }
  ordered_json* place(ordered_json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    ordered_json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    ordered_json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  ordered_json& root_;
  std::vector<ordered_json*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
  std::string error_;
};

std::string type_name(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: return "null";
    case ordered_json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case ordered_json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case ordered_json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case ordered_json::value_t::array: return "a sequence";
    case ordered_json::value_t::object: return "a map";
    default: return "a value";
  }
}

// Field readers of one object: each failure leaves its message and answers false.
class ObjectReader {
 public:
  ObjectReader(const ordered_json& object, std::string& error) : object_(object), error_(error) {}

  const ordered_json* required(std::string_view name) {
    const auto it = object_.find(std::string(name));
    if (it == object_.end()) {
      error_ = fmt::format("missing field `{}`", name);
      return nullptr;
    }
    return &*it;
  }
  bool text(std::string_view name, std::string& out) {
    const ordered_json* v = required(name);
    if (v == nullptr) return false;
    if (!v->is_string()) return mistyped(*v, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool variant(std::string_view name, std::span<const std::string_view> accepted, std::size_t& index) {
    const ordered_json* v = required(name);
    if (v == nullptr) return false;
    if (!v->is_string()) return mistyped(*v, "a string");
    const std::string s = v->get<std::string>();
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (accepted[i] == s) {
        index = i;
        return true;
      }
    }
    std::string list;
    for (std::size_t i = 0; i < accepted.size(); ++i) {
      if (i > 0) list += accepted.size() == 2 ? " or " : ", ";
      list += fmt::format("`{}`", accepted[i]);
    }
    error_ = fmt::format("unknown variant `{}`, expected {}{}", s, accepted.size() == 2 ? "" : "one of ", list);
    return false;
  }
  bool mistyped(const ordered_json& v, std::string_view expected) {
    error_ = fmt::format("invalid type: {}, expected {}", type_name(v), expected);
    return false;
  }
  // Members this version does not know, in file order.
  ordered_json extras(std::span<const std::string_view> known) const {
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : object_.items()) {
      bool is_known = false;
      for (const auto name : known) is_known = is_known || name == k;
      if (!is_known) out[k] = v;
    }
    return out;
  }

 private:
  const ordered_json& object_;
  std::string& error_;
};

constexpr std::string_view kModes[] = {"independent", "shared"};
constexpr std::string_view kScopes[] = {"user"};
constexpr std::string_view kTransports[] = {"uds", "tcp"};
constexpr std::string_view kRecordMembers[] = {"profile_id", "host_kind",     "scope",           "mode",
                                               "data_dir",   "ipc_transport", "ipc_endpoint",    "service_label",
                                               "service_managed", "mcp_config_path", "created_at", "updated_at"};
constexpr std::string_view kRegistryMembers[] = {"schema_version", "default_mode", "profiles"};

bool read_record(const ordered_json& v, ProfileRecord& r, std::string& error) {
  if (!v.is_object()) {
    error = fmt::format("invalid type: {}, expected struct ProfileRecord", type_name(v));
    return false;
  }
  ObjectReader in(v, error);
  std::size_t index = 0;
  if (!in.text("profile_id", r.profile_id)) return false;
  if (!in.variant("host_kind", kHostKinds, index)) return false;
  r.host_kind = static_cast<HostKind>(index);
  if (!in.variant("scope", kScopes, index)) return false;
  if (!in.variant("mode", kModes, index)) return false;
  r.mode = static_cast<ProfileMode>(index);
  if (!in.text("data_dir", r.data_dir)) return false;
  if (!in.variant("ipc_transport", kTransports, index)) return false;
  r.ipc_transport = static_cast<IpcTransport>(index);
  if (!in.text("ipc_endpoint", r.ipc_endpoint)) return false;
  if (!in.text("service_label", r.service_label)) return false;
  if (const auto it = v.find("service_managed"); it != v.end()) {
    if (!it->is_boolean()) return in.mistyped(*it, "a boolean");
    r.service_managed = it->get<bool>();
  }
  if (const auto it = v.find("mcp_config_path"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return in.mistyped(*it, "a string");
    r.mcp_config_path = it->get<std::string>();
  }
  if (!in.text("created_at", r.created_at)) return false;
  if (!in.text("updated_at", r.updated_at)) return false;
  r.extra = in.extras(kRecordMembers);
  return true;
}

bool read_registry(const ordered_json& doc, ProfileRegistry& reg, std::string& error) {
  if (!doc.is_object()) {
    error = fmt::format("invalid type: {}, expected struct ProfileRegistry", type_name(doc));
    return false;
  }
  ObjectReader in(doc, error);
  const ordered_json* version = in.required("schema_version");
  if (version == nullptr) return false;
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > UINT32_MAX) {
    return in.mistyped(*version, "u32");
  }
  reg.schema_version = version->get<std::uint32_t>();
  std::size_t index = 0;
  if (!in.variant("default_mode", kModes, index)) return false;
  reg.default_mode = static_cast<ProfileMode>(index);
  const ordered_json* profiles = in.required("profiles");
  if (profiles == nullptr) return false;
  if (!profiles->is_array()) return in.mistyped(*profiles, "a sequence");
  for (const auto& item : *profiles) {
    ProfileRecord record;
    if (!read_record(item, record, error)) return false;
    reg.profiles.push_back(std::move(record));
  }
  reg.extra = in.extras(kRegistryMembers);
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
  ordered_json doc;
  StrictBuilder builder(doc);
  const bool parsed = ordered_json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  if (!parsed) return base::unexpected(fmt::format("parse {}: {}", path.string(), builder.error()));

  ProfileRegistry registry;
  std::string error;
  if (!read_registry(doc, registry, error)) return base::unexpected(fmt::format("parse {}: {}", path.string(), error));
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
