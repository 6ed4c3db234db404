#pragma once
// What every host step of the install command shares: its inputs, where its lines go and how it
// reports a failure. Values; one step runs on one thread.

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "base/expected.hpp"

namespace tavrel::zizaru::installers {

// The environment the host starts the MCP server with, in name order. None in shared mode.
using ServerEnv = std::map<std::string, std::string>;

struct HostStepInput {
  std::filesystem::path executable;     // the command the host starts
  std::optional<ServerEnv> server_env;  // none or empty: no "env"
  bool uninstall = false;
  bool dry_run = false;
  bool project = false;
};

// Standard output takes only dry-run previews; outcome and notice lines go to standard error.
struct HostIo {
  std::ostream& out;
  std::ostream& err;
};

// A host step's failure text; the install command wraps it as its host error.
using HostStepResult = base::Expected<void, std::string>;

}  // namespace tavrel::zizaru::installers
