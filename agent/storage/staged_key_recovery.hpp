#pragma once
// At start-up, before the master key is loaded: settles a master key that a restore staged but did
// not commit (the process ended between staging and committing). The staged key is committed when
// the database reads only under it, and dropped when the database reads under the current key, so
// the agent always opens its database. Nothing is touched while another process holds the key-swap
// lock (a restore is running there).

#include <filesystem>

namespace tavrel::agent {

class KeyStore;

// Logs each outcome (INFO; WARN when no key file exists); failures are logged, never returned.
void recover_staged_master_key(const std::filesystem::path& db_path, KeyStore& keystore);

}  // namespace tavrel::agent
