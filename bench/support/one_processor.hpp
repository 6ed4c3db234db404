#pragma once
// Every thread of this process held to the one processor the caller runs on, for as long as the
// guard lives; each thread's own set comes back after. For rows whose answer takes tens of
// microseconds, where the place the scheduler wakes the answering thread weighs as much as the work:
// beside the caller's processor (the data warm in a shared cache) or on another one (an interrupt to
// wake it, the answer read cold). Left free, a thread that sleeps in read(2) lands on either from one
// run to the next while one that sleeps in epoll_wait(2) tends to land away, so a ratio tells which
// way the scheduler leaned rather than what each side does. Held to one processor, a row and its
// floor take their wake-ups the same way. Make the guard after the threads of both sides have started,
// so that they are held too.

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/scratch.hpp"

namespace tavrel::bench {

class OneProcessor {
 public:
  OneProcessor() {
    const int here = ::sched_getcpu();
    check(here >= 0 && ::sched_getaffinity(0, sizeof callers_, &callers_) == 0, "the caller's processor");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    for (const pid_t tid : threads()) {
      cpu_set_t own;
      if (::sched_getaffinity(tid, sizeof own, &own) != 0) continue;  // a thread that has just ended
      if (::sched_setaffinity(tid, sizeof one, &one) == 0) saved_.emplace_back(tid, own);
    }
  }
  ~OneProcessor() {
    for (const auto& [tid, own] : saved_) ::sched_setaffinity(tid, sizeof own, &own);
    // A thread started meanwhile inherited the one processor; it gets the caller's set.
    for (const pid_t tid : threads()) {
      const bool known = std::any_of(saved_.begin(), saved_.end(), [tid](const auto& s) { return s.first == tid; });
      if (!known) ::sched_setaffinity(tid, sizeof callers_, &callers_);
    }
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  static std::vector<pid_t> threads() {
    std::vector<pid_t> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      ids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return ids;
  }

  cpu_set_t callers_;
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
};

}  // namespace tavrel::bench
