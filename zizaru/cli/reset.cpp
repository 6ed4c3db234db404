/*
 * Plans, backs up and deletes the agent's state files; a dry run stops after printing the plan.
 * run_reset lists the existing files once, and that one list drives the printout, the copies and
 * the deletions. Outside a dry run the order is lock, confirmation in full mode, backup folder,
 * all copies, all deletions, unlock, then the OpenClaw edit in full mode and the summary. Copies,
 * removals and the mode change go through the operations in ResetSeams, and one ResetReport
 * collects what was done.
 */
#include "zizaru/cli/reset.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/host_adapters/openclaw_redact.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "zizaru/installers/home_paths.hpp"
#include "base/os_error.hpp"

namespace tavrel::zizaru {
namespace {

using base::os_error_text;
namespace fs = std::filesystem;

// Also the order of printing and copying. A name added here needs an entry in kDeletionOrder too,
// or the file would be backed up but never deleted.
constexpr const char* kPlanNames[] = {"agent.db",       "agent.db-wal",   "agent.db-shm",
                                      "agent.db-journal", "master_key.enc", "push_tokens.enc"};
// Side files before the database they belong to, so that a failed deletion never leaves a log
// beside no database; the keys last, so that a database that is still there can still be opened.
constexpr const char* kDeletionOrder[] = {"agent.db-journal", "agent.db-shm",    "agent.db-wal",   "agent.db",
                                          "master_key.enc",   "push_tokens.enc", "auto-passphrase"};
// Kept out of kPlanNames because only full mode touches it; run_reset carries it as a separate
// optional path.
constexpr const char* kPassphraseName = "auto-passphrase";

std::string shown_path(const fs::path& path) { return base::to_utf8_lossy(path.native()); }

// Present means a status query succeeds, following links: a dangling link counts as absent.
bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The streams after run_reset has replaced null seams with the standard ones, so the helpers need
// no null checks.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Keeps the kPlanNames order and skips what is absent: a directory with only master_key.enc and
// agent.db gives agent.db, then master_key.enc. A missing data directory gives an empty plan.
std::vector<fs::path> build_plan(const fs::path& data_dir) {
  std::vector<fs::path> plan;
  for (const char* name : kPlanNames) {
    if (fs::path path = data_dir / name; present(path)) plan.push_back(std::move(path));
  }
  return plan;
}

void print_plan(ResetMode mode, const fs::path& data_dir, const std::vector<fs::path>& plan,
                std::optional<fs::path> passphrase, std::ostream& out) {
  out << "tavrel-zizaru reset (mode: " << reset_mode_text(mode) << ")\n";
  out << "data dir: " << shown_path(data_dir) << "\n";
  if (plan.empty()) {
    out << "(no existing files to back up — fresh install state)\n";
  } else {
    out << "files that will be backed up + cleared:\n";
    for (const auto& path : plan) out << "  - " << shown_path(path) << "\n";
  }
  if (passphrase) out << "  - " << shown_path(*passphrase) << " (full mode only)\n";
}

void print_dry_run_advice(bool plan_empty, std::ostream& out) {
  out << "\ndry-run: no changes were made.\n";
  if (plan_empty) return;
  out << "To proceed:\n"
      << "  tavrel-zizaru reset --data-only   # backup + clear DB only, keep passphrase\n"
      << "  tavrel-zizaru reset --full        # backup + clear DB + passphrase (new passphrase on next start)\n";
}

bool confirmed(const Streams& io) {
  // The question goes to the error stream, which leaves the plan and the summary alone on the
  // output stream.
  io.err << "\n"
         << "⚠ WARNING: `--full` will replace your current passphrase.\n"
         << "  The backup at the path above contains `master_key.enc` AND\n"
         << "  `auto-passphrase`. If you delete the auto-passphrase backup,\n"
         << "  the encrypted `master_key.enc` becomes UNRECOVERABLE.\n"
         << "\n"
         << "Type `yes` to proceed: ";
  io.err.flush();
  std::string line;
  // End of input and invalid UTF-8 both become an empty answer, so a closed standard input refuses
  // instead of confirming.
  if (!std::getline(io.in, line) || !base::is_valid_utf8(line)) line.clear();
  std::string answer(agent::trim_unicode_whitespace(line));
  // Only ASCII letters are folded: " YES " is trimmed and lowered to "yes" and accepted, while "y"
  // is refused.
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return answer == "yes";
}

// The daemon's single-instance lock, opened as the daemon opens it, so that the two exclude each
// other for as long as files are being removed. No data directory, nothing to lock.
base::Expected<base::UniqueFd, std::string> lock_data_dir(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return base::UniqueFd{};
  const fs::path lock_path = data_dir / "zizaru.lock";
  // O_CREAT lets the lock be taken where no lock file exists yet, and without O_TRUNC the content
  // of an existing one stays. The file is in neither name list, so a reset leaves it in place.
  base::UniqueFd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    return base::unexpected(
        fmt::format("failed to open lock file {}: {}", shown_path(lock_path), os_error_text(errno)));
  }
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; without it the command would hang
  // until the holder exits.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since the formatting calls below may change errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return base::unexpected(fmt::format(
          "a tavrel-zizaru daemon is running on this data directory (lock: {}); stop it first", shown_path(lock_path)));
    }
    return base::unexpected(fmt::format("failed to lock {}: {}", shown_path(lock_path), os_error_text(err)));
  }
  return fd;
}

// The folder holds the master key next to the passphrase that opens it: owner-only, and checked,
// because an existing folder keeps whatever mode it had.
base::Expected<fs::path, std::string> make_backup_dir(const fs::path& data_dir, const ResetSeams& seams) {
  // A clock reading of 1700000000 gives the folder backup-1700000000.
  const fs::path dir = data_dir / fmt::format("backup-{}", seams.clock->unix_seconds_now());
  // Full mode gets here even when there was no data directory, so the parent is made before the
  // folder.
  if (auto ec = agent::create_private_dir(data_dir)) return base::unexpected(os_error_text(ec));
  if (auto ec = agent::create_private_dir(dir)) return base::unexpected(os_error_text(ec));
  // The result can be ignored because the stat below decides by the mode the folder really has.
  if (present(dir)) (void)seams.files.chmod(dir, 0700);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::unexpected(fmt::format("backup dir {} permissions: {}", shown_path(dir), os_error_text(errno)));
  }
  // The mask includes the setuid, setgid and sticky bits, so 02700 is refused just as 0755 is.
  if ((st.st_mode & 07777) != 0700) {
    return base::unexpected(fmt::format("backup dir {} permissions: {:04o}", shown_path(dir), st.st_mode & 07777));
  }
  return dir;
}

// Stops at the first failure. run_reset deletes only after this succeeds, so a failed copy leaves
// every original in place, and the copies already made stay in the backup folder.
base::Expected<void, std::string> copy_all(const std::vector<fs::path>& plan, const std::optional<fs::path>& passphrase,
                                           const fs::path& backup_dir, const ResetSeams& seams, ResetReport& report) {
  for (const auto& file : plan) {
    const fs::path name = file.filename();
    if (name.empty()) return base::unexpected(std::string("invalid path"));
    const fs::path copy = backup_dir / name;
    if (auto ec = seams.files.copy(file, copy)) {
      return base::unexpected(fmt::format("backup {} failed: {}", shown_path(file), os_error_text(ec)));
    }
    report.backed_up.push_back(copy);
  }
  if (passphrase) {
    const fs::path copy = backup_dir / kPassphraseName;
    if (auto ec = seams.files.copy(*passphrase, copy)) return base::unexpected(os_error_text(ec));
    report.backed_up.push_back(copy);
  }
  return {};
}

// Walks kDeletionOrder, not the plan, and looks each name up in the plan: agent.db, agent.db-wal
// and master_key.enc are removed as agent.db-wal, agent.db, master_key.enc. The first failure ends
// the walk, so if agent.db can't be removed the key files remain.
base::Expected<void, std::string> delete_all(const std::vector<fs::path>& plan, const std::optional<fs::path>& passphrase,
                                             const ResetSeams& seams, ResetReport& report) {
  for (const char* name : kDeletionOrder) {
    // The string_view makes this a comparison of characters; two const char* would compare
    // addresses.
    const bool is_passphrase = std::string_view(name) == kPassphraseName;
    std::optional<fs::path> target;
    if (is_passphrase) {
      target = passphrase;
    } else if (auto it = std::find_if(plan.begin(), plan.end(), [&](const fs::path& p) { return p.filename() == name; });
               it != plan.end()) {
      target = *it;
    }
    if (!target) continue;
    if (auto ec = seams.files.remove(*target)) {
      if (is_passphrase) return base::unexpected(os_error_text(ec));
      return base::unexpected(fmt::format("clear {} failed: {}", shown_path(*target), os_error_text(ec)));
    }
    report.cleared.push_back(*target);
  }
  return {};
}

// Runs after the deletions, when there is nothing left to call off, so a failed edit is only a
// warning and the reset still succeeds. An unknown home directory or an absent config file is
// skipped silently.
void redact_openclaw_entry(const fs::path& backup_dir, const ResetSeams& seams, std::ostream& err,
                           ResetReport& report) {
  const fs::path home = installers::install_home_dir(seams.env);
  if (home.empty()) return;
  const fs::path file = home / ".openclaw" / "openclaw.json";
  if (!present(file)) return;
  if (auto done = seams.redact_openclaw(file, backup_dir); !done) {
    err << "warn: could not update " << shown_path(file) << ": " << done.error()
        << " (you may need to re-run install)\n";
    return;
  }
  report.openclaw_redacted = true;
}

void print_summary(const ResetReport& report, std::ostream& out) {
  out << "\n";
  // There is no folder to name when a data-only run found nothing to remove.
  if (report.backup_dir) out << "backup written to: " << shown_path(*report.backup_dir) << "\n";
  out << "cleared " << report.cleared.size() << " file(s)\n";
  if (report.openclaw_redacted) out << "openclaw.json MCP env redacted (next install will reconcile)\n";
  out << "done.\n";
  out.flush();
}

std::error_code copy_with_mode(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing, and leaves the code empty on
  // success.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec;
}

// A file that has vanished since the plan was made gives ENOENT, which delete_all treats as a
// failure.
std::error_code remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code change_mode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

std::string_view reset_mode_text(ResetMode mode) {
  switch (mode) {
    case ResetMode::DryRun: return "dry-run";
    case ResetMode::DataOnly: return "data-only";
    case ResetMode::Full: return "full";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, a
  // compiler can warn when a new mode is not handled.
  return "dry-run";
}

ResetFileOps real_reset_file_ops() { return ResetFileOps{copy_with_mode, remove_file, change_mode}; }

// Drops the success value of the edit so that the function fits OpenclawRedaction.
base::Expected<void, std::string> redact_openclaw_config(const fs::path& file, const fs::path& backup_dir) {
  auto redacted = agent::host_adapters::redact_openclaw_mcp_env(file, backup_dir);
  if (!redacted) return base::unexpected(std::move(redacted).error());
  return {};
}

base::Expected<ResetReport, std::string> run_reset(ResetMode mode, bool yes, const ResetSeams& seams) {
  const Streams io{seams.in != nullptr ? *seams.in : std::cin, seams.out != nullptr ? *seams.out : std::cout,
                   seams.err != nullptr ? *seams.err : std::cerr};
  const fs::path data_dir = agent::resolve_data_dir(seams.data_dir_sources, seams.env);
  const std::vector<fs::path> plan = build_plan(data_dir);
  std::optional<fs::path> passphrase;
  // Set only in full mode and only if the file exists; the later steps test this optional instead
  // of the mode.
  if (const fs::path path = data_dir / kPassphraseName; mode == ResetMode::Full && present(path)) passphrase = path;
  print_plan(mode, data_dir, plan, passphrase, io.out);

  // Returns before the lock is taken, so a dry run works beside a running daemon and creates no
  // lock file.
  if (mode == ResetMode::DryRun) {
    print_dry_run_advice(plan.empty(), io.out);
    io.out.flush();
    return ResetReport{plan, plan, std::nullopt, false};
  }
  // Makes the plan visible before the question appears on the other stream.
  io.out.flush();
  auto lock = lock_data_dir(data_dir);
  if (!lock) return base::unexpected(std::move(lock).error());
  // The lock is already held while the user decides, so a daemon can't start between the answer
  // and the deletions. With `yes` set, no input is read.
  if (mode == ResetMode::Full && !yes && !confirmed(io)) {
    io.err << "aborted by user\n";
    io.err.flush();
    return ResetReport{};
  }

  ResetReport report;
  // A data-only run with an empty plan makes no folder. Full mode makes one even then, because the
  // OpenClaw edit needs a place for the previous file; that is why report.backup_dir can be
  // dereferenced below.
  if (!(plan.empty() && mode == ResetMode::DataOnly)) {
    auto backup_dir = make_backup_dir(data_dir, seams);
    if (!backup_dir) return base::unexpected(std::move(backup_dir).error());
    report.backup_dir = *backup_dir;
    if (auto copied = copy_all(plan, passphrase, *backup_dir, seams, report); !copied) {
      return base::unexpected(copied.error());
    }
    if (auto deleted = delete_all(plan, passphrase, seams, report); !deleted) return base::unexpected(deleted.error());
  }
  // The data directory's files are done with, and the OpenClaw config lies outside what the lock
  // covers.
  lock->reset();
  if (mode == ResetMode::Full) redact_openclaw_entry(*report.backup_dir, seams, io.err, report);
  print_summary(report, io.out);
  return report;
}

}  // namespace tavrel::zizaru
