#pragma once
// The install command's body: re-verify the signed manifest the install script left, then for one
// host (or every host found) plan its profile, write its configuration through its host step and
// record the profile in the registry. Progress and warnings go to standard error, dry-run previews
// to standard output. Blocking file work on the calling thread, one host after the other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/expected.hpp"
#include "base/time.hpp"
#include "zizaru/config/profile_mode.hpp"
#include "zizaru/config/profiles_registry.hpp"
#include "zizaru/installers/detect_hosts.hpp"
#include "zizaru/installers/hermes_aux.hpp"
#include "zizaru/installers/host_step.hpp"
#include "zizaru/installers/install_host.hpp"

namespace tavrel::zizaru::installers {

// The install command's options as the command line parsed them.
struct InstallOptions {
  InstallHost host = InstallHost::kAuto;
  bool project = false;
  bool dry_run = false;
  bool uninstall = false;
  bool skip_verify = false;
  std::optional<std::string> profile;
  ProfileMode profile_mode = ProfileMode::Independent;
};

struct InstallError {
  enum class Kind : std::uint8_t { kManifestVerify, kHost, kZizaruPath };
  Kind kind = Kind::kHost;
  std::string message;

  // "ManifestVerify", "Host", "ZizaruPath".
  std::string_view variant() const;
  // "manifest signature verify failed: {}", "host installer: {}", "cannot resolve zizaru binary path: {}".
  std::string display() const;
};

// What the command reads besides its options and the files under the home directory; tests replace
// each. The streams must outlive the call.
struct InstallSeams {
  base::EnvReader env = base::process_env_reader();  // HOME, for the host files and the registry
  ProcessLister list_processes = list_proc_processes;
  // The running executable's canonical path, or the message of its failure.
  std::function<base::Expected<std::filesystem::path, std::string>()> zizaru_path;  // empty: resolve_zizaru_path
  // The release key the manifest must be signed with, as hex; none: the key built into the program.
  std::optional<std::string> manifest_key_hex;
  AuxFetchSettings aux_fetch;  // how the Hermes push IPC files are fetched
  base::Clock* clock = &base::system_clock();  // the registry record's time stamps
  std::ostream* out = nullptr;                 // nullptr: standard output
  std::ostream* err = nullptr;                 // nullptr: standard error
};

// The canonical path of the running executable. Errors: "current_exe() failed: {}",
// "canonicalize({}): {}".
base::Expected<std::filesystem::path, std::string> resolve_zizaru_path();

// The host's configuration path (none when it cannot be made) and profile kind, then the profile
// plan, checked against the registry's current owner of its id.
base::Expected<ProfilePlan, std::string> plan_install_profile(InstallHost host,
                                                              const std::optional<std::string>& profile_id,
                                                              const std::filesystem::path& executable, ProfileMode mode,
                                                              bool project, const base::EnvReader& env);

// None for a shared profile; otherwise TAVREL_DATA_DIR, TAVREL_HOST_KIND, TAVREL_IPC_ADDR (tcp
// only), TAVREL_PROFILE_ID and TAVREL_RELAY_URL.
std::optional<ServerEnv> build_server_env(const ProfilePlan& plan);

// After a host step: nothing for a dry run, a shared profile or a non-zero status; otherwise the
// record is registered (install) or removed (uninstall). Error: the registry's message.
base::Expected<void, std::string> record_install_profile(const ProfilePlan& plan, int status, bool uninstall,
                                                         bool dry_run, const base::EnvReader& env,
                                                         const base::Clock& clock = base::system_clock());

// The whole command. `data_dir` holds the manifest. Returns 0 for a completed host run, 1 when
// auto-detection finds nothing, and in auto mode the highest per-host status (a failed host
// counting 2); or the error of the first step that failed for a single host.
base::Expected<int, InstallError> run_install(const InstallOptions& options, const std::filesystem::path& data_dir,
                                              const InstallSeams& seams = {});

}  // namespace tavrel::zizaru::installers
