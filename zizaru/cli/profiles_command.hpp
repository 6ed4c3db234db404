#pragma once
// `profiles list|status|register|remove`: the operator's view of the profile registry. Every
// success prints one pretty JSON document and a line feed on `out`; a failure prints nothing there
// and "error: {}" on `err`. Works on local files only (status also makes a 200 ms connect for tcp
// profiles); starts nothing and opens no database.

#include <filesystem>
#include <iostream>
#include <optional>

#include "base/env.hpp"
#include "base/time.hpp"
#include "zizaru/cli/cli.hpp"

namespace tavrel::zizaru {

struct ProfilesSeams {
  base::EnvReader env = base::process_env_reader();  // HOME, which fixes the registry's place
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  const base::Clock* clock = &base::system_clock();
  // The running executable, carried by `register`'s plan; this process's own when unset.
  std::optional<std::filesystem::path> program;
};

// The exit status: 0 on success, 1 after a failure (its text already written to `err`).
int run_profiles(const ProfilesOptions& options, const ProfilesSeams& seams = {});

}  // namespace tavrel::zizaru
