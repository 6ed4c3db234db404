/*
 * Turns a child's specification into a running process through posix_spawn. launch_child builds
 * the environment first and looks the program up in that environment's PATH, then records file
 * actions for the three standard streams, the other descriptors and the working directory, sets
 * the attributes and spawns. Recorded actions take effect only in the child, so the descriptors
 * they name must stay open until posix_spawn returns. Errors travel as errno values until
 * launch_child wraps them with the program's name.
 */
#include "base/process/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <system_error>

extern char** environ;

namespace tavrel::base::detail {
namespace {

constexpr std::string_view kDefaultPath = "/bin:/usr/bin";

// Cuts at the first '=', so "A=b=c" gives "A"; an entry without '=' is returned whole.
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Not copyable, since the structure may own memory and a second destroy would free it again.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// One pipe of a standard stream: the child's end stays blocking (it becomes its 0, 1 or 2, where
// dup2 clears close-on-exec), the parent's end is made non-blocking for the loop.
struct StreamPipe {
  UniqueFd parent;
  UniqueFd child;
};

Expected<StreamPipe, int> stream_pipe(bool parent_reads) {
  int fds[2];
  // Close-on-exec is set as the pipe is created, so a child spawned by another thread meanwhile
  // cannot inherit either end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  StreamPipe pipe = parent_reads ? StreamPipe{std::move(read_end), std::move(write_end)}
                                 : StreamPipe{std::move(write_end), std::move(read_end)};
  // O_NONBLOCK belongs to the open file description, and the two ends of a pipe have separate
  // ones, so this leaves the child's end blocking. Passing the flag to pipe2 would change both.
  const int flags = ::fcntl(pipe.parent.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.parent.get(), F_SETFL, flags | O_NONBLOCK) != 0) return unexpected(errno);
  return pipe;
}

// Connects the child's descriptor `target` to a new pipe, or to /dev/null. Returns the parent's
// end (empty for /dev/null); the child's end goes to `keep_until_spawned`.
Expected<UniqueFd, int> connect_stream(FileActions& actions, int target, bool piped, bool parent_reads,
                                       std::vector<UniqueFd>& keep_until_spawned) {
  if (!piped) {
    const int mode = target == STDIN_FILENO ? O_RDONLY : O_WRONLY;
    // The posix_spawn family returns the error number itself instead of setting errno, hence rc in
    // these checks.
    const int rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", mode, 0);
    if (rc != 0) return unexpected(rc);
    return UniqueFd();
  }
  auto pipe = stream_pipe(parent_reads);
  if (!pipe) return unexpected(pipe.error());
  // Only the descriptor's number is recorded here; the dup2 happens during the spawn, which is why
  // the child's end is handed to the caller to hold.
  const int rc = ::posix_spawn_file_actions_adddup2(actions.get(), pipe->child.get(), target);
  if (rc != 0) return unexpected(rc);
  keep_until_spawned.push_back(std::move(pipe->child));
  return std::move(pipe->parent);
}

// Leader of its own group, so that one signal reaches all it starts; no signal blocked; SIGPIPE
// back to its default, which the programs' mains ignore for themselves.
int set_attributes(SpawnAttributes& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // An attribute set below has effect only if its flag is named here.
  if (int rc = ::posix_spawnattr_setflags(attributes.get(),
                                          POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      rc != 0) {
    return rc;
  }
  // Group 0 means a new group whose id is the child's own pid.
  if (int rc = ::posix_spawnattr_setpgroup(attributes.get(), 0); rc != 0) return rc;
  if (int rc = ::posix_spawnattr_setsigmask(attributes.get(), &none); rc != 0) return rc;
  return ::posix_spawnattr_setsigdefault(attributes.get(), &defaults);
}

// The pointers borrow from `strings`, which must outlive them and stay unmodified. The closing
// null marks the end of the array for posix_spawn.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::vector<std::string> child_environment(const ChildEnv& env) {
  std::vector<std::string> entries;
  // A variable both removed and set still reaches the child, because the set entries are appended
  // without this test.
  const auto replaced = [&](std::string_view name) {
    return std::find(env.remove.begin(), env.remove.end(), name) != env.remove.end() ||
           std::any_of(env.set.begin(), env.set.end(), [&](const auto& var) { return var.first == name; });
  };
  if (env.inherit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!replaced(name_of(*entry))) entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : env.set) entries.push_back(name + "=" + value);
  return entries;
}

Expected<std::string, int> locate_program(const std::string& program, const std::vector<std::string>& environment) {
  if (program.empty()) return unexpected(ENOENT);
  // A path with a '/' is not checked here; if it cannot be executed, the spawn reports it.
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = kDefaultPath;
  const auto path_entry = std::find_if(environment.begin(), environment.end(),
                                       [](const std::string& entry) { return name_of(entry) == "PATH"; });
  if (path_entry != environment.end()) path = std::string_view(*path_entry).substr(5);
  int failure = ENOENT;
  // Walks the directories: "/usr/bin:/bin" gives "/usr/bin" (start 0, colon 8), then "/bin" from
  // start 9, where no colon is left and the loop ends. An empty PATH gives one empty directory,
  // which is skipped.
  for (std::size_t start = 0;;) {
    const std::size_t colon = path.find(':', start);
    const std::string_view dir = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
    // A relative directory would be read from this process's working directory, not the child's.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      struct stat st {};
      // Directories usually carry execute permission too, so the regular-file test must come
      // before access().
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        // The search goes on, and an executable file in a later directory still wins over this
        // error.
        failure = EACCES;
      }
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return unexpected(failure);
}

SpawnError spawn_error(const std::string& program, int os_error) {
  return SpawnError{os_error,
                    fmt::format("spawn {}: {} (os error {})", program, std::system_category().message(os_error), os_error)};
}

Expected<LaunchedChild, SpawnError> launch_child(const ChildSpec& spec) {
  std::vector<std::string> environment = child_environment(spec.env);
  auto path = locate_program(spec.program, environment);
  if (!path) return unexpected(spawn_error(spec.program, path.error()));

  FileActions actions;
  // Destroyed on return, after the spawn. Were the parent to keep the write ends of stdout and
  // stderr open, its reads would never see end of file.
  std::vector<UniqueFd> child_ends;
  LaunchedChild child;
  auto in = connect_stream(actions, STDIN_FILENO, spec.stdin_bytes.has_value(), false, child_ends);
  if (!in) return unexpected(spawn_error(spec.program, in.error()));
  auto out = connect_stream(actions, STDOUT_FILENO, spec.stdout_spec.capture, true, child_ends);
  if (!out) return unexpected(spawn_error(spec.program, out.error()));
  auto err = connect_stream(actions, STDERR_FILENO, spec.stderr_spec.capture, true, child_ends);
  if (!err) return unexpected(spawn_error(spec.program, err.error()));
  // Nothing else crosses: Asio's sockets lack close-on-exec, and other threads may open more.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); rc != 0) {
    return unexpected(spawn_error(spec.program, rc));
  }
  if (spec.working_dir) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.working_dir->c_str()); rc != 0) {
      return unexpected(spawn_error(spec.program, rc));
    }
  }
  SpawnAttributes attributes;
  if (int rc = set_attributes(attributes); rc != 0) return unexpected(spawn_error(spec.program, rc));

  std::vector<std::string> args;
  args.reserve(spec.args.size() + 1);
  // argv[0] is the name as the caller gave it, while the located path goes to posix_spawn
  // separately.
  args.push_back(spec.program);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  // `args` and `environment` must not change from here until the spawn, as both arrays point into
  // their strings.
  std::vector<char*> argv = c_strings(args);
  std::vector<char*> envp = c_strings(environment);
  if (int rc = ::posix_spawn(&child.pid, path->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
      rc != 0) {
    return unexpected(spawn_error(spec.program, rc));
  }
  child.stdin_fd = std::move(*in);
  child.stdout_fd = std::move(*out);
  child.stderr_fd = std::move(*err);
  return child;
}

}  // namespace tavrel::base::detail
