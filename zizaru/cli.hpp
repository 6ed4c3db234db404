#pragma once
// The command tree of tavrel-zizaru: the root command, its version and help, and the subcommands.

#include <string>
#include <vector>

namespace tavrel::zizaru {

// The parsed command line: the chosen subcommand's name.
struct Cli {
  std::string command;
};

// The subcommands, in the order of every help listing.
const std::vector<std::string>& subcommand_names();

// Parses the process arguments. Help and version requests print on standard output and end the
// process with status 0; a usage error (or no argument at all) prints on standard error and ends
// the process with status 2. Nothing else has happened at that point: no logging, no files.
Cli parse_cli(int argc, char** argv);

}  // namespace tavrel::zizaru
