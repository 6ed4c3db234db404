#pragma once
// The IPC bearer token: a fresh 64-hex-character SHA-256 digest at every daemon start, written to
// `ipc-token` in the data directory with mode 0600.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/secret.hpp"

namespace tavrel::zizaru {

// The boot identity of this machine (Linux: /proc/sys/kernel/random/boot_id, trimmed); empty when
// it cannot be read.
std::string read_boot_id();

// Digest of 32 random bytes, "|pid=", the pid (4 bytes little-endian), "|boot=", `boot_id`. The file
// is written through `ipc-token.tmp` (created exclusively, 0600, synced) and renamed over
// `ipc-token`, so the token is never readable under another mode. Logs the outcome; the error is
// the text of the failed step.
base::Expected<std::string, std::string> generate_ipc_token(const std::filesystem::path& data_dir,
                                                            std::string_view boot_id);

// The content of `<data_dir>/ipc-token`, read straight into locked memory that is wiped when it
// goes. The error is the errno of the failed open or read.
base::Expected<base::LockedSecret, int> read_ipc_token(const std::filesystem::path& data_dir);

// Removes an `ipc-token.tmp` left by an interrupted write (called once the instance lock is held).
void remove_stale_token_tmp(const std::filesystem::path& data_dir);

}  // namespace tavrel::zizaru
