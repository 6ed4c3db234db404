#pragma once
// `reset`: takes the agent's local state out of the data directory so that the next start begins
// afresh, after copying every file it removes into a private `backup-<seconds>` folder beside it.
// Works on files only; while it changes anything it holds the data directory's `zizaru.lock`, so a
// daemon can neither be running on it nor start on a half-deleted store.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/core/data_dir.hpp"
#include "base/env.hpp"
#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

enum class ResetMode { DryRun, DataOnly, Full };
// "dry-run", "data-only", "full".
std::string_view reset_mode_text(ResetMode mode);

// One run: the copies written, the files deleted, the folder, and whether OpenClaw's entry changed.
// A dry run answers the plan in the same shape (both lists hold the planned files, no folder).
struct ResetReport {
  std::vector<std::filesystem::path> backed_up;
  std::vector<std::filesystem::path> cleared;
  std::optional<std::filesystem::path> backup_dir;
  bool openclaw_redacted = false;
};

// The file operations that change something, replaceable so that tests can make one fail (tests
// run as root, where permission bits stop nothing). Each returns an empty error on success.
struct ResetFileOps {
  // A byte copy that carries the permission bits over, replacing `to`.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
  std::function<std::error_code(const std::filesystem::path& path)> remove;
  std::function<std::error_code(const std::filesystem::path& path, mode_t mode)> chmod;
};
ResetFileOps real_reset_file_ops();

// Removes TAVREL_MASTER_PASSPHRASE from the tavrel MCP entry of an OpenClaw `openclaw.json`; the
// previous file goes into `backup_dir` (it holds the passphrase being removed). Error: a message.
using OpenclawRedaction =
    std::function<base::Expected<void, std::string>(const std::filesystem::path& file,
                                                    const std::filesystem::path& backup_dir)>;
// The edit itself: only the passphrase member goes, every other byte of the file stays, and a file
// without it is left unwritten. Errors: the file read's or write's, or the JSON reader's.
base::Expected<void, std::string> redact_openclaw_config(const std::filesystem::path& file,
                                                         const std::filesystem::path& backup_dir);

// Everything the reset reads or writes besides the data directory's files; tests replace each.
// The streams and the clock must outlive the call.
struct ResetSeams {
  base::EnvReader env = base::process_env_reader();  // data directory and HOME
  agent::DataDirSources data_dir_sources;
  base::Clock* clock = &base::system_clock();        // names the backup folder
  std::istream* in = nullptr;                        // the confirmation; nullptr: standard input
  std::ostream* out = nullptr;                       // plan and summary; nullptr: standard output
  std::ostream* err = nullptr;                       // question, refusal, warnings; nullptr: standard error
  ResetFileOps files = real_reset_file_ops();
  OpenclawRedaction redact_openclaw = redact_openclaw_config;
};

// Prints the plan, and outside a dry run backs up and deletes agent.db (with -wal, -shm,
// -journal), master_key.enc and push_tokens.enc, and in `full` mode auto-passphrase too, after a
// typed confirmation unless `yes`. A refused confirmation is success with nothing changed. Every
// copy is made before the first deletion, and the database goes after its side files. Errors: the
// message for "error: {}" (lock held by a daemon, folder creation or mode, "backup {} failed: {}",
// "clear {} failed: {}", the passphrase file's bare error); the summary is then not printed.
base::Expected<ResetReport, std::string> run_reset(ResetMode mode, bool yes, const ResetSeams& seams = {});

}  // namespace tavrel::zizaru
