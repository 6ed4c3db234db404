#pragma once
// verify-install: compares a presented install token with the install-completed token file of the
// data directory and prints the outcome as one line of compact JSON.

#include <iostream>
#include <ostream>
#include <string_view>

#include "agent/core/data_dir.hpp"
#include "base/env.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

// Where the command looks and writes. The defaults are the process's own environment, clock and
// standard streams; the pointers must outlive the call.
struct VerifyInstallSeams {
  base::EnvReader env = base::process_env_reader();
  agent::DataDirSources data_dir_sources;
  const base::Clock* clock = &base::system_clock();
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

// Prints {"verified":…,"issued_at":…,"token_age_secs":…} and a line feed, and returns 0 (a
// mismatch included). When the token file cannot be read, writes "verify-install: cannot read
// {path}: {error}" on the error stream, prints the document with "reason":"token_file_unreadable"
// and returns 1.
int run_verify_install(std::string_view token, const VerifyInstallSeams& seams = {});

}  // namespace tavrel::zizaru
