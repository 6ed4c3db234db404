#pragma once
// The start of a child for run_child: its environment, the program's look-up, the pipes of its
// standard streams and posix_spawn itself. Internal to base/process; the tests reach it too.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/process/child.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::base::detail {

// A started child: the leader of a new process group whose id is `pid`, not yet reaped.
struct LaunchedChild {
  pid_t pid = -1;
  // The parent's ends of the pipes, non-blocking and close-on-exec; empty where the child's
  // stream is /dev/null.
  UniqueFd stdin_fd;
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// The child's environment as "NAME=value" entries: the process's in its order, less the removed
// and the replaced variables, then the set ones in the order given.
std::vector<std::string> child_environment(const ChildEnv& env);

// The file to execute: `program` itself when it holds a '/', else the first executable regular
// file of that name in an absolute directory of the PATH in `environment` ("/bin:/usr/bin" when
// it has none). Errors: ENOENT, or EACCES when only files that cannot be executed were found.
Expected<std::string, int> locate_program(const std::string& program, const std::vector<std::string>& environment);

// "spawn {program}: {os text} (os error {n})".
SpawnError spawn_error(const std::string& program, int os_error);

// Starts the child that `spec` describes. Every failure, the look-up's included, is a SpawnError.
Expected<LaunchedChild, SpawnError> launch_child(const ChildSpec& spec);

}  // namespace tavrel::base::detail
