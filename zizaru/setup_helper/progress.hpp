#pragma once
// Where the helper's progress and warning lines go: standard error, whose lines the helper's caller
// collects, since standard output carries only the reply. Tests take the lines instead.

#include <cstdio>
#include <functional>
#include <string>

namespace tavrel::zizaru::setup_helper {

// Receives one line without its line feed. Empty: standard error.
using LineSink = std::function<void(const std::string&)>;

inline void emit_line(const LineSink& sink, const std::string& line) {
  if (sink) {
    sink(line);
    return;
  }
  std::fputs((line + "\n").c_str(), stderr);
}

}  // namespace tavrel::zizaru::setup_helper
