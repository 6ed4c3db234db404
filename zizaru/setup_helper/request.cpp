/*
 * Turns the request text into a HelperRequest and a HelperResponse into its output line, and
 * derives paths and a child environment from SetupPaths. Parsing runs in two stages: a strict JSON
 * read, then a field-by-field read that reports its failure through one shared error string.
 * Replies are built by the factory functions or filled in by the caller, then written in a fixed
 * member order. The path functions read through paths.env, so a replaced environment takes effect
 * in them.
 */
#include "zizaru/setup_helper/request.hpp"

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/core/data_dir.hpp"
#include "base/home_dir.hpp"
#include "base/os_error.hpp"
#include "base/strict_json.hpp"
#include "zizaru/setup_helper/files.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {

constexpr std::array<std::string_view, 7> kRequestFields = {
    "op", "version", "url", "sha256", "confirm", "openclaw_profile", "openclaw_user"};
// The order must match HelperOp, because the index found here is cast straight to the enum:
// "install" is at index 1 and becomes kInstall. A new operation needs the same position in both.
constexpr std::array<std::string_view, 5> kOpNames = {"probe", "install", "uninstall", "upgrade_check",
                                                      "upgrade_apply"};

// A string member that may be absent or null (both: no value).
bool read_optional_text(base::json::RecordReader& reader, std::string_view name, std::optional<std::string>& out) {
  const auto value = reader.optional(name);
  // The output is left untouched here, so it keeps the empty value it has in a fresh
  // HelperRequest.
  if (!value || value->json().is_null()) return true;
  if (!value->json().is_string()) return reader.mistyped(*value, "a string");
  out = value->json().get<std::string>();
  return true;
}

// Null is not accepted here, unlike in read_optional_text: it is not a boolean and is reported as
// mistyped. An absent member keeps the default of false.
bool read_confirm(base::json::RecordReader& reader, bool& out) {
  const auto value = reader.optional("confirm");
  if (!value) return true;
  if (!value->json().is_boolean()) return reader.mistyped(*value, "a boolean");
  out = value->json().get<bool>();
  return true;
}

void put_optional(agent::OrderedJson& obj, const char* name, const std::optional<std::string>& value) {
  if (value) obj[name] = *value;
}

// A version without a value is written as null rather than left out, so the object has the same
// four keys whatever was detected.
agent::OrderedJson versions_json(const DetectedVersions& versions) {
  agent::OrderedJson obj = agent::OrderedJson::object();
  const auto put = [&obj](const char* name, const std::optional<std::string>& value) {
    obj[name] = value ? agent::OrderedJson(*value) : agent::OrderedJson(nullptr);
  };
  put("mcp_server_binary", versions.mcp_server_binary);
  put("path_tavrel_zizaru", versions.path_tavrel_zizaru);
  put("running_daemon", versions.running_daemon);
  put("install_metadata", versions.install_metadata);
  return obj;
}

}  // namespace

base::Expected<HelperRequest, std::string> parse_helper_request(std::string_view text) {
  auto document = base::json::read_strict(text);
  if (!document) return base::unexpected(std::move(document).error());
  std::string error;
  auto reader = base::json::RecordReader::open(document->root(), "struct HelperRequest", kRequestFields, error);
  if (!reader) return base::unexpected(std::move(error));
  HelperRequest request;
  std::size_t op_index = 0;
  // The chain stops at the first member that fails, so the error text describes that member and
  // later ones are not looked at.
  const bool read = reader->variant("op", kOpNames, op_index) &&
                    read_optional_text(*reader, "version", request.version) &&
                    read_optional_text(*reader, "url", request.url) &&
                    read_optional_text(*reader, "sha256", request.sha256) && read_confirm(*reader, request.confirm) &&
                    read_optional_text(*reader, "openclaw_profile", request.openclaw_profile) &&
                    read_optional_text(*reader, "openclaw_user", request.openclaw_user);
  // The reader was opened with this error string and fills it on failure, so it has to outlive the
  // reader.
  if (!read) return base::unexpected(std::move(error));
  request.op = static_cast<HelperOp>(op_index);
  return request;
}

HelperResponse HelperResponse::failed(std::string message) {
  HelperResponse reply;
  reply.status = "failed";
  reply.message = std::move(message);
  return reply;
}

HelperResponse HelperResponse::state(std::string state, std::string message) {
  HelperResponse reply;
  // Copied here because the same text is moved into setup_state below; moving it at this point
  // would leave setup_state without its value.
  reply.status = state;
  reply.message = std::move(message);
  reply.setup_state = std::move(state);
  return reply;
}

agent::OrderedJson reply_json(const HelperResponse& reply) {
  agent::OrderedJson obj = agent::OrderedJson::object();
  obj["status"] = reply.status;
  put_optional(obj, "message", reply.message);
  put_optional(obj, "setup_state", reply.setup_state);
  put_optional(obj, "current_version", reply.current_version);
  put_optional(obj, "target_version", reply.target_version);
  put_optional(obj, "code", reply.code);
  // This tests whether there is a value, not what it is, so an attempt recorded as false is still
  // written.
  if (reply.plugin_attempted) obj["plugin_attempted"] = *reply.plugin_attempted;
  put_optional(obj, "plugin_status", reply.plugin_status);
  put_optional(obj, "plugin_message", reply.plugin_message);
  if (reply.detected_versions) obj["detected_versions"] = versions_json(*reply.detected_versions);
  if (reply.upgrade_check_result) agent::put_upgrade_check_result(obj, reply.upgrade_check_result);
  return obj;
}

// The indent of -1 selects the compact form, and JSON escapes line feeds inside strings, so the
// only real line feed is the one added at the end.
std::string reply_line(const HelperResponse& reply) {
  // The caller always gets its line: text that is not UTF-8 (a system error quoting a path) is
  // written with replacement characters instead of making the writer throw.
  return reply_json(reply).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

base::Expected<std::filesystem::path, std::string> running_executable_path() {
  std::error_code error;
  // The error_code overload reports a failed read through the result instead of throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return base::unexpected(base::os_error_text(error));
  return path;
}

std::filesystem::path helper_data_dir(const SetupPaths& paths) {
  return agent::resolve_data_dir(agent::DataDirSources{paths.env_file, paths.unit_file}, paths.env);
}

std::optional<std::filesystem::path> helper_home_dir(const SetupPaths& paths) {
  return base::home_directory(paths.env);
}

base::ChildEnv helper_child_env(const SetupPaths& paths) {
  base::ChildEnv env;
  for (const char* name : {"HOME", "PATH", "TAVREL_DATA_DIR"}) {
    if (auto value = paths.env(name)) {
      env.set.emplace_back(name, *value);
    } else {
      // A variable that paths.env lacks is removed rather than skipped; otherwise the child would
      // inherit the process's own value and could work with another home or data directory than
      // the helper.
      env.remove.emplace_back(name);
    }
  }
  return env;
}

}  // namespace tavrel::zizaru::setup_helper
