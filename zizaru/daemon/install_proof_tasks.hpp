#pragma once
// The daemon's two install-proof tasks: one pass over the data directory at start-up, and a check
// every 5 seconds that runs a pass whenever the installer's pending file is there, so a proof left
// while the daemon runs goes out within seconds. The passes log their own outcomes.

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "agent/install_proof/dispatch.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

// One pass on the blocking pool; `clock` dates the status record.
boost::asio::awaitable<void> install_proof_once_task(std::filesystem::path data_dir, base::Clock& clock,
                                                     agent::install_proof::InstallProofOptions options = {});

// First check 5 s after the start, then every 5 s; ticks missed during a long pass fire at once.
// Runs until the daemon's stop request, which it does not count as a cause of its own.
boost::asio::awaitable<void> install_proof_poll_task(std::filesystem::path data_dir, base::CancellationToken shutdown,
                                                     base::Clock& clock,
                                                     agent::install_proof::InstallProofOptions options = {});

}  // namespace tavrel::zizaru
