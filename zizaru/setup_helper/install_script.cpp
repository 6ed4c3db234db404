/*
 * Runs the shell installer and turns its output into the helper's reply. run_install_script finds
 * the script, builds the child's arguments and environment, waits for it, echoes its stderr line
 * by line and parses its stdout as one JSON value. install_script_reply then copies the known
 * members, and map_status decides the status and setup state.
 */
#include "zizaru/setup_helper/install_script.hpp"

#include <system_error>

#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "zizaru/setup_helper/files.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

// A member of the wrong type counts as absent, so one odd value does not spoil the rest of the
// reply.
std::optional<std::string> string_member(const nlohmann::ordered_json& result, const char* name) {
  const auto it = result.find(name);
  if (it == result.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `setup_state` is none where the script's status says nothing about the installation; the reply
// then keeps the state it had.
struct StatusMapping {
  std::string_view script_status;
  std::optional<std::string_view> setup_state;
};

constexpr StatusMapping kStatusMappings[] = {
    {"installed", "runtime_ready"},
    {"already_installed", "runtime_ready"},
    {"installed_with_warnings", "runtime_ready"},
    {"uninstalled", "runtime_not_installed"},
    {"already_uninstalled", "runtime_not_installed"},
    {"version_info", std::nullopt},
};

// Starts from "failed", so a missing status or one not in the table cannot pass for success. The
// loop changes that only on an exact match: "already_installed" keeps its own name as the status
// and sets "runtime_ready".
void map_status(const std::optional<std::string>& script_status, HelperResponse& reply) {
  reply.status = "failed";
  if (!script_status) return;
  for (const auto& mapping : kStatusMappings) {
    if (*script_status != mapping.script_status) continue;
    reply.status = std::string(mapping.script_status);
    if (mapping.setup_state) reply.setup_state = std::string(*mapping.setup_state);
    return;
  }
}

void echo_diagnostics(std::string_view stderr_bytes, const InstallScriptOptions& options) {
  for (const auto& line : split_output_lines(base::to_utf8_lossy(stderr_bytes))) {
    emit_line(options.err_line, "[install.sh] " + line);
  }
}

}  // namespace

std::vector<std::string> split_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A carriage return is dropped only before a newline: "a\r\nb\r" gives "a" and "b\r". Empty
    // text gives no lines, and a final newline adds no empty one.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Each line is copied, because echo_diagnostics passes a temporary text that need not outlive
    // the call.
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<fs::path> find_install_script(const SetupPaths& paths) {
  const auto executable = paths.current_exe();
  if (executable && executable->has_parent_path()) {
    const fs::path dir = executable->parent_path();
    if (names_regular_file(dir / "install.sh")) return dir / "install.sh";
    const fs::path deploy = dir / ".." / "deploy" / "install.sh";
    if (names_regular_file(deploy)) {
      std::error_code ec;
      auto canonical = fs::canonical(deploy, ec);
      if (ec) return std::nullopt;
      return canonical;
    }
  }
  if (names_regular_file(paths.install_script)) return paths.install_script;
  return std::nullopt;
}

HelperResponse install_script_reply(const nlohmann::ordered_json& result) {
  static const nlohmann::ordered_json kNoMembers = nlohmann::ordered_json::object();
  // Anything but an object is read as an empty one, so a bare number or array ends as "failed"
  // without a message. Both branches are const lvalues of the same type, so nothing is copied.
  const auto& members = result.is_object() ? result : kNoMembers;
  HelperResponse reply;
  map_status(string_member(members, "status"), reply);
  reply.message = string_member(members, "message");
  reply.current_version = string_member(members, "installed_version");
  // "installed_version" wins; "version" is only a substitute for results that lack it.
  if (!reply.current_version) reply.current_version = string_member(members, "version");
  reply.target_version = string_member(members, "latest_version");
  reply.code = string_member(members, "code");
  if (const auto it = members.find("plugin_attempted"); it != members.end() && it->is_boolean()) {
    reply.plugin_attempted = it->get<bool>();
  }
  reply.plugin_status = string_member(members, "plugin_status");
  reply.plugin_message = string_member(members, "plugin_message");
  return reply;
}

HelperResponse run_install_script(const std::vector<std::string>& extra_args, const std::optional<std::string>& profile,
                                  const SetupPaths& paths, const InstallScriptOptions& options) {
  const auto script = find_install_script(paths);
  if (!script) return HelperResponse::failed(std::string(kInstallScriptNotFound));

  base::ChildSpec spec;
  spec.program = "bash";
  spec.args = {script->string(), "--machine"};
  spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
  spec.env = helper_child_env(paths);
  if (profile && !profile->empty()) spec.env.set.emplace_back("TAVREL_OPENCLAW_PROFILE", *profile);
  spec.time_limit = std::chrono::duration_cast<base::Nanos>(options.time_limit);
  const auto outcome = base::run_child_blocking(std::move(spec));
  if (!outcome) return HelperResponse::failed("failed to execute install.sh: " + outcome.error().message);

  // Echoed before the timeout is checked, so the diagnostics of a run that was cut off still
  // appear.
  echo_diagnostics(outcome->err.bytes, options);
  if (outcome->timed_out) {
    return HelperResponse::failed("install.sh timed out after " + std::to_string(options.time_limit.count()) + "s");
  }
  // trim returns a view into the temporary text, so it is copied into a string within the same
  // statement.
  const std::string output(trim(base::to_utf8_lossy(outcome->out.bytes)));
  const auto result = base::json::read_tree(output);
  if (!result) {
    // The exit code matters only here, where stdout did not parse. A parsed result decides the
    // reply whatever the code was.
    const int code = outcome->exit_code.value_or(-1);
    return HelperResponse::failed("install.sh exit " + std::to_string(code) + ", output: " + output);
  }
  return install_script_reply(*result);
}

}  // namespace tavrel::zizaru::setup_helper
