#pragma once
// Read-only probes with which the tool dispatcher describes the local installation: environment
// problems that break the daemon, whether an IM host that carries push messages is installed,
// whether OpenClaw has our MCP server registered, the profile the process runs under, the kind of
// installation the running executable is, and the line that points a host to the main tools.
// Each runs on the calling thread, reads at most one small file, never fails, and answers Unknown
// or nothing where it cannot find out. No shared state; any thread.
//
// An environment variable counts as set only when its value is valid UTF-8.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/data_dir.hpp"
#include "base/env.hpp"
#include "base/home_dir.hpp"

namespace tavrel::agent::mcp {

// The answer of a probe that reads a file it does not own: Unknown when that file is missing,
// unreadable or not JSON.
enum class ProbeAnswer { Yes, No, Unknown };

struct SetupDiagnostics {
  std::vector<std::string> warnings;              // in the order found; at most one here
  std::optional<std::string> detected_proxy_env;  // "{name}={value}", user information as "***"
  std::optional<std::string> mismatch_warning;    // left to other checks
  std::optional<std::string> suggestion;
  std::optional<std::string> last_error;  // left to other checks
  bool proxy_used_by_daemon = false;
  bool operator==(const SetupDiagnostics&) const = default;
};

struct ProfileEnvInfo {
  std::string profile_id;
  std::string host_kind;
  std::string profile_mode;  // "shared", "independent" or "unknown"
  bool operator==(const ProfileEnvInfo&) const = default;
};

// What the probes read besides their files; tests replace each.
struct ProbeSources {
  base::EnvReader env = base::process_env_reader();
  // The service files of the data-directory rule, which the passphrase check follows.
  DataDirSources data_dir_files;
  // Where the home directory comes from when HOME is unset, empty or not UTF-8.
  base::AccountHomeLookup account_home = base::account_home_directory;
};

// The first of WSS_PROXY, wss_proxy, HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy that is set and
// not empty, as "{name}={value}" with the value's user information replaced by "***" (the result
// is handed to the host's model); and, when TAVREL_MASTER_PASSPHRASE is set and not empty while
// "auto-passphrase" exists in the data directory, a warning naming that file and a suggestion.
SetupDiagnostics collect_setup_diagnostics(const ProbeSources& sources = {});

// Whether $HOME/.tavrel/host-detection.json records Hermes (a "hermes" text neither empty nor
// "none") or OpenClaw ("openclaw" exactly "present"). Unknown without HOME (in any encoding) or
// when the file cannot be read as JSON; No for a document that is not an object.
ProbeAnswer read_host_detection(const base::EnvReader& env = base::process_env_reader());
// The same verdict on the file's content.
ProbeAnswer host_detection_answer(std::string_view document);

// Whether the home directory's .openclaw/openclaw.json has an object "mcp" with an object
// "servers" holding a member "tavrel" of any value. Unknown without a home directory or when the
// file cannot be read as JSON.
ProbeAnswer openclaw_mcp_registered(const ProbeSources& sources = {});
// The same verdict on the file's content.
ProbeAnswer openclaw_registration_answer(std::string_view document);

// TAVREL_PROFILE_ID (else "shared"), TAVREL_HOST_KIND (else "unknown") and the profile mode, each
// variable counted only when it holds something besides white space, and then taken unchanged.
ProfileEnvInfo profile_env_info(const base::EnvReader& env = base::process_env_reader());
// TAVREL_CURRENT_PROFILE, unchanged, when it holds something besides white space.
std::optional<std::string> current_profile_env(const base::EnvReader& env = base::process_env_reader());

// The running executable's path (/proc/self/exe); none when the platform cannot name it.
std::optional<std::filesystem::path> running_executable_path();
// "dev_build" for a path inside a build tree's target/debug or target/release, else
// "managed_install" for one of the install locations, else "unknown" (also without a path).
std::string_view detect_install_kind(const std::optional<std::filesystem::path>& executable);
std::string_view detect_install_kind();

// The fixed line naming the main tools, 110 characters.
inline constexpr std::string_view kToolsSummaryLine =
    "Tavrel tools: tavrel_status, tavrel_pairing_invite_link_create, tavrel_contact_list, tavrel_message_send/inbox";
// `text` unchanged, or with append true and the line not yet in it, `text` + ". " + the line.
std::string tools_summary_text(std::string_view text, bool append);

}  // namespace tavrel::agent::mcp
