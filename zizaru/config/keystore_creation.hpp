#pragma once
// create_keystore: decides which passphrase unlocks a data directory's master key and builds the
// PassphraseKeyStore over its `master_key.enc`. Sources, in order: TAVREL_MASTER_PASSPHRASE (not in
// independent profiles), the `auto-passphrase` file, a fail-closed stop when encrypted data already
// exists, and first-run generation of a 44-character passphrase. Safe to run from several processes
// on one directory at once: the passphrase file is created by link, so the first writer wins and
// the others read its file.

#include <filesystem>
#include <memory>
#include <string>

#include "agent/storage/keystore.hpp"
#include "base/expected.hpp"

namespace tavrel::zizaru {

using KeyStoreCreation = base::Expected<std::shared_ptr<agent::PassphraseKeyStore>, std::string>;

// The error is a message for the caller to show; it never carries a passphrase.
KeyStoreCreation create_keystore(const std::filesystem::path& data_dir, bool independent_profile,
                                 agent::PassphraseDeriver deriver = agent::derive_passphrase_key);

// For the commands that only read (debug query, the setup helper's upgrade check, doctor's
// probes): the key store of an agent that already exists, with the passphrase from the same
// sources but nothing created or written: no passphrase generated or materialised, no folder made.
// Errors: without `master_key.enc`, "no agent in data directory {dir}: {dir}/master_key.enc not
// found"; a key file without a passphrase source, the fail-closed text of create_keystore.
KeyStoreCreation open_existing_keystore(const std::filesystem::path& data_dir, bool independent_profile,
                                        agent::PassphraseDeriver deriver = agent::derive_passphrase_key);

}  // namespace tavrel::zizaru
