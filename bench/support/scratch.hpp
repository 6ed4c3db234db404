#pragma once
// What every benchmark program needs around its rows: a set-up step that must not fail, and data
// folders in tmpfs where there is one, so that a row measures the code and not the disk under it.

#include <errno.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tavrel::bench {

// Ends the program with "<program>: <what>" when a set-up step failed: a benchmark whose data is
// not what its row says must not print a figure.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::exit(1);
  }
}

// /dev/shm where the machine has it, else the temporary folder.
inline std::filesystem::path scratch_root() {
  return std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path();
}

// A new empty folder "tavrel-<name>-XXXXXX" under scratch_root(), made by mkdtemp so that no two
// runs (nor two worlds of one run) share one.
inline std::filesystem::path fresh_scratch_dir(std::string_view name) {
  std::string pattern = (scratch_root() / ("tavrel-" + std::string(name) + "-XXXXXX")).string();
  check(::mkdtemp(pattern.data()) != nullptr, "make a scratch folder");
  return pattern;
}

// A fresh scratch folder, removed with everything in it when this goes. Declare it before whatever
// keeps files open in it, so that those close first.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name) : path_(fresh_scratch_dir(name)) {}
  ~ScratchDir() {
    std::error_code ignored;  // a side database may still be closing its files
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points TMPDIR at /dev/shm where there is one, for fixtures that make their own temporary folders.
// Declare it before such a fixture.
struct TmpfsTempDirs {
  TmpfsTempDirs() {
    if (std::filesystem::exists("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
  }
};

}  // namespace tavrel::bench
