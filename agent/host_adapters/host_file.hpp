#pragma once
// Replacing a host's configuration file (Claude Code, Cursor, Codex, Hermes…) so that the host never
// reads a half-written file and the user can get the previous version back. Shared by the
// installers, the setup helper and `reset`. Plain blocking file calls; safe from any thread as long
// as no two callers write the same path at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::agent::host_adapters {

// Where the previous bytes of a replaced file go.
struct BackupPlace {
  // Nothing: "<name>.tavrel-backup" beside the target. A folder: "<folder>/<name>", for files whose
  // previous bytes hold a secret and must not stay beside the target (the reset's backup folder).
  std::optional<std::filesystem::path> folder;
};

// The sibling that keeps a replaced file's previous bytes: "<target>.tavrel-backup".
std::filesystem::path backup_path_for(const std::filesystem::path& target);
// The sibling that keeps a file's bytes from before its first replacement: "<target>.tavrel-original".
std::filesystem::path original_path_for(const std::filesystem::path& target);

// Writes `text` to "tmpfile.tmp" in a fresh hidden ".atomicwrite??????" directory beside `target`,
// syncs it, renames it over `target`, syncs the directory and removes the temporary directory.
// A target that existed keeps its permission bits, a new one gets 0600. No backup; a symbolic link
// at `target` is replaced like a file (for the program's own files, never a user's).
// Error: "atomic write {path}: {cause}"; the target is then as it was.
base::Expected<void, std::string> atomic_write_plain(const std::filesystem::path& target, std::string_view text);

// atomic_write_plain, after first saving an existing target's bytes (with its mode) through the
// same writer to the backup place, replacing an older backup there. Beside the target (no backup
// folder), a first replacement, one that finds neither "<name>.tavrel-original" nor
// "<name>.tavrel-backup", also keeps those bytes as "<name>.tavrel-original", created exclusively
// with the same mode and never replaced after.
// A symbolic link at `target` (a user's dotfiles) stays: the file it names at the end of its chain
// is replaced, staged in that file's directory, with its backups beside it; a link naming nothing
// is refused with "{target} is a symbolic link to {named}, which does not exist" (one that cannot
// be followed, a loop say: "…, which cannot be followed: {cause}"). `previous`: the bytes the caller
// has just read from the target, saved instead of reading it again. A failed backup fails the
// write with "atomic write {path}: backup: {cause}" and leaves the target untouched.
base::Expected<void, std::string> atomic_write(const std::filesystem::path& target, std::string_view text,
                                               const BackupPlace& backup = {},
                                               std::optional<std::string_view> previous = std::nullopt);

// Creates the parent directory of `path` and its missing ancestors (0777 before the umask); a path
// without a parent is left alone. Error: "mkdir {parent}: {cause}".
base::Expected<void, std::string> ensure_parent_dir(const std::filesystem::path& path);

// The whole file as bytes. Error: "read {path}: {cause}".
base::Expected<std::string, std::string> read_host_file(const std::filesystem::path& path);

}  // namespace tavrel::agent::host_adapters
