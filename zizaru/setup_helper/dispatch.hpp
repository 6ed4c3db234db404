#pragma once
// The setup-helper command: one request in, one reply line out, an exit status that tells an invalid
// request (1) and a failed operation (2) from success (0). Synchronous; one request per process.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper {

// Parses `request_text`, handles it, writes the reply line to `out` and returns the exit status.
int run_setup_helper(std::string_view request_text, const SetupPaths& paths = {}, std::FILE* out = stdout);

// The setup-state probe, then the operation the request names.
HelperResponse handle_helper_request(const HelperRequest& request, const SetupPaths& paths);

// How far the machine is set up; only reads.
HelperResponse probe_setup_state(const SetupPaths& paths);

// The reply for a native install's or uninstall's outcome.
HelperResponse native_outcome_reply(const NativeOutcome& outcome, const std::optional<std::string>& current_version);

// Starts the running executable's `serve` as a detached daemon (its own session, /dev/null on
// stdio, no other inherited descriptor) and waits up to about 3 s for its socket.
HelperResponse start_minimal_daemon(const SetupPaths& paths);

}  // namespace tavrel::zizaru::setup_helper
