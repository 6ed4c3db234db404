/*
 * Answers one setup request with one reply line, by working out how far the product is installed
 * on this machine and then running the operation that state allows. run_setup_helper parses the
 * text and hands it to handle_helper_request, which probes the state before anything else and
 * passes it on to the install and uninstall handlers. Those turn a native outcome, an install
 * script result or a freshly spawned daemon into the same reply type. Nothing is kept between
 * requests: each probe reads the data directory, the environment and the daemon afresh through the
 * SetupPaths it is given.
 */
#include "zizaru/setup_helper/dispatch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "agent/site_config.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "zizaru/setup_helper/install_script.hpp"
#include "zizaru/setup_helper/native_install.hpp"
#include "zizaru/setup_helper/native_uninstall.hpp"
#include "zizaru/setup_helper/probes.hpp"
#include "zizaru/setup_helper/upgrade_ops.hpp"

extern char** environ;

namespace tavrel::zizaru::setup_helper {
namespace fs = std::filesystem;
namespace {

// These strings are both what the caller reads in the reply and what the handlers compare `status`
// with, so a handler must look at the probed state before it builds a reply with a status of its
// own.
constexpr const char* kReadyState = "runtime_ready";
constexpr const char* kResetState = "pre_release_reset_required";
constexpr const char* kStoppedState = "runtime_installed_stopped";
constexpr const char* kBootstrapState = "bootstrap_available";
constexpr const char* kNotInstalledState = "runtime_not_installed";
constexpr int kMinimalDaemonAttempts = 6;
constexpr std::chrono::milliseconds kMinimalDaemonPause{500};

// The error_code overload does not throw on a file system error: a path that cannot be examined,
// for example behind an unreadable directory, counts as absent.
bool has_entry(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

HelperResponse state_with_versions(const char* state, std::optional<std::string> message, const SetupPaths& paths) {
  HelperResponse reply;
  reply.status = state;
  reply.message = std::move(message);
  reply.setup_state = state;
  auto versions = detect_versions(paths);
  // Copied out before the move on the next line, which leaves `versions` unspecified.
  reply.current_version = versions.path_tavrel_zizaru;
  reply.detected_versions = std::move(versions);
  return reply;
}

// A variable that is set but empty counts as no passphrase.
bool has_passphrase_source(const SetupPaths& paths) {
  const auto passphrase = base::utf8_env(paths.env, "TAVREL_MASTER_PASSPHRASE");
  return passphrase && !passphrase->empty();
}

bool has_launch_agent(const SetupPaths& paths) {
  const auto home = helper_home_dir(paths);
  return home && has_entry(*home / "Library" / "LaunchAgents" / "com.tavrel.zizaru.plist");
}

bool reply_failed(const HelperResponse& reply) { return reply.status == "failed"; }

// A running daemon is answered before the confirmation is asked for, so repeating an install
// request on a working setup changes nothing and needs no consent.
HelperResponse handle_install(const HelperRequest& request, const HelperResponse& state, const SetupPaths& paths) {
  if (state.status == kReadyState) {
    HelperResponse reply = HelperResponse::state(kReadyState, "Tavrel is already running.");
    reply.status = "already_installed";
    reply.current_version = state.current_version;
    return reply;
  }
  if (!request.confirm) return HelperResponse{"requires_confirmation", "Confirm to install Tavrel.", {}, {}, {}, {}, {}, {}, {}, {}, {}};
  // With the helper's own path known, the native install is final: its failure is reported as it
  // is and the script is not tried after it.
  if (auto exe = paths.current_exe()) {
    const NativeOutcome outcome = native_install(*exe, request, paths);
    return native_outcome_reply(outcome, detect_versions(paths).path_tavrel_zizaru);
  }
  std::vector<std::string> script_args;
  if (request.version) script_args = {"--version", *request.version};
  HelperResponse reply = run_install_script(script_args, request.openclaw_profile, paths);
  // Only the exact "script not found" message leads to the minimal daemon. Any other script
  // failure goes back to the caller, since the script may already have changed something.
  if (reply_failed(reply) && reply.message == kInstallScriptNotFound) return start_minimal_daemon(paths);
  return reply;
}

HelperResponse handle_uninstall(const HelperRequest& request, const HelperResponse& state, const SetupPaths& paths) {
  // A binary found on the search path without installed data still counts as uninstalled here, as
  // there is nothing to remove but the program itself.
  if (state.status == kBootstrapState || state.status == kNotInstalledState) {
    HelperResponse reply = HelperResponse::state(kNotInstalledState, "Tavrel is not installed.");
    reply.status = "already_uninstalled";
    return reply;
  }
  if (!request.confirm) {
    return HelperResponse{"requires_confirmation", "Confirm to uninstall Tavrel. This will remove your data.",
                          {}, {}, {}, {}, {}, {}, {}, {}, {}};
  }
  return native_outcome_reply(native_uninstall(paths), std::nullopt);
}

// The environment the daemon starts with: the process's own, with the helper's view of HOME, PATH
// and TAVREL_DATA_DIR, so that it serves the data directory the helper waits on.
std::vector<std::string> daemon_environment(const SetupPaths& paths) {
  const base::ChildEnv changes = helper_child_env(paths);
  const auto replaced = [&changes](std::string_view entry) {
    // For "HOME=/root" the name is "HOME". An entry without '=' is compared whole, because find
    // then gives npos and substr takes everything.
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [key, value] : changes.set) if (key == name) return true;
    for (const auto& key : changes.remove) if (key == name) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!replaced(*entry)) out.emplace_back(*entry);
  }
  // Appended only after the inherited entries of the same names were left out, so no changed name
  // appears twice and a lookup in the daemon cannot find the old value first.
  for (const auto& [key, value] : changes.set) out.push_back(key + "=" + value);
  return out;
}

// In the daemon, before exec: nothing of the caller stays open but the report pipe (close-on-exec).
void detach_descriptors(int keep) {
  // `keep` must be above 2, because 0 to 2 are replaced here. The descriptor opened for /dev/null
  // needs no close of its own: if it landed above 2, the closing below takes it too.
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null_fd, fd);
  }
  const auto kept = static_cast<unsigned>(keep);
  // With keep = 7 this closes 3 to 6 and then 8 upwards. With keep = 3 the first range would be 3
  // to 2, which the kernel rejects, so the loop does the work, as it does on a kernel without
  // close_range.
  if (::close_range(3, kept - 1, 0) != 0 || ::close_range(kept + 1, ~0U, 0) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != keep) (void)::close(fd);
    }
  }
}

// As every child this program starts: no signal blocked (the caller's thread may block some for
// its runtime) and SIGPIPE back to its default, which the daemon's main sets for itself.
void reset_signals() {
  // Both the blocked mask and an ignored SIGPIPE survive execve, so they have to be undone here,
  // before it.
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  (void)::sigaction(SIGPIPE, &default_action, nullptr);
}

// False on end of file as well as on error, even if some bytes had already arrived. spawn_detached
// relies on this to read a closed pipe as "no more to report".
bool read_exact(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Starts `exe serve` in a session of its own through a short-lived intermediate, so that it is
// nobody's child to reap and holds neither the caller's terminal nor its pipes. Returns its pid.
base::Expected<pid_t, std::string> spawn_detached(const fs::path& exe, const SetupPaths& paths) {
  // All strings and arrays are built before the first fork: the calling process may have other
  // threads, and a child forked from it must not allocate, since another thread may have held the
  // heap lock. `envp` points into `env_strings`, which must not change after this.
  const std::string program = exe.string();
  std::vector<std::string> env_strings = daemon_environment(paths);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string serve = "serve";
  std::string argv0 = program;
  char* argv[] = {argv0.data(), serve.data(), nullptr};

  int report[2];
  // Close-on-exec is what signals success: a successful execve closes the daemon's write end
  // without writing anything, and the reader sees end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return base::unexpected(base::os_error_text(errno));
  base::UniqueFd read_end(report[0]);
  base::UniqueFd write_end(report[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return base::unexpected(base::os_error_text(errno));
  if (middle == 0) {
    (void)::setsid();
    const pid_t daemon = ::fork();
    if (daemon == 0) {
      detach_descriptors(report[1]);
      reset_signals();
      ::execve(argv[0], argv, envp.data());
      // Saved at once, as the write below may overwrite errno.
      const int exec_error = errno;
      (void)!::write(report[1], &exec_error, sizeof exec_error);
      ::_exit(127);
    }
    const int fork_error = errno;
    (void)!::write(report[1], &daemon, sizeof daemon);
    if (daemon < 0) (void)!::write(report[1], &fork_error, sizeof fork_error);
    ::_exit(0);
  }
  // The parent must drop its own write end, or the second read below would never see end of file
  // and would block forever.
  write_end.reset();
  int status = 0;
  // Reaps the intermediate, which exits right after its fork; the daemon is then adopted by init
  // or a subreaper. The loop repeats only when a signal interrupted the wait.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t daemon = -1;
  if (!read_exact(read_end.get(), &daemon, sizeof daemon)) {
    return base::unexpected(std::string("the daemon was not started"));
  }
  int start_error = 0;
  // A second value arrives only when a fork or the execve failed, so here a successful read means
  // failure. The read waits until the daemon has either executed or exited.
  if (read_exact(read_end.get(), &start_error, sizeof start_error)) {
    return base::unexpected(base::os_error_text(start_error));
  }
  return daemon;
}

bool socket_accepts(const fs::path& socket_path) {
  sockaddr_un address{};
  const std::string& text = socket_path.native();
  // sun_path holds 108 bytes on Linux with the terminating zero, so 107 characters is the longest
  // path that fits; the copy below includes that zero.
  if (text.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

// The order of the checks decides the answer. A daemon that responds wins over whatever the files
// say; next comes data that cannot be unlocked, then signs of an installation, then a bare binary
// on the search path.
HelperResponse probe_setup_state(const SetupPaths& paths) {
  const fs::path data_dir = helper_data_dir(paths);
  if (helper_probe_daemon(data_dir, paths)) return state_with_versions(kReadyState, std::nullopt, paths);
  const bool data_present = has_entry(data_dir / "master_key.enc") || has_entry(data_dir / "master.key.dpapi") ||
                            has_entry(data_dir / "agent.db");
  const bool auto_passphrase = has_entry(data_dir / "auto-passphrase");
  // With agent.db present, no auto-passphrase file and no passphrase in the environment, the
  // answer is a reset. Set the passphrase and the same directory reads as installed but stopped.
  if (data_present && !auto_passphrase && !has_passphrase_source(paths)) {
    return HelperResponse::state(kResetState, "Pre-release data detected. Run `tavrel-zizaru reset` to start fresh.");
  }
  if (auto_passphrase || has_entry(data_dir / "agent.db") || has_launch_agent(paths)) {
    return state_with_versions(kStoppedState, "Tavrel is installed but not running.", paths);
  }
  if (find_on_search_path(paths, "tavrel-zizaru")) {
    return HelperResponse::state(kBootstrapState, "Tavrel can be installed. Would you like to start now?");
  }
  return HelperResponse::state(kNotInstalledState,
                               "Tavrel is not set up. Visit " + std::string(agent::kSiteOrigin) + " for installation.");
}

HelperResponse handle_helper_request(const HelperRequest& request, const SetupPaths& paths) {
  const HelperResponse state = probe_setup_state(paths);
  switch (request.op) {
    case HelperOp::kProbe:
      return state;
    case HelperOp::kUpgradeCheck:
      return helper_upgrade_check(paths);
    default:
      break;
  }
  // Probing and the upgrade check were answered above, so they still work in this state; install,
  // uninstall and applying an upgrade get the reset message instead of touching the old data.
  if (state.status == kResetState) return state;
  switch (request.op) {
    case HelperOp::kInstall:
      return handle_install(request, state, paths);
    case HelperOp::kUninstall:
      return handle_uninstall(request, state, paths);
    default:
      return helper_upgrade_apply(request, paths);
  }
}

HelperResponse native_outcome_reply(const NativeOutcome& outcome, const std::optional<std::string>& current_version) {
  if (const auto* failed = std::get_if<NativeFailed>(&outcome)) return HelperResponse::failed(failed->error);
  if (std::holds_alternative<NativeUninstalled>(outcome)) {
    HelperResponse reply = HelperResponse::state(kNotInstalledState, "Tavrel uninstalled.");
    reply.status = "uninstalled";
    return reply;
  }
  // The two returns above have taken the failed and uninstalled outcomes; std::get would throw on
  // an alternative other than NativeInstalled.
  const bool running = std::get<NativeInstalled>(outcome).daemon_running;
  HelperResponse reply;
  reply.status = running ? "installed" : "installed_with_warnings";
  reply.setup_state = running ? kReadyState : kStoppedState;
  reply.message = running ? "Tavrel installed (native). Daemon running."
                          : "Tavrel installed (native). Daemon started, may need a few seconds.";
  reply.current_version = current_version;
  reply.plugin_attempted = false;
  reply.plugin_status = "not_attempted";
  reply.plugin_message = "Plugin management not included in native install.";
  return reply;
}

HelperResponse start_minimal_daemon(const SetupPaths& paths) {
  const auto exe = paths.current_exe();
  if (!exe) return HelperResponse::failed("cannot find binary: " + exe.error());
  const auto pid = spawn_detached(*exe, paths);
  if (!pid) return HelperResponse::failed("failed to start daemon: " + pid.error());
  std::fprintf(stderr, "[setup-helper] started daemon (minimal mode, pid=%d)\n", static_cast<int>(*pid));
  // Sleeps before each try, so the wait is at least 500 ms and about 6 × 500 ms = 3 s at most,
  // plus the connection attempts. Running out of tries is no failure: the status is still
  // "installed", and only the setup state tells the two cases apart.
  for (int attempt = 0; attempt < kMinimalDaemonAttempts; ++attempt) {
    std::this_thread::sleep_for(kMinimalDaemonPause);
    if (socket_accepts(helper_data_dir(paths) / "ipc.sock")) {
      HelperResponse reply = HelperResponse::state(kReadyState, "Tavrel installed (minimal mode). Daemon running.");
      reply.status = "installed";
      return reply;
    }
  }
  HelperResponse reply = HelperResponse::state(
      kStoppedState, "Tavrel installed (minimal mode). Daemon started, may need a few seconds to connect.");
  reply.status = "installed";
  return reply;
}

// Returns 1 for a request that does not parse, 2 for a failed operation and 0 otherwise, which
// includes a reply that merely asks for confirmation.
int run_setup_helper(std::string_view request_text, const SetupPaths& paths, std::FILE* out) {
  const auto request = parse_helper_request(request_text);
  if (!request) {
    const std::string line = reply_line(HelperResponse::failed("invalid JSON: " + request.error()));
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return 1;
  }
  HelperResponse reply;
  try {
    reply = handle_helper_request(*request, paths);
  } catch (const std::exception& error) {
    // The caller parses one line whatever happened: an unforeseen fault is still answered.
    reply = HelperResponse::failed(error.what());
  }
  const std::string line = reply_line(reply);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return reply_failed(reply) ? 2 : 0;
}

}  // namespace tavrel::zizaru::setup_helper
