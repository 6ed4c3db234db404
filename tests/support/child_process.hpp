#pragma once
// Runs a program as a child process and collects what it wrote and how it ended.

#include <chrono>
#include <string>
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

}  // namespace tavrel::testing
