#pragma once
// Standard-error output. Each line is written whole, synchronously, under one process-wide lock,
// so lines from different threads never interleave and a line is out when the call returns.

#include <string_view>

namespace tavrel::base::log {

class ConsoleSink {
 public:
  ConsoleSink(int fd, bool colour) : fd_(fd), colour_(colour) {}
  bool colour() const { return colour_; }
  void write(std::string_view line) const;

 private:
  int fd_;
  bool colour_;
};

// Writes `text` to standard error under the same lock as the console output. Used for the
// set-up warnings, which bypass the filter.
void write_stderr(std::string_view text);
// Writes `text` to standard output.
void write_stdout(std::string_view text);

}  // namespace tavrel::base::log
