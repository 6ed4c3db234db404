#pragma once
// Running another program as a child process: the one way this system starts a program.
//
// The child gets an argument vector (never a shell), an environment, a working directory, standard
// input from /dev/null or from given bytes, and no descriptor beyond 0-2: Asio opens its sockets
// without close-on-exec, and a child must never hold the IPC listener or the relay connection. It
// leads a process group of its own, so that the time limit ends whatever it started as well.
//
// Standard output and error are drained at the same time, each kept up to a cap and the rest read
// and counted. Once the child has exited they are read for at most 100 ms more (real time), so a
// program that leaves a background process holding them never stalls the caller. The child is
// reaped on every path, a cancelled or failed run included (then after SIGKILL to its group).
//
// The exit is awaited through a pidfd on the caller's loop or, on a kernel without pidfd_open, on a
// thread of its own; never on the blocking pool, whose threads run the database statements.
// Standard input is written through a pipe: the process must ignore SIGPIPE, as the programs'
// mains do, or a child that exits without reading would end it.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::base {

inline constexpr std::size_t kDefaultOutputCap = 4 * 1024 * 1024;

// Where one output stream of the child goes.
struct OutputSpec {
  bool capture = true;                  // false: /dev/null
  std::size_t cap = kDefaultOutputCap;  // bytes kept; what follows is read and counted
};

// The child's environment: the process's own with variables set or removed, or exactly `set`.
struct ChildEnv {
  bool inherit = true;
  std::vector<std::pair<std::string, std::string>> set;  // added, or replacing an inherited value
  std::vector<std::string> remove;                       // inherited variables left out

  static ChildEnv exactly(std::vector<std::pair<std::string, std::string>> vars) {
    return ChildEnv{false, std::move(vars), {}};
  }
};

struct ChildSpec {
  // An absolute path, or a name without '/' looked up on the PATH of the child's environment
  // (absolute entries only; "/bin:/usr/bin" when it has none). It is also the child's argv[0].
  std::string program;
  std::vector<std::string> args;  // after argv[0]
  ChildEnv env;
  std::optional<std::filesystem::path> working_dir;  // none: the caller's
  std::optional<std::string> stdin_bytes;            // none: /dev/null
  OutputSpec stdout_spec;
  OutputSpec stderr_spec;
  // Measured on the clock given to run_child from the spawn. At the limit the child's group gets
  // SIGTERM, then SIGKILL once `kill_grace` has passed on the same clock (at once when zero).
  std::optional<Nanos> time_limit;
  Nanos kill_grace{0};
};

struct CapturedOutput {
  std::string bytes;          // at most the stream's cap
  std::uint64_t dropped = 0;  // read after the cap was reached
};

struct ChildResult {
  // One of the two is set: the child's exit status, or the signal that ended it (neither only in
  // a process that has SIGCHLD ignored, where the kernel reaps the child before it can be read).
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out = false;  // the time limit was reached and the group was signalled
  CapturedOutput out;      // empty when not captured
  CapturedOutput err;

  bool succeeded() const { return exit_code == 0; }
};

struct SpawnError {
  int os_error = 0;
  std::string message;  // "spawn {program}: {os text} (os error {n})"
};

using ChildOutcome = Expected<ChildResult, SpawnError>;

// Runs `spec` to its end on the caller's executor (its own steps take turns on a strand). The
// child's start, the program look-up included, is the only failure; a child that fails is a result.
// `clock` must outlive the call. Cancelling the caller ends the child's group with SIGKILL.
asio::awaitable<ChildOutcome> run_child(ChildSpec spec, Clock& clock);

// The same on a private loop of the calling thread, the time limit on the system clock, for
// synchronous callers. Called from a coroutine, it holds that thread for the child's life.
ChildOutcome run_child_blocking(ChildSpec spec);

}  // namespace tavrel::base
