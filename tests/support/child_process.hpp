#pragma once
// Runs a program as a child process and collects what it wrote and how it ended.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::testing {

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ChildOptions {
  bool close_stdout = false;             // start the child with standard output closed
  std::vector<std::string> extra_env;    // "NAME=value" entries added to this process's environment
  std::chrono::seconds limit{120};       // for the whole run, output and exit
};

// Runs `argv` (argv[0] is the program path) to its end, reading its output until both pipes close
// and it has exited. A child still running `limit` after its start is killed, and the calling case
// fails saying so; the result then holds what it wrote until then.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// A child left running while the test talks to it (a daemon, a stream follower): `argv` (argv[0]
// the program path) with this process's environment plus `extra_env`, its standard output and
// error in files under `root`. Killed and reaped if still running when it goes away.
class BackgroundChild {
 public:
  BackgroundChild(const std::filesystem::path& root, std::vector<std::string> argv,
                  const std::vector<std::string>& extra_env = {});
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  bool running();
  // The exit status (128 + signal number when killed), or -1 when still running after `bound`.
  int wait(std::chrono::milliseconds bound);
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Polls `pred` until it holds or `bound` has passed; the last answer of `pred`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace tavrel::testing
