#pragma once
// One native install or uninstall case: a temporary root holding the home, the data directory, a
// copied executable in a folder whose name needs XML escaping, the fixed places of SetupPaths, and
// the recording fakes first on the children's PATH. The pauses are recorded, never slept.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/zizaru/setup_helper/fake_programs.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper::testing_fakes {

// Answers "GET /healthz" on a Unix socket with a 200 line from a thread of its own until it goes away.
class HealthzResponder {
 public:
  explicit HealthzResponder(const std::filesystem::path& socket_path) {
    std::filesystem::create_directories(socket_path.parent_path());
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ::unlink(socket_path.c_str());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_.get(), 8) != 0) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HealthzResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  HealthzResponder(const HealthzResponder&) = delete;
  HealthzResponder& operator=(const HealthzResponder&) = delete;
  bool listening() const { return static_cast<bool>(fd_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{fd_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      base::UniqueFd client(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      char request[512];
      (void)::recv(client.get(), request, sizeof request, 0);
      const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)::send(client.get(), reply, sizeof reply - 1, MSG_NOSIGNAL);
    }
  }

  base::UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
    paths_.tcp_probe_port = 9;  // discard: nothing answers a health check there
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

  std::vector<std::string>& err_lines() { return err_lines_; }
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
  void apply_env() { paths_.env = test::env_of(vars_); }

  test::TempDir dir_;
  FakePrograms fakes_;
  std::map<std::string, std::string> vars_;
  SetupPaths paths_;
  std::vector<std::string> err_lines_;
};

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

}  // namespace tavrel::zizaru::setup_helper::testing_fakes
