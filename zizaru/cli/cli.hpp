#pragma once
// The parsed command line of tavrel-zizaru: one record with the chosen subcommand's name and the
// options of every subcommand, and the parse operation that fills it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "zizaru/installers/install_command.hpp"
#include "zizaru/config/profile_mode.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace tavrel::zizaru {

struct ServeOptions {
  bool accept_intro = false;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> relay_proxy;
  bool disable_direct_relay = false;
  bool watchdog = false;
  bool force_tcp_ipc = false;
  bool enable_named_pipe_ipc = false;
  std::optional<std::string> profile;
  std::optional<ProfileMode> profile_mode;
};

struct VerifyManifestOptions {
  std::filesystem::path manifest;
  std::filesystem::path pubkey;
};

struct KeygenOptions {
  std::filesystem::path output = ".";
};

struct SignOptions {
  std::filesystem::path file;
  std::filesystem::path key;
};

struct VerifyOptions {
  std::filesystem::path file;
  std::filesystem::path sig;
  std::filesystem::path pubkey;
};

struct OpenclawResolveOptions {
  std::optional<std::string> profile;
  bool json = true;  // the only output form; the flag is accepted and changes nothing
  bool json_strict_fail = false;
};

using InstallOptions = installers::InstallOptions;

// One of `profiles list|status|register|remove`; `action` names it. `json` is always true.
struct ProfilesOptions {
  std::string action;
  bool json = true;
  std::string profile;
  HostKind host_kind = HostKind::ClaudeCode;
  ProfileMode profile_mode = ProfileMode::Independent;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> mcp_config_path;
};

struct ResetOptions {
  bool dry_run = false;
  bool data_only = false;
  bool full = false;
  bool yes = false;
};

struct MigrateIdentityOptions {
  std::string from;
  std::string to;
  bool force = false;
  bool dry_run = false;
};

// The parsed command line. `command` names the chosen subcommand; nested ones are written with
// their group ("debug query", "push generate-proof-code", "profiles list"). Only the chosen
// command's options are set.
struct Cli {
  std::string command;
  ServeOptions serve;
  VerifyManifestOptions verify_manifest;
  std::string debug_sql;
  std::string route_message;  // route-intent's MESSAGE
  std::optional<std::string> hook_jsonl;  // claude-code-hook's --jsonl
  bool setup_status_json = true;          // setup-status --json (alias --machine); always true
  bool doctor_repair_indexes = false;     // doctor --repair-indexes
  KeygenOptions keygen;
  SignOptions sign;
  VerifyOptions verify;
  std::string setup_helper_json;          // setup-helper's JSON
  OpenclawResolveOptions openclaw_resolve;
  InstallOptions install;
  ProfilesOptions profiles;
  ResetOptions reset;
  MigrateIdentityOptions migrate_identity;
  std::string verify_install_token;       // verify-install's TOKEN
};

// The subcommands, in the order of every help listing.
const std::vector<std::string>& subcommand_names();

// How parsing ends the process instead of running a command: help and version texts on standard
// output with status 0, or a usage error (no argument at all, a group without its subcommand) on
// standard error with status 2.
struct ParseExit {
  int status = 2;
  std::string out;
  std::string err;
};

// Parses an argument vector whose first element is the program's path (its file name is the
// program name in usage lines). Reads and writes nothing; safe from any thread.
base::Expected<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

// parse_command_line on the process arguments; on a ParseExit it writes its texts (a failed write
// is ignored) and ends the process with its status. Nothing else has happened at that point: no
// logging, no files.
Cli parse_cli(int argc, char** argv);

}  // namespace tavrel::zizaru
