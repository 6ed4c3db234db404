#pragma once
// One install-proof pass over a data directory: read the installer's pending record, hand the proof
// text to the host's messaging, record the outcome, and remove the record after a hand-off. Never
// fails: every problem is logged, recorded in the status file, or both.

#include <chrono>
#include <filesystem>

#include "base/env.hpp"

namespace tavrel::base {
class Clock;
}  // namespace tavrel::base

namespace tavrel::agent::install_proof {

struct InstallProofOptions {
  std::chrono::seconds openclaw_limit{30};
  std::filesystem::path hostname_file = "/etc/hostname";
  base::EnvReader env = base::process_env_reader();
};

// Blocking (run on the blocking pool). One pass at a time per data directory in this process: a pass
// that finds another running over the same directory returns at once without a word.
void dispatch_install_proof(const std::filesystem::path& data_dir, const base::Clock& clock,
                            const InstallProofOptions& options = {});

}  // namespace tavrel::agent::install_proof
