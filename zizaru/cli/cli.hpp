#pragma once
// The command tree of tavrel-zizaru: the root command, its version and help, and the subcommands
// with the options that this build reads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zizaru/config/profile_mode.hpp"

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

// The parsed command line. `command` names the chosen subcommand; nested ones are written with
// their group ("debug query", "push generate-proof-code"). Only the chosen command's options are set.
struct Cli {
  std::string command;
  ServeOptions serve;
  VerifyManifestOptions verify_manifest;
  std::string debug_sql;
  std::string route_message;  // route-intent's MESSAGE
  std::optional<std::string> hook_jsonl;  // claude-code-hook's --jsonl
};

// The subcommands, in the order of every help listing.
const std::vector<std::string>& subcommand_names();

// Parses the process arguments. Help and version requests print on standard output and end the
// process with status 0; a usage error (or no argument at all) prints on standard error and ends
// the process with status 2. Nothing else has happened at that point: no logging, no files.
Cli parse_cli(int argc, char** argv);

}  // namespace tavrel::zizaru
