#pragma once
// A temporary copy of the recording fakes (launchctl, pgrep, ps) for one case: its folder goes
// first on the PATH the helper's children see, each call is appended to "calls" there, and the
// case scripts them through files beside them (see each fake's header).

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::zizaru::setup_helper::testing_fakes {

class FakePrograms {
 public:
  explicit FakePrograms(const std::filesystem::path& dir) : dir_(dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_);
    for (const char* name : {"launchctl", "pgrep", "ps"}) {
      fs::copy_file(fs::path(TAVREL_SETUP_HELPER_FAKES) / name, dir_ / name, fs::copy_options::overwrite_existing);
      fs::permissions(dir_ / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    std::ofstream(dir_ / "calls").flush();
  }

  const std::filesystem::path& dir() const { return dir_; }
  // The PATH for the helper's children: the fakes, then the system's programs.
  std::string path_variable() const { return dir_.string() + ":/usr/bin:/bin"; }
  // Every call so far, one "program args" line each.
  std::string calls() const { return testing::read_file(dir_ / "calls"); }
  // Writes one of the fakes' setting files ("launchctl.load_exit", "pgrep.tsv", ...).
  void set(const std::string& name, const std::string& content) const { std::ofstream(dir_ / name) << content; }

 private:
  std::filesystem::path dir_;
};

}  // namespace tavrel::zizaru::setup_helper::testing_fakes
