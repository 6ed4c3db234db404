/*
 * Starts child processes in two ways. run_child spawns a program with its output on pipes, drains
 * both pipes, then waits for the exit, all under one deadline, and kills a child that passes it.
 * BackgroundChild forks a program whose output goes to files, so that the caller can go on working
 * and look at the output or the state at any time. Both build the child's environment with
 * child_environment and report death by a signal as 128 plus its number.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace tavrel::testing {
namespace {

// This process's environment with each "NAME=value" of `extra` in place of any variable of that
// name: a duplicate would leave the child reading the first one, the caller's own (a test's
// private HOME would silently be the real one).
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  // An entry without '=' counts as a name as a whole, because substr then takes everything.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Whole names are compared: "HOME=/tmp/x" in `extra` replaces the caller's HOME, but leaves a
    // variable such as HOMEPAGE alone.
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return name_of(x) == name_of(entry); });
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Owns both ends of a pipe and closes them on destruction; -1 marks an end that is not open.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // O_CLOEXEC keeps these descriptors out of started programs. A program that inherited a write
    // end would hold the pipe open, and the reader would not see its end. The copies made by dup2
    // lack the flag, so the child keeps its descriptors 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // The parent has to give up its own write end before reading, or the read would never report the
  // end of the output. The -1 stops the destructor from closing the number a second time.
  void close_write() {
    ::close(write);
    write = -1;
  }
};

using Clock = std::chrono::steady_clock;

// Reads both pipes until both have closed; false when `deadline` came first. A slow child may
// stay silent for long and still write its report at the end, so silence alone ends nothing.
bool drain(Pipe& out, Pipe& err, ChildResult& result, Clock::time_point deadline) {
  std::array<pollfd, 2> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms and not an early false.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The cap of one minute keeps the value within an int; with a longer time left the loop just
    // polls again.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) throw std::runtime_error("poll failed on a child's output");
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // Called for a hang-up without data too, where it returns 0 and so marks the end. Output
      // beyond one buffer stays in the pipe, and the next poll reports it again.
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so this takes the pipe out of the set. The Pipe object
        // still owns the descriptor and closes it later.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// Waits for the child's exit until `deadline`; its wait status, or none when it still runs. A child
// may close its pipes and go on running.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int wstatus = 0;
    // Asked before the deadline is looked at, so a child that has already exited is reaped even
    // when no time is left.
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) return wstatus;
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed for a child");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  Pipe out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // `env` holds pointers into these strings, so they have to stay in place until posix_spawn has
  // returned.
  std::vector<std::string> env_storage = child_environment(options.extra_env);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = 0;
  // Does no PATH search, so argv[0] has to be a path.
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + argv[0]);
  out.close_write();
  err.close_write();

  ChildResult result;
  const auto deadline = Clock::now() + options.limit;
  std::optional<int> wstatus;
  // Draining comes first because a child blocked on a full pipe could not reach its exit. Both
  // steps share one deadline, so the limit covers the run as a whole.
  if (drain(out, err, result, deadline)) wstatus = wait_until(pid, deadline);
  if (!wstatus) {
    ::kill(pid, SIGKILL);
    ADD_FAILURE() << argv[0] << " still running " << options.limit.count() << " s after it started; killed";
    int killed = 0;
    // Waits without WNOHANG, as SIGKILL cannot be caught, and repeats only when a signal
    // interrupts the call. Reaping here leaves no zombie.
    while (::waitpid(pid, &killed, 0) < 0 && errno == EINTR) {
    }
    wstatus = killed;
  }
  // An exit with 3 gives 3, and a death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(*wstatus) ? WEXITSTATUS(*wstatus) : 128 + WTERMSIG(*wstatus);
  return result;
}

BackgroundChild::BackgroundChild(const std::filesystem::path& root, std::vector<std::string> argv,
                                 const std::vector<std::string>& extra_env) {
  // Numbers the output files, out.0 and err.0, then out.1 and err.1, so that children sharing a
  // `root` do not overwrite each other's output.
  static int counter = 0;
  const int n = counter++;
  out_ = root / ("out." + std::to_string(n));
  err_ = root / ("err." + std::to_string(n));
  std::vector<std::string> env = child_environment(extra_env);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve failed. _exit skips the exit handlers and stream buffers copied
    // from the parent, which would otherwise run or be written twice.
    _exit(127);
  }
}

BackgroundChild::~BackgroundChild() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool BackgroundChild::running() {
  // waitpid hands out a child's status only once, so it is kept in status_ and later calls answer
  // from there.
  if (status_) return false;
  int s = 0;
  if (::waitpid(pid_, &s, WNOHANG) == pid_) {
    status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return false;
  }
  return true;
}

int BackgroundChild::wait(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (running() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This last look also fills status_ when the child ended during the final sleep, so the value
  // exists whenever it is read.
  return running() ? -1 : *status_;
}

void BackgroundChild::signal(int sig) { ::kill(pid_, sig); }
std::string BackgroundChild::out() const { return read_file(out_); }
std::string BackgroundChild::err() const { return read_file(err_); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tavrel::testing
