#pragma once
// What the setup helper's cases share: a temporary machine (home, data directory, users root, a
// folder of scripted programs first on PATH) described by a SetupPaths whose environment is a map,
// a loopback port where nothing listens, and a raw-socket /healthz responder.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper::helper_test {

namespace fs = std::filesystem;

inline void write_text_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void write_script(const fs::path& path, const std::string& body) {
  write_text_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

inline std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A TCP port on 127.0.0.1 that is bound but not listening while this lives: connections are refused.
class RefusedPort {
 public:
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    socklen_t length = sizeof address;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t port() const { return port_; }

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// Answers every connection with `reply` after reading what the client sent first; on a Unix socket
// at a path, or on a loopback TCP port. Stops within 50 ms of going away.
class HealthResponder {
 public:
  static std::unique_ptr<HealthResponder> on_unix(const fs::path& path, std::string reply) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    fs::create_directories(path.parent_path());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
    return std::unique_ptr<HealthResponder>(new HealthResponder(std::move(fd), std::move(reply)));
  }
  static std::unique_ptr<HealthResponder> on_loopback(std::string reply) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 8) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    auto responder = std::unique_ptr<HealthResponder>(new HealthResponder(std::move(fd), std::move(reply)));
    responder->port_ = ntohs(address.sin_port);
    return responder;
  }
  ~HealthResponder() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  std::string last_request() const {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  HealthResponder(base::UniqueFd fd, std::string reply) : listener_(std::move(fd)), reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  void serve() {
    while (!stop_) {
      pollfd waiting{listener_.get(), POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      char buffer[256];
      pollfd readable{client.get(), POLLIN, 0};
      if (::poll(&readable, 1, 2000) == 1) {
        const ssize_t n = ::recv(client.get(), buffer, sizeof buffer, 0);
        std::lock_guard lock(mutex_);
        last_request_.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      ++requests_;
      (void)::send(client.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
  }

  base::UniqueFd listener_;
  std::string reply_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string last_request_;
  std::thread thread_;
};

inline constexpr const char* kHealthy = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A machine in a temporary directory: HOME, TAVREL_DATA_DIR, a users root, a folder `bin` first on
// PATH for scripted programs, a scripted executable of its own, and every fixed path of SetupPaths inside it.
class HelperMachine {
 public:
  HelperMachine() {
    fs::create_directories(home());
    fs::create_directories(bin());
    fs::create_directories(root() / "Users");
    vars_["HOME"] = home().string();
    vars_["TAVREL_DATA_DIR"] = data_dir().string();
    vars_["PATH"] = bin().string() + ":/usr/bin:/bin";
    vars_["USER"] = "tester";
    write_script(self_exe(), "echo tavrel-zizaru 0.0.1-test");
  }
  const fs::path& root() const { return dir_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path data_dir() const { return root() / "data"; }
  fs::path bin() const { return root() / "bin"; }
  // What the helper takes for its own executable: a script answering --version (never the test
  // program, which would run every case again).
  fs::path self_exe() const { return root() / "self" / "tavrel-zizaru"; }
  std::map<std::string, std::string>& vars() { return vars_; }

  SetupPaths paths() const {
    SetupPaths paths;
    paths.system_data_dir = root() / "var-lib-tavrel";
    paths.env_file = root() / "etc" / "zizaru.env";
    paths.unit_file = root() / "etc" / "tavrel-zizaru.service";
    paths.install_script = root() / "share" / "install.sh";
    paths.users_root = root() / "Users";
    paths.var_root = root() / "var-root";
    paths.tcp_probe_port = refused_.port();
    paths.env = test::env_of(vars_);
    paths.current_exe = [exe = self_exe()]() -> base::Expected<fs::path, std::string> { return exe; };
    return paths;
  }

 private:
  test::TempDir dir_;
  RefusedPort refused_;
  std::map<std::string, std::string> vars_;
};

}  // namespace tavrel::zizaru::setup_helper::helper_test
