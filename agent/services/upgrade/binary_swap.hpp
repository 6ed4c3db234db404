#pragma once
// The program's own executable file: put a verified release binary in its place beside a backup,
// put the backup back, and tell whether the running file is the one a manifest lists. Nothing is
// restarted: a swap takes effect at the next start. Blocking file work.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"

namespace tavrel::agent {

// The running executable's real path (symbolic links followed; the reported path when that fails).
Result<std::filesystem::path> current_executable_resolved();

// Copies the executable to {data_dir}/rollback/tavrel-zizaru.bak (written aside and renamed, so a
// failed copy leaves the earlier backup whole), then stages `new_binary` beside the executable and
// renames it over it. Only the setup helper's apply calls this, with a file whose digest a signed
// manifest listed. Errors (kUpgrade): "cannot determine current exe: ", "create rollback dir: ",
// "backup current binary: ", "stage new binary: ", "chmod staged binary: ", "install new binary: ",
// each followed by the system error.
Result<void> install_upgrade(const std::filesystem::path& new_binary, const std::filesystem::path& data_dir);
// The same on the given executable path.
Result<void> install_upgrade_over(const std::filesystem::path& executable, const std::filesystem::path& new_binary,
                                  const std::filesystem::path& data_dir);

// Puts the backup back over the executable and removes it. Errors: "no rollback backup found at
// ~/.tavrel/rollback/tavrel-zizaru.bak" (that text whatever the data directory), then
// "cannot determine current exe: ", "stage rollback binary: ", "chmod staged rollback: ",
// "rollback rename: ", "remove backup after rollback: " with the system error.
Result<void> rollback_upgrade(const std::filesystem::path& data_dir);
Result<void> rollback_upgrade_over(const std::filesystem::path& executable, const std::filesystem::path& data_dir);

// Whether the SHA-256 of the executable equals download_urls.{target}.zizaru.sha256 for the
// preferred target, or else for the first of `targets` that has one (exact lower-case text).
// Errors: "cannot determine current exe: ", "read current binary: ", "read: ",
// "parse manifest for checksum: ".
Result<bool> check_binary_checksum(std::string_view manifest, const std::optional<std::string>& preferred,
                                   std::span<const std::string_view> targets);
Result<bool> check_binary_checksum_of(const std::filesystem::path& executable, std::string_view manifest,
                                      const std::optional<std::string>& preferred,
                                      std::span<const std::string_view> targets);

// Lower-case hex SHA-256 of a file, read in 8192-byte blocks. Errors: "read current binary: " when it
// cannot be opened, "read: " when a read fails.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace tavrel::agent
