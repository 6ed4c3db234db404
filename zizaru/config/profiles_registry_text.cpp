// The text of `profiles.json`: its reader and its writer. Every change of the registry reads the
// whole file and writes it anew under the lock, so both run once per change; neither builds a JSON
// document for the file as this program writes it.
#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_scan.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "zizaru/config/profiles_registry.hpp"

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

// ---- The full reader: every shape the format allows, every refusal worded ----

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

// ---- The plain reader: the file as this program writes it, in one scan ----

// Accepts only a registry of known members, each once and of its type, and stops at anything
// else (an unknown member, a fault): the full reader then reads the same text, keeping unknown
// members and wording the refusal. Whatever this reader accepts, the full reader accepts with the
// same result; it only spares the common file a document, its places and its copies.
class PlainRegistryReader final : public json::ScanHandler {
 public:
  static std::optional<ProfileRegistry> read(std::string_view text) {
    PlainRegistryReader reader(text);
    const auto scanned = json::scan(text, json::ScanOptions{}, reader);
    if (!scanned || *scanned != json::ScanEnd::kComplete) return std::nullopt;
    return std::move(reader.registry_);
  }

  bool null_value(json::Span) override {
    if (level_ != Level::kRecord || field_ != kConfigPath) return false;
    return take(field_);
  }
  bool bool_value(json::Span, bool value) override {
    if (level_ != Level::kRecord || field_ != kManaged) return false;
    record_.service_managed = value;
    return take(field_);
  }
  bool number_value(json::Span span, json::NumberForm form) override {
    if (level_ != Level::kTop || field_ != kVersion || !form.integral || form.negative) return false;
    const std::string_view digits = text_.substr(span.begin, span.size());
    std::uint32_t version = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
    registry_.schema_version = version;
    return take(field_);
  }
  bool string_value(json::Span, std::string_view decoded) override {
    if (level_ == Level::kTop) {
      return field_ == kDefaultMode && variant(decoded, kModes, registry_.default_mode) && take(field_);
    }
    if (level_ != Level::kRecord) return false;
    switch (field_) {
      case kProfileId: record_.profile_id = decoded; break;
      case kHostKind:
        if (!variant(decoded, kHostKinds, record_.host_kind)) return false;
        break;
      case kScope:
        if (decoded != kScopes[0]) return false;
        break;
      case kMode:
        if (!variant(decoded, kModes, record_.mode)) return false;
        break;
      case kDataDir: record_.data_dir = decoded; break;
      case kTransport:
        if (!variant(decoded, kTransports, record_.ipc_transport)) return false;
        break;
      case kEndpoint: record_.ipc_endpoint = decoded; break;
      case kLabel: record_.service_label = decoded; break;
      case kConfigPath: record_.mcp_config_path.emplace(decoded); break;
      case kCreated: record_.created_at = decoded; break;
      case kUpdated: record_.updated_at = decoded; break;
      default: return false;
    }
    return take(field_);
  }
  bool begin_object(std::size_t) override {
    if (level_ == Level::kNone) {
      level_ = Level::kTop;
      return true;
    }
    if (level_ != Level::kProfiles) return false;
    level_ = Level::kRecord;
    seen_.reset();
    return true;
  }
  bool member_name(json::Span, std::string_view decoded, bool repeated) override {
    if (repeated) return false;
    const auto names = level_ == Level::kTop ? std::span<const std::string_view>(kRegistryMembers)
                                             : std::span<const std::string_view>(kRecordMembers);
    const auto found = std::find(names.begin(), names.end(), decoded);
    if (found == names.end()) return false;
    field_ = static_cast<std::size_t>(found - names.begin());
    return true;
  }
  bool end_object(json::Span) override {
    if (level_ == Level::kRecord) {
      // Every member but service_managed and mcp_config_path is required.
      if (!(seen_ | kOptionalRecordMembers).all()) return false;
      registry_.profiles.push_back(std::exchange(record_, ProfileRecord{}));
      level_ = Level::kProfiles;
      return true;
    }
    if (!top_seen_.all()) return false;
    level_ = Level::kDone;
    return true;
  }
  bool begin_array(std::size_t) override {
    if (level_ != Level::kTop || field_ != kProfiles) return false;
    level_ = Level::kProfiles;
    return true;
  }
  bool end_array(json::Span) override {
    level_ = Level::kTop;
    return take(kProfiles);
  }

 private:
  enum class Level { kNone, kTop, kProfiles, kRecord, kDone };
  // Indices into kRegistryMembers and kRecordMembers.
  enum : std::size_t { kVersion = 0, kDefaultMode = 1, kProfiles = 2 };
  enum : std::size_t {
    kProfileId, kHostKind, kScope, kMode, kDataDir, kTransport, kEndpoint, kLabel, kManaged, kConfigPath, kCreated,
    kUpdated
  };
  static constexpr std::bitset<std::size(kRecordMembers)> kOptionalRecordMembers{(1u << kManaged) |
                                                                                (1u << kConfigPath)};

  explicit PlainRegistryReader(std::string_view text) : text_(text) {}

  template <class Enum>
  static bool variant(std::string_view given, std::span<const std::string_view> accepted, Enum& out) {
    const auto found = std::find(accepted.begin(), accepted.end(), given);
    if (found == accepted.end()) return false;
    out = static_cast<Enum>(found - accepted.begin());
    return true;
  }

  // Marks the member just read at the current level.
  bool take(std::size_t field) {
    if (level_ == Level::kRecord) {
      seen_.set(field);
    } else {
      top_seen_.set(field);
    }
    return true;
  }

  std::string_view text_;
  ProfileRegistry registry_;
  ProfileRecord record_;
  Level level_ = Level::kNone;
  std::size_t field_ = 0;
  std::bitset<std::size(kRecordMembers)> seen_;  // of the record being read
  std::bitset<std::size(kRegistryMembers)> top_seen_;
};

// ---- The writer ----

// `text` as a JSON string, as nlohmann's dump writes it (UTF-8 kept, control characters escaped,
// bad UTF-8 thrown as its type_error). Text needing no escape, nearly all of a registry, is copied.
void append_quoted(std::string& out, std::string_view text) {
  // The bytes copied as they are: printable ASCII but the quote and the backslash.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (std::size_t byte = 0x20; byte < 0x80; ++byte) plain[byte] = byte != '"' && byte != '\\';
    return plain;
  }();
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
  if (!plain) {
    out += nlohmann::ordered_json(std::string(text)).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The members of one pretty-printed object, two spaces deeper than its opening line, as nlohmann's
// dump(2) lays them out.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, std::size_t depth) : out_(out), depth_(depth) { out_ += '{'; }

  // Starts the known member `name` (a literal): the caller appends its value next.
  void name(std::string_view name) {
    start(name);
    names_[known_++] = name;
  }
  void text(std::string_view name, std::string_view value) {
    this->name(name);
    append_quoted(out_, value);
  }
  // The members of `extra` whose names are not written yet, in its order, each indented to its place.
  void extras(const nlohmann::ordered_json& extra) {
    std::vector<std::string> extra_names;
    for (const auto& item : extra.items()) {
      const std::string& key = item.key();
      if (std::find(names_.begin(), names_.begin() + known_, key) != names_.begin() + known_ ||
          std::find(extra_names.begin(), extra_names.end(), key) != extra_names.end()) {
        continue;
      }
      start(key);
      extra_names.push_back(key);
      const nlohmann::ordered_json& value = item.value();
      for (const char c : value.dump(2)) {
        out_ += c;
        if (c == '\n') out_.append(depth_ + 2, ' ');  // a dumped string holds no raw line feed
      }
    }
  }
  void close() {
    if (!first_) {
      out_ += '\n';
      out_.append(depth_, ' ');
    }
    out_ += '}';
  }

 private:
  void start(std::string_view name) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_.append(depth_ + 2, ' ');
    append_quoted(out_, name);
    out_ += ": ";
  }

  std::string& out_;
  const std::size_t depth_;
  bool first_ = true;
  // The known members written, which extras never repeat: a record's members at most.
  std::array<std::string_view, std::size(kRecordMembers)> names_;
  std::size_t known_ = 0;
};

void append_record(std::string& out, const ProfileRecord& r, std::size_t depth) {
  ObjectWriter object(out, depth);
  object.text("profile_id", r.profile_id);
  object.text("host_kind", host_kind_text(r.host_kind));
  object.text("scope", r.scope);
  object.text("mode", profile_mode_text(r.mode));
  object.text("data_dir", r.data_dir);
  object.text("ipc_transport", ipc_transport_text(r.ipc_transport));
  object.text("ipc_endpoint", r.ipc_endpoint);
  object.text("service_label", r.service_label);
  object.name("service_managed");
  out += r.service_managed ? "true" : "false";
  if (r.mcp_config_path) object.text("mcp_config_path", *r.mcp_config_path);
  object.text("created_at", r.created_at);
  object.text("updated_at", r.updated_at);
  object.extras(r.extra);
  object.close();
}

}  // namespace

std::string_view host_kind_text(HostKind kind) { return kHostKinds[static_cast<std::size_t>(kind)]; }

std::string_view ipc_transport_text(IpcTransport transport) {
  return kTransports[static_cast<std::size_t>(transport)];
}

base::Expected<ProfileRegistry, std::string> parse_registry_text(std::string_view text,
                                                                 const std::filesystem::path& path) {
  std::optional<ProfileRegistry> registry = PlainRegistryReader::read(text);
  if (!registry) {
    const auto document = json::read_strict(text);
    if (!document) return base::unexpected(fmt::format("parse {}: {}", path.string(), document.error()));
    std::string error;
    registry.emplace();
    if (!read_registry(document->root(), *registry, error)) {
      return base::unexpected(fmt::format("parse {}: {}", path.string(), error));
    }
  }
  if (registry->schema_version != 1) {
    return base::unexpected(fmt::format(
        "registry schema_version {} is not supported (expected 1); refusing to overwrite", registry->schema_version));
  }
  return std::move(*registry);
}

base::Expected<std::string, std::string> render_registry(const ProfileRegistry& registry) {
  for (const auto& r : registry.profiles) {
    if (!base::is_valid_utf8(r.data_dir) || (r.mcp_config_path && !base::is_valid_utf8(*r.mcp_config_path))) {
      return base::unexpected(std::string("serialize registry: path contains invalid UTF-8 characters"));
    }
  }
  std::string out;
  out.reserve(128 + 512 * registry.profiles.size());
  try {
    ObjectWriter top(out, 0);
    top.name("schema_version");
    out += std::to_string(registry.schema_version);
    top.text("default_mode", profile_mode_text(registry.default_mode));
    top.name("profiles");
    if (registry.profiles.empty()) {
      out += "[]";
    } else {
      out += '[';
      for (std::size_t i = 0; i < registry.profiles.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        append_record(out, registry.profiles[i], 4);
      }
      out += "\n  ]";
    }
    top.extras(registry.extra);
    top.close();
  } catch (const nlohmann::json::exception& e) {
    return base::unexpected(fmt::format("serialize registry: {}", e.what()));
  }
  return out;
}

}  // namespace tavrel::zizaru
