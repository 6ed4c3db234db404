/*
 * Installs the daemon as a launchd service and connects OpenClaw to it. native_install first
 * settles the data directory and the plugin owner, then install_service writes and loads the
 * plist, and a probe loop waits for the daemon. After that it writes the MCP entries, checks
 * ownership, and stores the proof and the install context. Everything up to the service step ends
 * the install on failure; later problems only produce warnings, because the service is already
 * loaded. The same data directory must reach the plist, the probe, the entries and the context.
 */
#include "zizaru/setup_helper/native_install.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/host_adapters/json_edit.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/path_text.hpp"
#include "base/file_bytes.hpp"
#include "base/env.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "zizaru/installers/launchd.hpp"
#include "zizaru/setup_helper/files.hpp"
#include "zizaru/setup_helper/install_context.hpp"
#include "zizaru/setup_helper/openclaw_entry.hpp"
#include "zizaru/setup_helper/openclaw_users.hpp"
#include "zizaru/setup_helper/probes.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;
using installers::xml_escape;
using nlohmann::ordered_json;

constexpr std::string_view kTag = "[setup-helper] ";
constexpr std::string_view kWarning = "[setup-helper] WARNING: ";

// Bundles what the steps share. It holds references, so it must not outlive native_install's
// arguments. The sleep and clock hooks replace real waiting and real time when they are set.
struct InstallRun {
  const HelperRequest& request;
  const SetupPaths& paths;
  const NativeInstallOptions& options;

  void line(std::string_view text) const { emit_line(options.err_line, std::string(kTag) + std::string(text)); }
  void warn(std::string_view text) const { emit_line(options.err_line, std::string(kWarning) + std::string(text)); }
  void pause(std::chrono::milliseconds length) const {
    if (options.sleep) {
      options.sleep(length);
    } else {
      std::this_thread::sleep_for(length);
    }
  }
  std::int64_t now() const {
    if (options.now_seconds) return options.now_seconds();
    const std::time_t seconds = std::time(nullptr);
    // std::time reports failure as -1, which becomes 0 here.
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
  }
};

std::string sha256_hex(std::string_view bytes) {
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::hex_encode(digest);
}

// TAVREL_DATA_DIR of the MCP entry already in the current home's OpenClaw configuration.
std::optional<fs::path> data_dir_of_existing_entry(const SetupPaths& paths) {
  // Without a configuration file this still yields the default candidate; reading it then fails,
  // and the result is none.
  const auto config = locate_openclaw_config(helper_home_dir(paths), std::nullopt);
  if (!config) return std::nullopt;
  const auto text = base::read_file_bytes(config->path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  const auto tree = agent::host_adapters::read_host_json(*text);
  if (!tree) return std::nullopt;
  const std::vector<std::string> path =
      config->layout == McpLayout::kNested
          ? std::vector<std::string>{"mcp", "servers", "tavrel", "env", "TAVREL_DATA_DIR"}
          : std::vector<std::string>{"mcpServers", "tavrel", "env", "TAVREL_DATA_DIR"};
  // The pointer walks down the parsed tree without copying it, and `tree` must stay alive
  // meanwhile. A missing name or a value that is not an object ends the search with none. An empty
  // directory text also counts as none, because it would otherwise become an empty path.
  const ordered_json* value = &*tree;
  for (const auto& name : path) {
    if (!value->is_object()) return std::nullopt;
    const auto it = value->find(name);
    if (it == value->end()) return std::nullopt;
    value = &*it;
  }
  if (!value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return fs::path(value->get<std::string>());
}

constexpr std::string_view kNoLaunchctl =
    "launchctl not found on the search path: the launchd service step is for macOS; on this system run the "
    "daemon with `tavrel-zizaru serve --watchdog`";

// Being found on the search path is not enough; the file must also be executable by this process.
bool launchctl_available(const SetupPaths& paths) {
  const auto found = find_on_search_path(paths, "launchctl");
  return found && ::access(found->c_str(), X_OK) == 0;
}

// The service step; its error is the reason after "service install failed: ".
base::Expected<void, std::string> install_service(const InstallRun& run, const fs::path& zizaru_path,
                                                  const fs::path& data_dir) {
  // Without launchd every file below would only make the probe report a service that cannot run.
  if (!launchctl_available(run.paths)) return base::unexpected(std::string(kNoLaunchctl));
  const auto home = helper_home_dir(run.paths);
  if (!home) return base::unexpected(std::string("cannot determine LaunchAgents path"));
  const fs::path plist = *home / "Library" / "LaunchAgents" / (std::string(kServiceLabel) + ".plist");
  const fs::path logs = data_dir / "logs";
  std::error_code ec;
  fs::create_directories(plist.parent_path(), ec);
  if (ec) return base::unexpected("failed to create LaunchAgents dir: " + base::os_error_text(ec));
  // The data directory holds key material: created private, like every agent's.
  ec = agent::create_private_dir(data_dir);
  // The logs directory is created only after the private data directory, which is its parent.
  // Created first, it would bring the data directory into being with default permissions.
  if (!ec) fs::create_directories(logs, ec);
  if (ec) return base::unexpected("failed to create log dir: " + base::os_error_text(ec));
  fs::path temp = plist;
  // Replaces the final ".plist", so "x.plist" gives "x.plist.tmp" in the same directory, where the
  // rename stays on one file system.
  temp.replace_extension("plist.tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << service_plist(zizaru_path, data_dir, logs);
    // The stream is buffered, so a full disk may show only at the flush; without it the destructor
    // would swallow the error. The enclosing block closes the file before the rename.
    out.flush();
    if (!out) {
      // A stream failure need not set errno, so EIO stands in when it is 0.
      const int error = errno != 0 ? errno : EIO;
      return base::unexpected("failed to write plist: " + base::os_error_text(error));
    }
  }
  fs::rename(temp, plist, ec);
  if (ec) return base::unexpected("failed to install plist: " + base::os_error_text(ec));

  const auto env = helper_child_env(run.paths);
  // The result is ignored because on a first install there is nothing to unload. On a reinstall
  // this step makes launchd drop the old definition, so that the load reads the new plist.
  installers::run_launchctl({"unload", plist.string()}, env);
  const auto loaded = installers::run_launchctl({"load", plist.string()}, env);
  // Two different failures: launchctl could not be started at all, or it ran and reported an
  // error.
  if (!loaded.started) return base::unexpected(launchctl_load_error(loaded.start_error));
  if (!loaded.succeeded) return base::unexpected(std::string("launchctl load failed"));
  run.line("installed launchd service: " + base::path_text(plist));

  run.pause(std::chrono::seconds(2));
  const auto listed = installers::run_launchctl({"list", std::string(kServiceLabel)}, env);
  // A failed listing is only a warning, since wait_for_daemon gives the real answer by probing the
  // daemon. A launchctl that could not be started here says nothing about the service and is
  // passed over.
  if (listed.started && !listed.succeeded) run.warn("launchd loaded plist but daemon may not be running");
  return {};
}

// Sleeps before each probe, since the daemon needs time to open its socket, and returns at the
// first success. A daemon that stays silent costs kDaemonProbes seconds plus the time of the
// probes, and is reported as not running rather than as a failed install.
bool wait_for_daemon(const InstallRun& run, const fs::path& data_dir) {
  for (int probe = 0; probe < kDaemonProbes; ++probe) {
    run.pause(std::chrono::seconds(1));
    if (helper_probe_daemon(data_dir, run.paths)) return true;
  }
  return false;
}

void add_gateway_target(const InstallRun& run, std::vector<ConfigTarget>& targets) {
  const auto gateway = find_process_user("openclaw.*gate", run.paths);
  if (!gateway) return;
  // When the gateway runs as a user already listed, usually the plugin owner, a second entry would
  // write the same configuration twice. Targets are compared by user name, not by home.
  for (const auto& target : targets) {
    if (target.user == gateway->user) return;
  }
  targets.push_back({gateway->home, gateway->user, ConfigTargetReason::kGatewayUser});
}

// A home that cannot be written is skipped with a warning, so the others are still configured. The
// result lists only the files that were written.
std::vector<std::string> write_mcp_entries(const InstallRun& run, const std::vector<ConfigTarget>& targets,
                                           const ordered_json& entry) {
  std::vector<std::string> configured;
  for (const auto& target : targets) {
    auto written = write_openclaw_entry(target.home, entry);
    if (!written) {
      run.warn("failed to write MCP config to " + base::path_text(target.home) + ": " + written.error());
      continue;
    }
    run.line("configured MCP in " + base::path_text(*written) + " for " + std::string(reason_text(target.reason)));
    configured.push_back(base::path_text(*written));
  }
  return configured;
}

// Compares the owners of the running daemon, the data directory and the socket with the named
// OpenClaw user. It only warns and changes nothing; an owner that cannot be determined is passed
// over in silence.
void warn_ownership(const InstallRun& run, const std::string& expected, const fs::path& data_dir) {
  if (const auto daemon = find_process_user("tavrel-zizaru serve", run.paths); daemon && daemon->user != expected) {
    run.warn("zizaru running as '" + daemon->user + "' but OpenClaw runs as '" + expected + "'");
  }
  if (names_directory(data_dir)) {
    if (const auto owner = path_owner_name(data_dir); owner && *owner != expected) {
      run.warn("data dir '" + base::path_text(data_dir) + "' owned by '" + *owner + "', expected '" + expected + "'");
    }
  }
  const fs::path socket = data_dir / "ipc.sock";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling socket link counts as present.
  // path_owner_name does follow it, finds nothing, and no warning is given.
  if (fs::exists(fs::symlink_status(socket, ec))) {
    if (const auto owner = path_owner_name(socket); owner && *owner != expected) {
      run.warn("IPC socket '" + base::path_text(socket) + "' owned by '" + *owner + "', expected '" + expected + "'");
    }
  }
}

// The code written to "install-proof.txt", or the proof error.
base::Expected<std::string, std::string> write_proof(const InstallRun& run, const fs::path& zizaru_path,
                                                     const fs::path& data_dir) {
  const std::int64_t seconds = run.now();
  // The binary is read first, so an unreadable one leaves no proof file and does not touch the
  // data directory.
  const auto binary = base::read_file_bytes(zizaru_path);
  if (!binary) return base::unexpected("failed to read zizaru binary: " + base::os_error_text(binary.error()));
  std::string code = verification_code(seconds, *binary);
  if (auto ready = ensure_data_dir_writable(data_dir, run.paths.env); !ready) {
    return base::unexpected(std::move(ready).error());
  }
  // A credential like the installer's token file: private, and never torn.
  const auto written = agent::replace_file_atomically(
      data_dir / "install-proof.txt", std::span(reinterpret_cast<const std::uint8_t*>(code.data()), code.size()));
  if (!written) return base::unexpected("failed to write install-proof: " + base::os_error_text(written.error()));
  return code;
}

}  // namespace

// The first match wins: the environment variable (an empty value counts as unset), the named
// user's home, an existing system directory, the directory an earlier install wrote into the
// configuration, and last the default. Looking at the existing entry before the default keeps a
// reinstall on the data it already has.
fs::path install_data_dir(const std::optional<fs::path>& named_home, const SetupPaths& paths) {
  if (auto env = base::utf8_env(paths.env, "TAVREL_DATA_DIR"); env && !env->empty()) return fs::path(*env);
  if (named_home) return *named_home / ".tavrel";
  if (names_directory(paths.system_data_dir)) return paths.system_data_dir;
  if (auto existing = data_dir_of_existing_entry(paths)) return *existing;
  return helper_data_dir(paths);
}

std::string service_plist(const fs::path& zizaru_path, const fs::path& data_dir, const fs::path& logs_dir) {
  // Paths are escaped because an ampersand or angle bracket in a directory name would make the
  // plist invalid XML.
  const auto text = [](const fs::path& path) { return "<string>" + xml_escape(base::path_text(path)) + "</string>"; };
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  plist += "  <key>Label</key><string>" + std::string(kServiceLabel) + "</string>\n";
  plist += "  <key>ProgramArguments</key>\n  <array>\n";
  plist += "    " + text(zizaru_path) + "\n";
  plist += "    <string>serve</string>\n  </array>\n";
  plist += "  <key>EnvironmentVariables</key>\n  <dict>\n";
  // launchd does not hand the installer's environment to the service, so the directory has to be
  // written here. Without it the daemon could choose another directory than the one
  // wait_for_daemon probes.
  plist += "    <key>TAVREL_DATA_DIR</key>" + text(data_dir) + "\n  </dict>\n";
  plist += "  <key>RunAtLoad</key><true/>\n";
  // launchd restarts the daemon whenever it exits, so stopping it for good takes an unload.
  plist += "  <key>KeepAlive</key><true/>\n";
  plist += "  <key>StandardOutPath</key>" + text(logs_dir / "zizaru.log") + "\n";
  plist += "  <key>StandardErrorPath</key>" + text(logs_dir / "zizaru.err") + "\n";
  return plist + "</dict>\n</plist>\n";
}

// The check part is the first four hex digits, in upper case, of a hash over the decimal time
// followed by the hex hash of the binary. For 1700000000 the code is "TR-1700000000-" and those
// four digits. The same time and binary give the same code, while another binary normally changes
// the check part.
std::string verification_code(std::int64_t seconds, std::string_view binary) {
  const std::string decimal = std::to_string(seconds);
  std::string check = sha256_hex(decimal + sha256_hex(binary)).substr(0, 4);
  for (char& c : check) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "TR-" + decimal + "-" + check;
}

NativeOutcome native_install(const fs::path& zizaru_path, const HelperRequest& request, const SetupPaths& paths,
                             const NativeInstallOptions& options) {
  const InstallRun run{request, paths, options};
  std::optional<fs::path> named_home;
  if (request.openclaw_user) {
    // The name becomes a path that is created and written into.
    if (!is_valid_openclaw_user(*request.openclaw_user)) {
      // Returned before a path is built from the name, so nothing has been created yet.
      return NativeFailed{"invalid openclaw_user: " + *request.openclaw_user};
    }
    named_home = home_dir_for_user(*request.openclaw_user, paths);
  }
  const fs::path data_dir = install_data_dir(named_home, paths);
  const auto owner = resolve_plugin_owner(paths);
  // An unknown plugin owner ends the install before the service step, so no plist is left behind
  // without a configuration to go with it.
  if (!owner) return NativeFailed{owner.error()};

  InstallContext context;
  context.platform = ServicePlatform::kMacosLaunchd;
  context.service_user = request.openclaw_user;
  context.service_home = named_home;
  context.data_dir = data_dir;
  // The plugin owner is the first target; add_gateway_target relies on it being listed already
  // when it looks for duplicates.
  context.config_targets.push_back({owner->home, owner->user, ConfigTargetReason::kPluginOwner});
  context.zizaru_path = zizaru_path;

  // The context exists only in memory at this point, so a failed service step returns without
  // recording an installation.
  if (auto service = install_service(run, zizaru_path, data_dir); !service) {
    return NativeFailed{"service install failed: " + service.error()};
  }
  NativeInstalled installed;
  installed.daemon_running = wait_for_daemon(run, data_dir);
  // Done after the wait and before the entries are written, so that the gateway's home is
  // configured too and becomes part of the saved context.
  add_gateway_target(run, context.config_targets);
  installed.configured_files = write_mcp_entries(run, context.config_targets, mcp_server_entry(zizaru_path, data_dir));
  if (request.openclaw_user) warn_ownership(run, *request.openclaw_user, data_dir);

  if (auto code = write_proof(run, zizaru_path, data_dir)) {
    run.line("verification code: " + *code);
    installed.code = std::move(*code);
  } else {
    // `installed.code` stays unset, which tells the caller that there is no proof; the service and
    // the entries remain.
    run.warn("install-proof failed: " + code.error());
  }
  // Saved last, with every target, including those whose entry could not be written. Without this
  // record a later uninstall cannot read the targets from it, but the installation itself still
  // works, hence only a warning.
  if (auto saved = save_install_context(std::move(context), paths.env); !saved) {
    run.warn("failed to persist install context: " + saved.error());
  }
  return installed;
}

}  // namespace tavrel::zizaru::setup_helper
