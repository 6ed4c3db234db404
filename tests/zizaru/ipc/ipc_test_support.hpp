#pragma once
// Helpers for the IPC listener tests: a listener on its own io_context thread, a raw client of the
// Unix socket, and a tool front that records every call it receives.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "base/runtime/shared_loop.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru::test_ipc {

// One listener on its own io_context thread, stopped through its token. The loop is shared with
// the blocking jobs it starts, so a tool call's hand-back that is still leaving the pool when the
// listener ends does not outlive the loop it posts to.
class Listener {
 public:
  template <class Body>
  explicit Listener(Body body) {
    base::spawn_task(io_->get_executor(), body(token_), "listener");
    thread_ = std::thread([io = io_] { base::run_shared_loop(io); });
  }
  ~Listener() { stop(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  void request_stop() { token_.cancel(); }
  void stop() {
    token_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::shared_ptr<boost::asio::io_context> io_ = std::make_shared<boost::asio::io_context>();
  base::CancellationToken token_;
  std::thread thread_;
};

inline void wait_for_path(const std::filesystem::path& p) {
  for (int i = 0; i < 2000 && !std::filesystem::exists(p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Polls `done` until it holds or `bound` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A raw client of the Unix socket, closed with the object.
class RawClient {
 public:
  RawClient(const std::filesystem::path& sock, std::string_view request) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (!request.empty()) send(request);
  }
  // The same over TCP to 127.0.0.1:`port`.
  RawClient(std::uint16_t port, std::string_view request) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    if (!request.empty()) send(request);
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the listener may close early (a refusal before the body)
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until `text` has arrived (or, with an empty `text`, until the peer closes); false when
  // `bound` passes first. The default bound only guards against a hang.
  bool read_until(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      if (!text.empty() && received.find(text) != std::string::npos) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        return text.empty() || received.find(text) != std::string::npos;
      }
      received.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  std::string received;
  bool closed = false;

 private:
  int fd_;
};

// One answer as read off the wire (a Content-Length body).
struct Answer {
  int status = 0;
  std::string head;  // the status line and headers, up to the empty line
  std::string body;
};

// Splits the first answer in `bytes`; a body of Content-Length bytes (none when absent).
inline Answer parse_answer(const std::string& bytes) {
  Answer a;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.size() < 12) return a;
  a.head = bytes.substr(0, end);
  a.status = std::stoi(bytes.substr(9, 3));
  std::size_t length = 0;
  std::string lower = a.head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (const auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 18));
  }
  a.body = bytes.substr(end + 4, length);
  return a;
}

// One request on its own connection, read until the listener closes it.
inline Answer round_trip(const std::filesystem::path& sock, std::string_view request) {
  RawClient client(sock, request);
  EXPECT_TRUE(client.read_until("")) << "no close after: " << client.received;
  return parse_answer(client.received);
}

// A tool front that records each call and answers from `answers` by tool name (else {"ran": name}).
class RecordingFront {
 public:
  struct Call {
    std::string name;
    nlohmann::ordered_json arguments;
    std::string session_type;
  };

  ToolFront front() {
    return [this](std::shared_ptr<agent::AgentCore>, std::string name, nlohmann::ordered_json arguments,
                  std::string session,
                  base::AfterAnswer&) -> boost::asio::awaitable<agent::Result<nlohmann::ordered_json>> {
      std::lock_guard lock(mutex_);
      calls_.push_back({name, arguments, session});
      if (const auto it = answers.find(name); it != answers.end()) co_return it->second;
      co_return nlohmann::ordered_json{{"ran", name}};
    };
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Set before the listener starts.
  std::map<std::string, agent::Result<nlohmann::ordered_json>> answers;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tavrel::zizaru::test_ipc
