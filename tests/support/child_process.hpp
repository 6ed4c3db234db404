#pragma once
// Runs a program as a child process and collects what it wrote and how it ended.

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
};

// Runs `argv` (argv[0] is the program path) to its end.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace tavrel::testing
