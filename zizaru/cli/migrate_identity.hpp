#pragma once
// `migrate-identity --from <id> --to <id> [--force]`: copies the identity of one registered
// independent profile (key store, automatic passphrase, database files, push tokens) into another's
// data directory, proves that the copied master key still opens with the copied passphrase, and
// marks both registry records. Without `force` it only prints the report. It never starts or stops
// a daemon and never deletes a source file; while applying it holds both profiles' `zizaru.lock`,
// so that no daemon starts on either while the files move.

#include <filesystem>
#include <iostream>
#include <string>

#include "agent/storage/keystore.hpp"
#include "base/env.hpp"
#include "base/time.hpp"
#include "zizaru/cli/cli.hpp"

namespace tavrel::zizaru {

struct MigrateIdentitySeams {
  base::EnvReader env = base::process_env_reader();  // HOME, which fixes the registry's place
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  const base::Clock* clock = &base::system_clock();
  agent::PassphraseDeriver deriver = agent::derive_passphrase_key;  // the continuity proofs' key derivation
};

// Copies `text` so that a POSIX shell reads it back as one word: inside single quotes, each quote
// written as '\''.
std::string shell_quote(std::string_view text);

// The exit status: 0 after a dry run or an applied migration, 1 after a failure (its text written
// to `err` as "error: {}"; the report lines printed before it stay on `out`).
int run_migrate_identity(const MigrateIdentityOptions& options, const MigrateIdentitySeams& seams = {});

}  // namespace tavrel::zizaru
