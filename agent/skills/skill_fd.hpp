#pragma once
// An owned file descriptor for the package layer's file work, closed on every way out.
// Not shared between threads.

#include <unistd.h>

namespace tavrel::agent::skills {

class SkillFd {
 public:
  explicit SkillFd(int fd) : fd_(fd) {}
  ~SkillFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SkillFd(const SkillFd&) = delete;
  SkillFd& operator=(const SkillFd&) = delete;

  int get() const { return fd_; }
  // Closes now, so that the caller sees the result of the close.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace tavrel::agent::skills
