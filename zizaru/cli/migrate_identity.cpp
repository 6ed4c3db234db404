/*
 * Copies one profile's identity files into another profile's data directory and marks both
 * registry records, or only shows what it would do. A run finds the two records, builds a plan
 * from the file system and the daemon probes, prints it, and stops there unless force is set.
 * Applying follows a fixed order: liveness, conflicts, proof that the source key decrypts, the
 * copy, the same proof on the copy, and the registry marks last. Each step returns a Status, and
 * the first failure ends the run and becomes the error line. Removing the source files is left to
 * a command printed for the operator.
 */
#include "zizaru/cli/migrate_identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/site_config.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/path_text.hpp"
#include "base/expected.hpp"
#include "base/file_bytes.hpp"
#include "base/os_error.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace tavrel::zizaru {
namespace {

namespace fs = std::filesystem;
using base::os_error_text;
using Status = base::Expected<void, std::string>;

constexpr std::string_view kIdentityFiles[] = {"master_key.enc", "auto-passphrase", "agent.db",       "agent.db-wal",
                                               "agent.db-shm",   "agent.db-journal", "push_tokens.enc"};

// One file to copy. The size is taken while planning and serves the report only; the copy itself
// reads to the end of the file.
struct MigrationFile {
  fs::path source;
  fs::path destination;
  std::uint64_t size = 0;
};

// What the run found before it printed or changed anything. `conflicts` holds the destination
// paths of planned files that already exist there. The destination files are looked at again just
// before copying, since time passes in between.
struct MigrationPlan {
  fs::path source_dir;
  fs::path destination_dir;
  std::vector<MigrationFile> files;
  std::vector<fs::path> conflicts;
  std::string_view source_state;
  std::string_view destination_state;
};

// Both profiles of one run, as the registry had them when it started.
struct Profiles {
  // These refer into the registry that migrate loaded, which must outlive every use of this
  // struct.
  const ProfileRecord& source;
  const ProfileRecord& destination;
};

base::Unexpected<std::string> failure(std::string text) { return base::unexpected(std::move(text)); }


// The directory is set for this one command and quoted for the shell: `/srv/a b` gives
// `TAVREL_DATA_DIR='/srv/a b' tavrel-zizaru reset --full`.
std::string reset_command(std::string_view data_dir) {
  return fmt::format("TAVREL_DATA_DIR={} tavrel-zizaru reset --full", shell_quote(data_dir));
}

// The first record with this id, or null. The pointer reaches into `registry` and must not be used
// after it is gone.
const ProfileRecord* find_record(const ProfileRegistry& registry, std::string_view id) {
  const auto it = std::find_if(registry.profiles.begin(), registry.profiles.end(),
                               [&](const ProfileRecord& r) { return r.profile_id == id; });
  return it == registry.profiles.end() ? nullptr : &*it;
}

// Fails only when the source directory is unusable, a file's size cannot be read or there is
// nothing to copy. Conflicts and daemon states are recorded rather than refused, so that a dry run
// can show them all together.
base::Expected<MigrationPlan, std::string> plan_migration(Profiles p) {
  MigrationPlan plan;
  plan.source_dir = p.source.data_dir;
  plan.destination_dir = p.destination.data_dir;
  plan.source_state = probe_daemon_state(p.source);
  plan.destination_state = probe_daemon_state(p.destination);
  struct stat st {};
  if (::stat(plan.source_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure(fmt::format("source data_dir does not exist or is not a directory: {}", base::path_text(plan.source_dir)));
  }
  for (const std::string_view name : kIdentityFiles) {
    MigrationFile file{plan.source_dir / name, plan.destination_dir / name, 0};
    // A profile need not have all of the listed files; a name whose status cannot be read is left
    // out of the plan.
    if (!base::status_readable(file.source)) continue;
    if (::stat(file.source.c_str(), &st) != 0) {
      return failure(fmt::format("stat {}: {}", base::path_text(file.source), os_error_text(errno)));
    }
    file.size = static_cast<std::uint64_t>(st.st_size);
    // Tested only for files the source has, so each conflict stands for a planned copy that would
    // land on an existing file.
    if (base::status_readable(file.destination)) plan.conflicts.push_back(file.destination);
    plan.files.push_back(std::move(file));
  }
  if (plan.files.empty()) {
    return failure(fmt::format(
        "source data_dir has no identity files to migrate: {} (no master_key.enc / auto-passphrase / agent.db / "
        "push_tokens.enc found)",
        base::path_text(plan.source_dir)));
  }
  return plan;
}

// Printed in both modes before apply begins, so a refused --force run has already shown the files,
// conflicts and states behind the refusal.
void print_report(std::ostream& out, Profiles p, const MigrationPlan& plan, bool apply) {
  out << "tavrel-zizaru migrate-identity (mode: " << (apply ? "apply" : "dry-run") << ")\n";
  out << "source profile: " << p.source.profile_id << "\n";
  out << "  data dir:      " << base::path_text(p.source.data_dir) << "\n";
  out << "  service label: " << p.source.service_label << "\n";
  out << "destination profile: " << p.destination.profile_id << "\n";
  out << "  data dir:      " << base::path_text(p.destination.data_dir) << "\n";
  out << "  service label: " << p.destination.service_label << "\n";
  out << "files that will be copied (source → destination):\n";
  for (const auto& f : plan.files) {
    out << fmt::format("  - {} → {} ({} bytes)\n", base::path_text(f.source), base::path_text(f.destination), f.size);
  }
  if (!plan.conflicts.empty()) {
    out << "\n⚠ destination has " << plan.conflicts.size() << " pre-existing identity file(s) that block apply:\n";
    for (const auto& c : plan.conflicts) out << "  - " << base::path_text(c) << "\n";
    out << "  → resolve before --force; target the DESTINATION explicitly so the reset cannot wipe the wrong "
           "profile:\n";
    // The reset here names the destination, whose files are in the way, whereas the cleanup lines
    // further down name the source. Exchanging the two would point the operator at the wrong
    // identity.
    out << "    " << reset_command(base::path_text(plan.destination_dir)) << "\n";
    out << "    (or move the conflicting files aside manually)\n";
  }
  out << "\ndaemon liveness probes (UDS profiles flock <data_dir>/zizaru.lock; TCP profiles connect-probe):\n";
  out << fmt::format("  - source profile '{}' daemon status: {}\n", p.source.profile_id, plan.source_state);
  out << fmt::format("  - destination profile '{}' daemon status: {}\n", p.destination.profile_id,
                     plan.destination_state);
  // Advice only, in either mode; the refusal itself comes from check_liveness_and_lock.
  if (plan.source_state != "stopped" || plan.destination_state != "stopped") {
    out << "  → both profiles must be 'stopped' before --force; 'running' and 'unknown' both block.\n";
  }
}

void print_retarget_lines(std::ostream& out, std::string_view destination_id) {
  // The id is used twice: for `work` the line passes `--profile work` and names the agent
  // `ai.tavrel.zizaru.work`.
  out << fmt::format("  bash deploy/install.sh --profile {0} --machine   # re-targets LaunchAgent at ai.tavrel.zizaru.{0}\n",
                     destination_id);
  out << fmt::format("  # remote form: curl -fsSL {}/install.sh | bash -s -- --profile {} --machine\n",
                     agent::kSiteOrigin, destination_id);
}

void print_dry_run_footer(std::ostream& out, Profiles p) {
  out << "\ndry-run: no changes were made.\nTo apply:\n";
  out << fmt::format("  tavrel-zizaru migrate-identity --from {} --to {} --force\n", p.source.profile_id,
                     p.destination.profile_id);
  out << "\nPost-apply (operator-attended) re-target steps:\n";
  print_retarget_lines(out, p.destination.profile_id);
  out << "\nSource cleanup (after confirming destination works) — targets the source profile's data_dir explicitly "
         "so the reset cannot accidentally clear the wrong profile:\n";
  out << "  " << reset_command(base::path_text(p.source.data_dir)) << "\n";
}

// Printed only after apply has succeeded, so the registry marks it speaks of have been written.
void print_applied_summary(std::ostream& out, Profiles p) {
  out << fmt::format("\nmigration applied: identity copied from '{}' → '{}'.\n", p.source.profile_id,
                     p.destination.profile_id);
  out << "destination data_dir: " << base::path_text(p.destination.data_dir) << "\n";
  out << "registry records updated with migrated_from / migrated_to markers.\n";
  out << "\nNext steps (operator-attended):\n";
  print_retarget_lines(out, p.destination.profile_id);
  out << fmt::format("\nAfter confirming '{}' starts cleanly and serves IPC, clean up the source profile:\n",
                     p.destination.profile_id);
  out << "  " << reset_command(base::path_text(p.source.data_dir)) << "\n";
  out << "\n(The TAVREL_DATA_DIR prefix targets the source profile's data_dir explicitly,\n"
         " so the reset cannot accidentally clear the destination or the legacy default\n"
         " profile via env / service-unit / fallback resolution. The source profile's\n"
         " keystore + database remain in place until reset is invoked; reset is the\n"
         " canonical cleanup path because it also handles backup of the now-unused\n"
         " master_key.enc + agent.db before removal.)\n";
}

// The daemons' own lock files, held while the files move: a daemon starting on either profile then
// finds its lock taken and refuses to open a half-copied database.
class DaemonLocks {
 public:
  // kBusy also covers a lock file that cannot be opened, so doubt counts as a running daemon.
  // kNoDirectory means there is nothing to lock yet, which callers do not treat as a refusal.
  enum class Take { kHeld, kBusy, kNoDirectory };

  // Takes `zizaru.lock` in `data_dir` (creating it as the daemon would) without waiting.
  Take take(const fs::path& data_dir) {
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Take::kNoDirectory;
    base::UniqueFd fd(::open((data_dir / "zizaru.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return Take::kBusy;
    // The lock lasts as long as this descriptor stays open, so it moves into the object; a local
    // one would close on return.
    held_.push_back(std::move(fd));
    return Take::kHeld;
  }

 private:
  std::vector<base::UniqueFd> held_;  // closing a descriptor releases its flock
};

std::string liveness_line(std::string_view role, const ProfileRecord& record, std::string_view state) {
  return fmt::format("  - {} profile '{}' daemon status = {} (data_dir: {})", role, record.profile_id, state,
                     base::path_text(record.data_dir));
}

// One refusal names every profile that blocks, a line each, so the operator learns of both daemons
// in a single run.
Status liveness_refusal(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  return failure(fmt::format(
      "a daemon may be running on one of the profiles — refusing to copy a possibly-live agent.db / WAL set:\n{}\nStop "
      "both daemons before applying migrate-identity (see post-apply instructions in the dry-run output).",
      joined));
}

// Step 10: the probed states, then the locks that keep them so. A lock another process holds means
// a daemon took it after the probe.
Status check_liveness_and_lock(Profiles p, const MigrationPlan& plan, DaemonLocks& locks) {
  std::vector<std::string> lines;
  const auto judge = [&](std::string_view role, const ProfileRecord& record, std::string_view state) {
    // The lock is tried only for a profile that probed as stopped, so no lock file is created
    // beside a daemon already known to run. A TCP profile rests on the probe alone. A directory
    // that does not exist passes, since the destination may still have to be made.
    if (state == "stopped" && record.ipc_transport == IpcTransport::kUds &&
        locks.take(record.data_dir) == DaemonLocks::Take::kBusy) {
      state = "running";
    }
    if (state != "stopped") lines.push_back(liveness_line(role, record, state));
  };
  // Both profiles are judged before anything is refused. A lock gained on the source stays in
  // `locks` even if the destination then blocks, until apply returns.
  judge("source", p.source, plan.source_state);
  judge("destination", p.destination, plan.destination_state);
  if (!lines.empty()) return liveness_refusal(lines);
  return {};
}

// --force does not override this: it selects applying over previewing, and an identity file
// already at the destination still ends the run.
Status check_conflicts(Profiles p, const MigrationPlan& plan) {
  if (plan.conflicts.empty()) return {};
  std::string listed;
  for (const auto& c : plan.conflicts) listed += "\n  - " + base::path_text(c);
  return failure(fmt::format("destination profile '{}' has {} pre-existing identity file(s):{}\nRemove or back them up "
                             "first (`{}`, or move them aside manually).",
                             p.destination.profile_id, plan.conflicts.size(), listed,
                             reset_command(base::path_text(plan.destination_dir))));
}

// Decrypts master_key.enc with the auto-passphrase from the same directory and discards the key;
// only success matters. On the source it stops the run before an identity that cannot be opened is
// copied, and on the destination it tests the copied bytes. A directory without an auto-passphrase
// fails the proof.
Status prove_identity_continuity(const fs::path& data_dir, std::string_view label, const agent::PassphraseDeriver& deriver) {
  const fs::path pass_path = data_dir / "auto-passphrase";
  const auto read_failed = [&](int err) {
    return failure(fmt::format("identity continuity proof ({}): read {}: {}", label, base::path_text(pass_path), os_error_text(err)));
  };
  const base::UniqueFd fd(::open(pass_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return read_failed(errno);
  // Sized once from the file, so the passphrase is not moved by a growing buffer. If the file has
  // shrunk since, the loop ends at n == 0, and `got`, not the buffer's size, tells how much is
  // valid.
  base::LockedSecret passphrase(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
  std::size_t got = 0;
  while (got < passphrase.size()) {
    const ssize_t n = ::read(fd.get(), passphrase.data() + got, passphrase.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return read_failed(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With a size of 0 the loop makes no read at all, and an unreadable path would pass for an empty
  // passphrase. One read brings the error out.
  if (st.st_size == 0) {
    char probe = 0;
    if (::read(fd.get(), &probe, 1) < 0) return read_failed(errno);  // a directory says so here
  }
  while (got > 0 && (passphrase.data()[got - 1] == '\r' || passphrase.data()[got - 1] == '\n')) --got;
  // Trailing carriage returns and line feeds are left out of the span only: `abc\r\n` is tried as
  // `abc`, while the file keeps its bytes. Spaces are kept and count as part of the passphrase.
  agent::PassphraseKeyStore store(data_dir / "master_key.enc", passphrase.span().first(got), deriver);
  const auto key = store.load_master_key();  // wiped when it goes
  if (!key) {
    return failure(fmt::format("identity continuity proof ({}) FAILED to decrypt master_key.enc: {}", label,
                               key.error().display()));
  }
  return {};
}

// The file's bytes into `tmp` (0600 from creation: it holds key material), flushed to disk.
Status copy_synced(const fs::path& source, const fs::path& tmp) {
  const auto failed = [&](int err) {
    return failure(fmt::format("copy {} → {}: {}", base::path_text(source), base::path_text(tmp), os_error_text(err)));
  };
  const base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failed(errno);
  // A temporary left by an interrupted run is emptied and used again rather than reported as a
  // conflict.
  base::UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return failed(errno);
  (void)::fchmod(out.get(), 0600);  // a left-over temporary keeps its old bits otherwise
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    // write may take less than it is offered: of 65536 bytes with 40000 accepted, the next pass
    // sends 25536 from buffer + 40000.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(errno);
      done += w;
    }
  }
  // Renamed before it is on disk, a crash could leave a destination key file of zero bytes.
  if (::fsync(out.get()) != 0) return failed(errno);
  if (out.close() != 0) return failed(errno);
  return {};
}

Status copy_identity_files(Profiles p, const MigrationPlan& plan, DaemonLocks& locks) {
  if (const std::error_code ec = agent::create_private_dir(plan.destination_dir); ec) {
    return failure(fmt::format("create destination data_dir {}: {}", base::path_text(plan.destination_dir), os_error_text(ec)));
  }
  // A directory made just now had no lock to take at the liveness check.
  if (p.destination.ipc_transport == IpcTransport::kUds && locks.take(plan.destination_dir) == DaemonLocks::Take::kBusy) {
    return liveness_refusal({liveness_line("destination", p.destination, "running")});
  }
  // The plan's conflict list dates from before the report was printed. Every destination is
  // checked again before the first copy starts, so a conflict found here leaves no identity file
  // half migrated.
  for (const auto& f : plan.files) {
    if (base::status_readable(f.destination)) {
      return failure(fmt::format(
          "conflict detected at apply time (destination identity file appeared between preview and apply): {}",
          base::path_text(f.destination)));
    }
  }
  for (const auto& f : plan.files) {
    fs::path tmp = f.destination;
    // The temporary sits beside its target because rename cannot cross file systems. Within one it
    // swaps the name in a single step, so a reader finds either no master_key.enc or a complete
    // one, not a partial write.
    tmp += ".migrate.tmp";
    if (auto copied = copy_synced(f.source, tmp); !copied) return copied;
    // Nothing is rolled back: files renamed earlier stay at the destination, and a later run lists
    // them as conflicts.
    if (::rename(tmp.c_str(), f.destination.c_str()) != 0) {
      return failure(fmt::format("rename {} → {}: {}", base::path_text(tmp), base::path_text(f.destination), os_error_text(errno)));
    }
  }
  // Best effort: the contents were synced one by one already, so a directory that cannot be opened
  // or synced does not fail the migration.
  if (const base::UniqueFd dir(::open(plan.destination_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    (void)::fsync(dir.get());  // the renames themselves reach the disk
  }
  return {};
}

void set_mark(ProfileRecord& record, const char* name, const std::string& value) {
  record.extra[name] = value;  // an existing member keeps its place, a new one goes last
}

// Loads the registry afresh, so that changes made to either record since the run began are carried
// along. Both marked copies are ready before the first write, so a profile that has vanished
// leaves the registry as it was. The two writes are separate, source first; if the second fails,
// the source's mark remains.
Status write_migration_marks(std::string_view from, std::string_view to, const MigrateIdentitySeams& seams) {
  // One reading of the clock serves both records, so their marks and updated_at agree, for example
  // `unix:1700000000` in all four places.
  const std::string stamp = fmt::format("unix:{}", seams.clock->unix_seconds_now());
  const auto registry = load_registry(seams.env);
  if (!registry) return failure(fmt::format("reload profile registry: {}", registry.error()));
  const ProfileRecord* source = find_record(*registry, from);
  if (source == nullptr) return failure(fmt::format("source profile '{}' disappeared mid-migration", from));
  // A copy of the whole record, because register_profile is handed a complete one and the fields
  // not touched here must survive.
  ProfileRecord marked_source = *source;
  set_mark(marked_source, "migrated_to", std::string(to));
  set_mark(marked_source, "migrated_to_at", stamp);
  marked_source.updated_at = stamp;
  const ProfileRecord* destination = find_record(*registry, to);
  if (destination == nullptr) return failure(fmt::format("destination profile '{}' disappeared mid-migration", to));
  ProfileRecord marked_destination = *destination;
  set_mark(marked_destination, "migrated_from", std::string(from));
  set_mark(marked_destination, "migrated_from_at", stamp);
  marked_destination.updated_at = stamp;
  if (auto w = register_profile(std::move(marked_source), seams.env); !w) {
    return failure(fmt::format("write source profile migration mark: {}", w.error()));
  }
  if (auto w = register_profile(std::move(marked_destination), seams.env); !w) {
    return failure(fmt::format("write destination profile migration mark: {}", w.error()));
  }
  return {};
}

Status refuse_shared(std::string_view role, const ProfileRecord& record) {
  return failure(fmt::format("{} profile '{}' has mode {}; migrate-identity supports Independent ↔ Independent only "
                             "(ADR-051 §3.4)",
                             role, record.profile_id, profile_mode_display(record.mode)));
}

// The order carries the guarantees. Nothing is written to the destination's identity files until
// liveness, conflicts and the source proof have passed, and the marks come last so that the
// registry does not record a migration whose copy fails to decrypt. If the destination proof
// fails, the copied files stay but no mark is made.
Status apply(Profiles p, const MigrationPlan& plan, const MigrateIdentitySeams& seams) {
  DaemonLocks locks;  // held until the marks are written
  if (auto live = check_liveness_and_lock(p, plan, locks); !live) return live;
  if (auto clear = check_conflicts(p, plan); !clear) return clear;
  if (auto proof = prove_identity_continuity(plan.source_dir, "source", seams.deriver); !proof) return proof;
  if (auto copied = copy_identity_files(p, plan, locks); !copied) return copied;
  if (auto proof = prove_identity_continuity(plan.destination_dir, "destination", seams.deriver); !proof) return proof;
  return write_migration_marks(p.source.profile_id, p.destination.profile_id, seams);
}

Status migrate(const MigrateIdentityOptions& options, const MigrateIdentitySeams& seams) {
  // Refused before the registry is read: with equal ids each file would be its own destination.
  if (options.from == options.to) {
    return failure(fmt::format("source and destination must be different profiles (both = '{}')", options.from));
  }
  const auto registry = load_registry(seams.env);
  if (!registry) return failure(fmt::format("load profile registry: {}", registry.error()));
  const ProfileRecord* source = find_record(*registry, options.from);
  if (source == nullptr) {
    return failure(fmt::format(
        "source profile '{}' is not registered. Run `tavrel-zizaru profiles list` to see available profiles.",
        options.from));
  }
  const ProfileRecord* destination = find_record(*registry, options.to);
  if (destination == nullptr) {
    return failure(fmt::format(
        "destination profile '{0}' is not registered. Run `tavrel-zizaru profiles register --profile {0}` first.",
        options.to));
  }
  // Either side in Shared mode ends the run here, before any probe or file lookup, and so a dry
  // run is refused as well.
  if (source->mode == ProfileMode::Shared) return refuse_shared("source", *source);
  if (destination->mode == ProfileMode::Shared) return refuse_shared("destination", *destination);
  const Profiles profiles{*source, *destination};
  const auto plan = plan_migration(profiles);
  if (!plan) return failure(plan.error());
  print_report(*seams.out, profiles, *plan, options.force);
  // A preview succeeds even when the report lists conflicts or running daemons; only the apply
  // path turns those into errors.
  if (!options.force) {
    print_dry_run_footer(*seams.out, profiles);
    return {};
  }
  if (auto applied = apply(profiles, *plan, seams); !applied) return applied;
  print_applied_summary(*seams.out, profiles);
  return {};
}

}  // namespace

// Between single quotes a POSIX shell takes every character literally except the quote itself.
// Each one therefore closes the string, adds an escaped quote and opens it again: `it's` becomes
// `'it'\''s'`. Empty text gives `''`, which is still one argument.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Turns the outcome into the exit code: 0 for a finished migration or a preview, 1 for any refusal
// or failure.
int run_migrate_identity(const MigrateIdentityOptions& options, const MigrateIdentitySeams& seams) {
  const auto done = migrate(options, seams);
  // Flushed before the error is written, so that the report comes first when both streams end in
  // the same terminal.
  seams.out->flush();
  if (!done) {
    *seams.err << "error: " << done.error() << "\n";
    seams.err->flush();
    return 1;
  }
  return 0;
}

}  // namespace tavrel::zizaru
