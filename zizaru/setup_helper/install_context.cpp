/*
 * Turns the record of an installation into JSON text and back. Saving stamps the time, serialises,
 * checks the data directory and then replaces the file; loading reads the file and hands its text
 * to the parser, which yields a complete context or none. The platform and reason tables serve
 * both directions. A new field belongs in the struct, in kContextFields, in context_json and in
 * parse_install_context together, or it will not survive a save and a load.
 */
#include "zizaru/setup_helper/install_context.hpp"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <span>

#include <nlohmann/json.hpp>

#include "agent/storage/secret_file.hpp"
#include "base/os_error.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "zizaru/setup_helper/files.hpp"

namespace tavrel::zizaru::setup_helper {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::ordered_json;

// Indexed by the enum's value when writing, and its index is cast back to the enum when reading,
// so the order must match ServicePlatform. "linux_systemd_system" is index 2, which is
// kLinuxSystemdSystem. Changing a text makes files saved earlier unreadable.
constexpr std::array<std::string_view, 5> kPlatformTexts = {"macos_launchd", "linux_systemd_user",
                                                            "linux_systemd_system", "windows", "unsupported"};
// Bound to the order of ConfigTargetReason in the same way: "gateway_user" is index 1,
// kGatewayUser.
constexpr std::array<std::string_view, 3> kReasonTexts = {"plugin_owner", "gateway_user", "current_user"};
constexpr std::array<std::string_view, 8> kContextFields = {"installed_at", "platform",     "service_user",
                                                            "service_home", "data_dir",     "config_targets",
                                                            "zizaru_path",  "installed_target"};
constexpr std::array<std::string_view, 3> kTargetFields = {"home", "user", "reason"};

// Whole seconds since the Unix epoch as decimal text, such as "1700000000". A clock set before
// 1970 gives "0" rather than a negative number.
std::string now_seconds_text() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? std::to_string(seconds) : "0";
}

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// ordered_json writes members in the order they are inserted here, so the file's layout follows
// these statements. Absent optionals are written as null rather than left out, and
// read_nullable_text accepts both forms.
Json context_json(const InstallContext& context) {
  Json targets = Json::array();
  for (const auto& target : context.config_targets) {
    Json entry = Json::object();
    entry["home"] = target.home.string();
    entry["user"] = target.user;
    entry["reason"] = reason_text(target.reason);
    targets.push_back(std::move(entry));
  }
  Json obj = Json::object();
  obj["installed_at"] = context.installed_at;
  obj["platform"] = platform_text(context.platform);
  obj["service_user"] = optional_text(context.service_user);
  obj["service_home"] =
      context.service_home ? optional_text(context.service_home->string()) : optional_text(std::nullopt);
  obj["data_dir"] = context.data_dir.string();
  obj["config_targets"] = std::move(targets);
  obj["zizaru_path"] = context.zizaru_path.string();
  obj["installed_target"] = optional_text(context.installed_target);
  return obj;
}

// A member that may be missing or null (both: none) or a string.
bool read_nullable_text(base::json::RecordReader& reader, std::string_view name, std::optional<std::string>& out) {
  const auto value = reader.optional(name);
  if (!value || value->json().is_null()) return true;
  if (!value->json().is_string()) return reader.mistyped(*value, "a string");
  // `out` is assigned only for a string; for a missing or null member it keeps the caller's value,
  // which is none for a fresh context.
  out = value->json().get<std::string>();
  return true;
}

bool read_path(base::json::RecordReader& reader, std::string_view name, fs::path& out) {
  std::string text;
  if (!reader.text(name, text)) return false;
  out = text;
  return true;
}

// Fills a local target and returns it only when all three members were read, so a half-read target
// never reaches the list.
std::optional<ConfigTarget> read_target(base::json::ValueRef value, std::string& error) {
  auto reader = base::json::RecordReader::open(value, "struct ConfigTarget", kTargetFields, error);
  if (!reader) return std::nullopt;
  ConfigTarget target;
  std::size_t reason = 0;
  if (!read_path(*reader, "home", target.home) || !reader->text("user", target.user) ||
      !reader->variant("reason", kReasonTexts, reason)) {
    return std::nullopt;
  }
  // The cast is in range because variant is given kReasonTexts, whose three entries line up with
  // the enum's three values.
  target.reason = static_cast<ConfigTargetReason>(reason);
  return target;
}

// Targets keep the order of the file, and an empty array is a valid, empty list. One bad element
// fails the whole read; `out` may then hold the earlier elements, which parse_install_context
// discards with its local context.
bool read_targets(base::json::RecordReader& reader, std::vector<ConfigTarget>& out, std::string& error) {
  const auto value = reader.required("config_targets");
  if (!value) return false;
  if (!value->json().is_array()) return reader.mistyped(*value, "a sequence");
  for (const auto& element : value->children()) {
    auto target = read_target(element, error);
    if (!target) return false;
    out.push_back(std::move(*target));
  }
  return true;
}

}  // namespace

std::string_view platform_text(ServicePlatform platform) { return kPlatformTexts[static_cast<std::size_t>(platform)]; }
std::string_view reason_text(ConfigTargetReason reason) { return kReasonTexts[static_cast<std::size_t>(reason)]; }

base::Expected<std::string, std::string> install_context_text(const InstallContext& context) {
  try {
    // dump throws when a string is not valid UTF-8, which a path on a POSIX system may well be.
    // The catch turns that into an error text, so callers need no handler of their own.
    return context_json(context).dump(2) + "\n";
  } catch (const nlohmann::json::exception& error) {
    return base::unexpected(std::string("failed to serialize install context: ") + error.what());
  }
}

// Takes the context by value, so the new stamp does not reach the caller's copy. The text is
// produced before the disk is touched: a context that cannot be serialised creates no directory
// and leaves an existing file alone.
base::Expected<void, std::string> save_install_context(InstallContext context, const base::EnvReader& env) {
  context.installed_at = now_seconds_text();
  auto text = install_context_text(context);
  if (!text) return base::unexpected(std::move(text).error());
  if (auto writable = ensure_data_dir_writable(context.data_dir, env); !writable) return writable;
  // A torn context would read as none and the uninstall would lose its targets: whole or not at all.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  auto written = agent::replace_file_atomically(context.data_dir / kInstallContextFile, bytes);
  if (!written) {
    return base::unexpected("failed to write install-context.json: " + base::os_error_text(written.error()));
  }
  return {};
}

std::optional<InstallContext> parse_install_context(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto document = base::json::read_strict(text);
  if (!document) return std::nullopt;
  std::string error;
  auto reader = base::json::RecordReader::open(document->root(), "struct InstallContext", kContextFields, error);
  if (!reader) return std::nullopt;
  InstallContext context;
  std::size_t platform = 0;
  std::optional<std::string> service_home;
  // The chain stops at the first member that fails to read. The platform and the service home go
  // through plain locals, because the readers yield an index and a text; both are converted only
  // after the whole chain has succeeded.
  const bool read = reader->text("installed_at", context.installed_at) &&
                    reader->variant("platform", kPlatformTexts, platform) &&
                    read_nullable_text(*reader, "service_user", context.service_user) &&
                    read_nullable_text(*reader, "service_home", service_home) &&
                    read_path(*reader, "data_dir", context.data_dir) &&
                    read_targets(*reader, context.config_targets, error) &&
                    read_path(*reader, "zizaru_path", context.zizaru_path) &&
                    read_nullable_text(*reader, "installed_target", context.installed_target);
  // The reader's error text is dropped here: callers learn only that there is no usable context.
  if (!read) return std::nullopt;
  context.platform = static_cast<ServicePlatform>(platform);
  if (service_home) context.service_home = fs::path(*service_home);
  return context;
}

std::optional<InstallContext> load_install_context(const fs::path& data_dir) {
  std::ifstream in(data_dir / kInstallContextFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file sets eofbit, which is normal; only badbit means that the read
  // broke off and the text may be incomplete.
  if (in.bad()) return std::nullopt;
  return parse_install_context(text);
}

}  // namespace tavrel::zizaru::setup_helper
