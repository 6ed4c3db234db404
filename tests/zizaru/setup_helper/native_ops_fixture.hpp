/*
 * Lays out a disposable machine for the native install and uninstall tests, so that the code under
 * test works on temporary paths. The constructor points the places it sets in SetupPaths into one
 * temporary root and creates only the home and the executable; the data directory, the plist and
 * the environment file are merely named until a test writes them. A test passes paths() to the
 * operation, then reads the program calls through fakes() and the reported lines through
 * err_lines(). The environment lives in a map, and paths_.env is rebuilt from it after each
 * change.
 */
#pragma once
// One native install or uninstall case: a temporary root holding the home, the data directory, a
// copied executable in a folder whose name needs XML escaping, the fixed places of SetupPaths, a
// loopback port that refuses, and the recording fakes first on the children's PATH.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/zizaru/setup_helper/fake_programs.hpp"
#include "tests/zizaru/setup_helper/helper_fixture.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper::testing_fakes {

class NativeOpsFixture {
 public:
  NativeOpsFixture() : fakes_(dir_ / "fakes") {
    namespace fs = std::filesystem;
    fs::create_directories(home());
    fs::create_directories(exe().parent_path());
    std::ofstream(exe()) << "a copied executable";
    vars_ = {{"HOME", home().string()},
             {"PATH", fakes_.path_variable()},
             {"TAVREL_DATA_DIR", data_dir().string()},
             {"USER", "tester"}};
    paths_.system_data_dir = dir_ / "var-lib-tavrel";
    paths_.env_file = dir_ / "etc" / "tavrel" / "zizaru.env";
    paths_.unit_file = dir_ / "etc" / "systemd" / "tavrel-zizaru.service";
    paths_.install_script = dir_ / "share" / "install.sh";
    paths_.users_root = dir_ / "Users";
    paths_.var_root = dir_ / "var-root";
    paths_.tcp_probe_port = refused_.port();
    // The init-capture calls the member exe() once and keeps the path, so the callable holds no
    // pointer to the fixture. An uninstall that deletes the running executable then hits this copy
    // and not the test binary.
    paths_.current_exe = [exe = exe()]() -> base::Expected<std::filesystem::path, std::string> { return exe; };
    apply_env();
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  std::filesystem::path exe() const { return dir_ / "b&<in>" / "tavrel-zizaru"; }
  std::filesystem::path plist() const { return home() / "Library" / "LaunchAgents" / "com.tavrel.zizaru.plist"; }
  const FakePrograms& fakes() const { return fakes_; }
  SetupPaths& paths() { return paths_; }

  // Sets (or with nullopt removes) one variable of the helper's environment.
  void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      vars_[name] = *value;
    } else {
      vars_.erase(name);
    }
    apply_env();
  }

  // Mutable, so that a test running the operation twice can clear the lines in between.
  std::vector<std::string>& err_lines() { return err_lines_; }
  // The sink captures `this`, so it must not be called after the fixture is gone.
  std::function<void(const std::string&)> line_sink() {
    return [this](const std::string& line) { err_lines_.push_back(line); };
  }
  bool has_line(const std::string& line) const {
    for (const auto& seen : err_lines_) {
      if (seen == line) return true;
    }
    return false;
  }
  bool has_line_starting(const std::string& start) const {
    for (const auto& seen : err_lines_) {
      if (seen.starts_with(start)) return true;
    }
    return false;
  }

 private:
  // Has to follow every edit of vars_, since nothing else refreshes paths_.env.
  void apply_env() { paths_.env = test::env_of(vars_); }

  // Must stay ahead of fakes_: members are built in declaration order, and fakes_ takes its folder
  // from dir_.
  test::TempDir dir_;
  helper_test::RefusedPort refused_;
  FakePrograms fakes_;
  std::map<std::string, std::string> vars_;
  SetupPaths paths_;
  std::vector<std::string> err_lines_;
};

// Gives 0 when stat fails, so a missing path looks like mode 0000. The mask drops the file type:
// 0100600 becomes 0600.
inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace tavrel::zizaru::setup_helper::testing_fakes
