/*
 * Carries an install or uninstall from the manifest check to the registry record. run_install
 * picks the streams, has the signature checked unless told to skip it, then goes either to
 * run_one_host or to run_auto, which detects hosts and calls run_one_host for each. For one host
 * the order matters: executable path, profile plan, host step, registry record, so an id conflict
 * stops the run before the host step and a failed step records nothing. State passes by argument:
 * the options, the seams, and the ProfilePlan from which both the server environment and the
 * record are made.
 */
#include "zizaru/installers/install_command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "agent/services/upgrade/manifest.hpp"
#include "agent/skills/package.hpp"
#include "base/file_bytes.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "zizaru/installers/claude_code.hpp"
#include "zizaru/installers/codex.hpp"
#include "zizaru/installers/hermes.hpp"
#include "zizaru/installers/home_paths.hpp"
#include "zizaru/installers/json_hosts.hpp"
#include "zizaru/relay/relay_build_config.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;
using agent::skills::path_text;

namespace {

constexpr std::string_view kSkipVerifyWarning =
    "WARN: --skip-verify bypasses Ed25519 manifest re-verify (M13). Only use when a trusted install.sh just wrote "
    "the manifest.";

InstallError install_error(InstallError::Kind kind, std::string message) {
  return InstallError{kind, std::move(message)};
}

// Auto has no kind of its own and shares the Claude Code result. With no default label, a compiler
// can warn when a new host is added but not mapped here.
HostKind host_kind_of(InstallHost host) {
  switch (host) {
    case InstallHost::kHermes: return HostKind::Hermes;
    case InstallHost::kClaudeDesktop: return HostKind::ClaudeDesktop;
    case InstallHost::kCursor: return HostKind::Cursor;
    case InstallHost::kCodex: return HostKind::Codex;
    case InstallHost::kClaudeCode:
    case InstallHost::kAuto: break;
  }
  return HostKind::ClaudeCode;
}

// The path the profile records for the host; none when it cannot be made here (the host step
// reports that itself).
std::optional<fs::path> host_config_path(InstallHost host, bool project, const base::EnvReader& env) {
  // `project` changes the path for Claude Code and Cursor alone; the other hosts ignore it here.
  switch (host) {
    case InstallHost::kHermes: return hermes_config_path(env);
    case InstallHost::kClaudeDesktop: return claude_desktop_config_path(env);
    case InstallHost::kClaudeCode:
      return project ? claude_code_project_config_path() : expand_home(env, "~/.claude.json");
    case InstallHost::kCursor: return project ? cursor_project_config_path() : expand_home(env, "~/.cursor/mcp.json");
    case InstallHost::kCodex: return expand_home(env, "~/.codex/config.toml");
    case InstallHost::kAuto: break;
  }
  return std::nullopt;
}

// The whole file, or the system's text for why it could not be read.
base::Expected<std::string, std::string> read_manifest_text(const fs::path& path) {
  auto bytes = base::read_file_bytes(path);
  if (!bytes) return base::unexpected(base::os_error_text(bytes.error()));
  return std::move(*bytes);
}

// The parsed manifest is dropped: success alone is the answer. An unreadable file and a failed
// parse share kManifestVerify, so the two are told apart by message, not by kind.
base::Expected<void, InstallError> verify_local_manifest(const fs::path& data_dir, const InstallSeams& seams) {
  const fs::path path = data_dir / "manifest.json";
  const std::string shown = path_text(path);
  auto text = read_manifest_text(path);
  if (!text) {
    return base::unexpected(install_error(
        InstallError::Kind::kManifestVerify,
        fmt::format("cannot read manifest {}: {}. Run install.sh first or pass --skip-verify at your own risk.", shown,
                    text.error())));
  }
  auto manifest = seams.manifest_key_hex ? agent::parse_signed_manifest(*text, *seams.manifest_key_hex)
                                         : agent::parse_signed_manifest(*text);
  if (!manifest) {
    return base::unexpected(install_error(
        InstallError::Kind::kManifestVerify,
        fmt::format("manifest signature invalid at {}: {}. Re-run install.sh to re-fetch a signed manifest, or pass "
                    "--skip-verify if you understand the risk.",
                    shown, manifest.error().display())));
  }
  return {};
}

// Taking the Hermes entry out needs no push IPC file; putting it in needs the verified ones.
HostStepResult run_hermes_step(const base::EnvReader& env, const HostStepInput& input, HostIo io,
                               const HermesInstallContext& context) {
  // No result of uninstall_hermes is examined, so this branch reports success and run_one_host
  // goes on to the registry.
  if (input.uninstall) {
    uninstall_hermes(env, input.dry_run, io);
    return {};
  }
  return install_hermes(env, input, io, context);
}

HostStepResult run_host_step(InstallHost host, const base::EnvReader& env, const HostStepInput& input, HostIo io,
                             const HermesInstallContext& hermes) {
  switch (host) {
    case InstallHost::kHermes: return run_hermes_step(env, input, io, hermes);
    case InstallHost::kClaudeDesktop: return install_claude_desktop(env, input, io);
    case InstallHost::kClaudeCode: return install_claude_code(env, input, io);
    case InstallHost::kCursor: return install_cursor(env, input, io);
    case InstallHost::kCodex: return write_codex_toml_entry(env, input, io);
    case InstallHost::kAuto: break;
  }
  // Reached for kAuto, which stands for a search and not for a host; run_auto must have turned it
  // into concrete hosts before this call.
  return base::unexpected(std::string("no installer for host auto"));
}

// Takes one concrete host through all its steps and stops at the first failure. Nothing is rolled
// back: if the registry record fails after the host step succeeded, the error is returned and the
// step's changes stay in place.
base::Expected<int, InstallError> run_one_host(InstallHost host, const InstallOptions& options,
                                               const std::optional<std::string>& profile_id, const fs::path& data_dir,
                                               const InstallSeams& seams, HostIo io) {
  auto executable = seams.zizaru_path ? seams.zizaru_path() : resolve_zizaru_path();
  if (!executable) {
    return base::unexpected(install_error(InstallError::Kind::kZizaruPath, std::move(executable).error()));
  }
  const auto host_error = [](std::string message) {
    return base::unexpected(install_error(InstallError::Kind::kHost, std::move(message)));
  };
  // Planned before the host step because the plan checks who owns the profile id; a conflict found
  // later would already have reached the host's configuration. An uninstall is planned the same
  // way, since its record is removed by the plan's id.
  auto plan = plan_install_profile(host, profile_id, *executable, options.profile_mode, options.project, seams.env);
  if (!plan) return host_error(std::move(plan).error());

  HostStepInput input;
  input.executable = *executable;
  input.server_env = build_server_env(*plan);
  input.uninstall = options.uninstall;
  input.dry_run = options.dry_run;
  input.project = options.project;
  // Carries the same key override that verify_local_manifest uses, so a caller that replaces the
  // release key replaces it for the Hermes step as well.
  const HermesInstallContext hermes{data_dir, seams.manifest_key_hex, seams.aux_fetch};
  if (auto stepped = run_host_step(host, seams.env, input, io, hermes); !stepped) {
    return host_error(std::move(stepped).error());
  }
  constexpr int kStatus = 0;  // every host step's success is status 0
  if (auto recorded =
          record_install_profile(*plan, kStatus, options.uninstall, options.dry_run, seams.env, *seams.clock);
      !recorded) {
    return host_error(std::move(recorded).error());
  }
  return kStatus;
}

// Runs each detected host in turn, and a failure in one does not stop the rest. Errors are printed
// here and folded into the status, so the caller gets an error only for the --profile refusal. The
// result is 0 or 2 once a host has been found, and 1 when none was.
base::Expected<int, InstallError> run_auto(const InstallOptions& options, const fs::path& data_dir,
                                           const InstallSeams& seams, HostIo io) {
  // Refused before detection: one id would otherwise have to serve every host found, whatever its
  // kind. The loop below passes no id for the same reason.
  if (options.profile) {
    return base::unexpected(install_error(InstallError::Kind::kHost,
                                          "--profile cannot be used with --host auto; install one host explicitly"));
  }
  const std::vector<DetectedHost> found = detect_hosts(seams.env, seams.list_processes);
  if (found.empty()) {
    io.err << "No supported MCP hosts detected on this machine.\n";
    io.err.flush();
    return 1;
  }
  int overall = 0;
  for (const DetectedHost& detected : found) {
    const std::string_view variant = install_host_variant(detected.host);
    io.err << "[" << variant << "] running " << (options.uninstall ? "uninstall" : "install") << "...\n";
    // Flushed before the host runs, so the heading is out ahead of a step that may block.
    io.err.flush();
    auto status = run_one_host(detected.host, options, std::nullopt, data_dir, seams, io);
    if (status) {
      overall = std::max(overall, *status);
    } else {
      io.err << "[" << variant << "] ERROR: " << status.error().display() << "\n";
      io.err.flush();
      // The maximum keeps an earlier failure visible. If the first host fails and the second
      // succeeds, overall goes from 0 to 2 and then stays at max(2, 0) = 2.
      overall = std::max(overall, 2);
    }
  }
  return overall;
}

}  // namespace

std::string_view InstallError::variant() const {
  switch (kind) {
    case Kind::kManifestVerify: return "ManifestVerify";
    case Kind::kZizaruPath: return "ZizaruPath";
    case Kind::kHost: break;
  }
  return "Host";
}

// kHost also covers planning and registry failures, so those carry the installer prefix too: "no
// installer for host auto" is shown as "host installer: no installer for host auto".
std::string InstallError::display() const {
  switch (kind) {
    case Kind::kManifestVerify: return "manifest signature verify failed: " + message;
    case Kind::kZizaruPath: return "cannot resolve zizaru binary path: " + message;
    case Kind::kHost: break;
  }
  return "host installer: " + message;
}

// Works in two steps: the kernel's link gives the path, then canonical resolves remaining symbolic
// links and needs the file to exist. A binary deleted while running therefore passes the first
// step and fails at the second.
base::Expected<fs::path, std::string> resolve_zizaru_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::unexpected(fmt::format("current_exe() failed: {}", base::os_error_text(ec)));
  fs::path canonical = fs::canonical(exe, ec);
  if (ec) return base::unexpected(fmt::format("canonicalize({}): {}", path_text(exe), base::os_error_text(ec)));
  return canonical;
}

base::Expected<ProfilePlan, std::string> plan_install_profile(InstallHost host,
                                                              const std::optional<std::string>& profile_id,
                                                              const fs::path& executable, ProfileMode mode, bool project,
                                                              const base::EnvReader& env) {
  const HostKind kind = host_kind_of(host);
  auto plan = plan_profile(kind, profile_id, executable, mode, host_config_path(host, project, env), env);
  if (!plan) return base::unexpected(std::move(plan).error());
  // Loaded in every mode, so a registry that cannot be loaded stops a shared install as well.
  auto registry = load_registry(env);
  if (!registry) return base::unexpected(std::move(registry).error());
  std::optional<HostKind> owner;
  for (const ProfileRecord& record : registry->profiles) {
    // Compares the plan's id, not the argument, which may be none. The first matching record
    // decides the owner; with no match `owner` stays empty and the claim check is told that nobody
    // holds the id.
    if (record.profile_id == plan->profile_id) {
      owner = record.host_kind;
      break;
    }
  }
  if (auto claim = check_host_kind_claim(plan->profile_id, kind, owner); !claim) {
    return base::unexpected(std::move(claim).error());
  }
  return plan;
}

// The plan's mode decides, not the command line option. An independent profile gets four
// variables, or five over tcp; for another transport the endpoint is left out instead of being
// passed under the address name.
std::optional<ServerEnv> build_server_env(const ProfilePlan& plan) {
  if (plan.mode == ProfileMode::Shared) return std::nullopt;
  ServerEnv env;
  env["TAVREL_DATA_DIR"] = base::to_utf8_lossy(plan.data_dir.string());
  env["TAVREL_HOST_KIND"] = std::string(host_kind_text(plan.host_kind));
  if (plan.ipc_transport == IpcTransport::kTcp) env["TAVREL_IPC_ADDR"] = plan.ipc_endpoint;
  env["TAVREL_PROFILE_ID"] = plan.profile_id;
  env["TAVREL_RELAY_URL"] = std::string(kBuiltInRelayUrl);
  return env;
}

base::Expected<void, std::string> record_install_profile(const ProfilePlan& plan, int status, bool uninstall,
                                                         bool dry_run, const base::EnvReader& env,
                                                         const base::Clock& clock) {
  // These cases return success, not an error, so run_one_host still ends with status 0 after a dry
  // run.
  if (dry_run || plan.mode == ProfileMode::Shared || status != 0) return {};
  // With no registry there is no record to take out, and an uninstall creates nothing.
  std::error_code ec;
  // The error-code form keeps exists from throwing, and the result in `ec` is not looked at.
  if (uninstall && !fs::exists(canonical_data_dir(env) / "profiles.json", ec)) return {};
  auto written =
      uninstall ? remove_profile(plan.profile_id, env) : register_profile(new_profile_record(plan, clock), env);
  if (!written) return base::unexpected(std::move(written).error());
  return {};
}

base::Expected<int, InstallError> run_install(const InstallOptions& options, const fs::path& data_dir,
                                              const InstallSeams& seams) {
  const HostIo io{seams.out != nullptr ? *seams.out : std::cout, seams.err != nullptr ? *seams.err : std::cerr};
  // Comes before any host work and applies to uninstalls and dry runs too. In auto mode it happens
  // once, ahead of the loop, not per host.
  if (options.skip_verify) {
    io.err << kSkipVerifyWarning << "\n";
    io.err.flush();
  } else if (auto verified = verify_local_manifest(data_dir, seams); !verified) {
    return base::unexpected(std::move(verified).error());
  }
  if (options.host == InstallHost::kAuto) return run_auto(options, data_dir, seams, io);
  // A single host's failure goes back to the caller as an InstallError, unlike in auto mode, where
  // it becomes status 2.
  return run_one_host(options.host, options, options.profile, data_dir, seams, io);
}

}  // namespace tavrel::zizaru::installers
