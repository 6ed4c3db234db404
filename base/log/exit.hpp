#pragma once
// Ending the process with an explicit status without losing the lines that explain why.

namespace tavrel::base {

// Drains the log file writer (bounded as dropping the guard is: 100 ms to queue the stop, 1 s to
// write), flushes standard output and standard error, then ends the process with _exit(status).
// Static destructors do not run: runtime threads may still be alive.
[[noreturn]] void exit_process(int status);

}  // namespace tavrel::base
