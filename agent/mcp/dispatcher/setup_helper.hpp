#pragma once
// Running the setup helper: this program's own executable started as
// `{exe} setup-helper {request JSON}`, whose standard output carries one JSON reply. The setup and
// upgrade tools do their privileged work there, never in the calling process.
//
// The child inherits the environment and the working directory, reads /dev/null, and has both
// output streams captured (each kept up to 4 MiB, the rest read and dropped, so neither pipe can
// stall it). It runs at most 300 s on the given clock; then its process group gets SIGTERM, 5 s
// later SIGKILL, and it is reaped. Each call starts its own child; calls may overlap.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::agent::mcp {

struct SetupHelperOutcome {
  // true: `value` is what the child printed; false: `value` is {"status":"failed","message":...}.
  bool is_reply = false;
  nlohmann::ordered_json value;
};

struct SetupHelperRun {
  // The program to start; an error text when the running executable cannot be determined.
  base::Expected<std::filesystem::path, std::string> program = std::filesystem::path();
  base::Clock* clock = nullptr;  // outlives the call
  base::Nanos time_limit = std::chrono::seconds(300);
  base::Nanos kill_grace = std::chrono::seconds(5);
};

// The path /proc/self/exe names, or the reason it cannot be read. No search path is tried.
base::Expected<std::filesystem::path, std::string> running_executable();

// The process's own: running_executable(), the system clock, 300 s and 5 s.
SetupHelperRun process_setup_helper_run();

// The reply: standard output, decoded as UTF-8 (invalid sequences replaced by U+FFFD) and trimmed
// of Unicode white space, when it is one JSON value, whatever the exit status. Otherwise a failure
// whose message is one of:
//   "failed to run setup-helper: cannot determine the running executable: {error}"
//   "failed to run setup-helper: {os error text}"            the child could not be started
//   "setup-helper timed out after 300s: stdout={stdout}, stderr={stderr}"
//   "setup-helper exit {code}: stdout={stdout}, stderr={stderr}"   code -1 when a signal ended it
// with both streams decoded and trimmed the same way.
boost::asio::awaitable<SetupHelperOutcome> invoke_setup_helper(std::string request);
// The same with an explicit run, borrowed until completion.
boost::asio::awaitable<SetupHelperOutcome> invoke_setup_helper(std::string request, const SetupHelperRun& run);

}  // namespace tavrel::agent::mcp
