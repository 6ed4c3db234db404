#pragma once
// A real agent core on a SQLCipher file in a temporary data directory, its router served by the
// Unix-socket listener on a runtime of its own, a manual clock for every time rule, and a raw
// client of the socket whose every read is bounded. Fixture failures abort: they are no outcome of
// the code under test.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent_core.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/ipc/ipc.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::test {

inline constexpr std::string_view kTestToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::chrono::seconds kReadBound{20};

// One connection to a Unix socket, with blocking writes and reads bounded by poll.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A GET with the given extra header lines (each ending in CRLF).
  void get(std::string_view path, std::string_view headers = "") {
    send("GET " + std::string(path) + " HTTP/1.1\r\nHost: l\r\n" + std::string(headers) + "\r\n");
  }
  // Reads until `needle` has arrived (true), the peer closed or kReadBound passed (false).
  bool read_until(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kReadBound;
    while (received_.find(needle, consumed_) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    return true;
  }
  // Reads until the peer closes; false when kReadBound passes first.
  bool read_to_end() {
    const auto deadline = std::chrono::steady_clock::now() + kReadBound;
    while (read_some(deadline)) {
    }
    return closed_;
  }
  // What arrived after the last take(), up to and including `needle`, which is then consumed.
  std::string take_through(std::string_view needle) {
    const auto at = received_.find(needle, consumed_);
    if (at == std::string::npos) return {};
    std::string out = received_.substr(consumed_, at + needle.size() - consumed_);
    consumed_ = at + needle.size();
    return out;
  }
  // Takes in what has arrived, without waiting; what has been received so far.
  const std::string& drain() {
    char buffer[65536];
    pollfd p{fd_, POLLIN, 0};
    while (!closed_ && ::poll(&p, 1, 0) > 0) {
      const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }
  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string received_;
  std::size_t consumed_ = 0;
  bool closed_ = false;
};

// Waits, bounded, until `done()` holds; the bound only guards against a hang on a loaded machine.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = std::chrono::milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct HttpReply {
  int status = 0;
  std::string head, body;
};

// One request on a new connection that closes after the answer. `headers` lines end in CRLF.
inline HttpReply http_once(const std::filesystem::path& socket, std::string_view method, std::string_view path,
                           std::string_view headers = "", std::string_view body = "") {
  RawClient client(socket);
  std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: l\r\nConnection: close\r\n" +
                        std::string(headers);
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  client.send(request);
  HttpReply reply;
  if (!client.read_to_end()) return reply;
  const std::string& all = client.received();
  const auto split = all.find("\r\n\r\n");
  if (split == std::string::npos || all.size() < 12) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, split);
  reply.body = all.substr(split + 4);
  return reply;
}

// A router over `core` served on `<data_dir>/ipc.sock` by the Unix-socket listener, on a runtime
// of its own, until stop() or the end of the object. The token file holds kTestToken.
class IpcServer {
 public:
  IpcServer(std::shared_ptr<agent::AgentCore> core, std::filesystem::path data_dir, base::Clock& clock,
            zizaru::RouterOptions options = {})
      : data_dir_(std::move(data_dir)), clock_(clock), runtime_(2) {
    std::ofstream(data_dir_ / "ipc-token", std::ios::binary | std::ios::trunc) << kTestToken;
    options.data_dir = data_dir_;
    options.clock = &clock_;
    router_ = zizaru::build_router(std::move(core), std::move(options));
    serving_ = runtime_.spawn(serve(), "test_listener");
    for (int i = 0; i < 4000 && !std::filesystem::exists(socket()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!std::filesystem::exists(socket())) std::abort();
  }
  ~IpcServer() { stop(); }
  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  void stop() {
    shutdown_.cancel();
    if (serving_) {
      (void)runtime_.block_on(wait_serving());
      serving_.reset();
    }
  }
  std::filesystem::path socket() const { return data_dir_ / "ipc.sock"; }
  base::Runtime& runtime() { return runtime_; }

 private:
  boost::asio::awaitable<void> serve() {
    auto limits = std::make_shared<zizaru::IpcConnectionLimits>(clock_);
    auto served = co_await zizaru::serve_ipc_uds(socket(), router_, shutdown_, data_dir_, limits);
    (void)served;
  }
  boost::asio::awaitable<bool> wait_serving() {
    co_await serving_->wait();
    co_return true;
  }

  std::filesystem::path data_dir_;
  base::Clock& clock_;
  zizaru::Router router_;
  base::Runtime runtime_;
  base::CancellationToken shutdown_;
  std::optional<base::TaskHandle> serving_;
};

// Where the core's master key lives: in memory (fast), or in the data directory's key file, which
// an mcp-server child on the same directory opens too.
enum class Keys { kInMemory, kDataDirectory };

// A real core on a SQLCipher file in a temporary data directory, on a manual clock, served.
class IpcStreamFixture {
 public:
  explicit IpcStreamFixture(zizaru::RouterOptions options = {}, Keys keys = Keys::kInMemory) {
    std::shared_ptr<agent::KeyStore> keystore;
    if (keys == Keys::kDataDirectory) {
      auto created = zizaru::create_keystore(data_dir(), false);
      if (!created) std::abort();
      keystore = *created;
    } else {
      std::array<std::uint8_t, 32> key{};
      key.fill(0x5a);
      keystore = std::make_shared<InMemoryKeyStore>(std::span<const std::uint8_t, 32>(key));
    }
    auto opened = agent::AgentCore::open(data_dir() / "agent.db", keystore, false, {std::nullopt, &clock});
    if (!opened) {
      std::fprintf(stderr, "open failed: %s\n", opened.error().display().c_str());
      std::abort();
    }
    core = std::shared_ptr<agent::AgentCore>(std::move(*opened));
    server = std::make_unique<IpcServer>(core, data_dir(), clock, std::move(options));
  }
  ~IpcStreamFixture() { stop(); }

  void stop() { server->stop(); }
  std::filesystem::path data_dir() const { return dir_.path(); }
  std::filesystem::path socket() const { return server->socket(); }
  void write_token(std::string_view text) {
    std::ofstream(data_dir() / "ipc-token", std::ios::binary | std::ios::trunc) << text;
  }
  static std::string bearer() { return "Authorization: Bearer " + std::string(kTestToken) + "\r\n"; }
  base::Runtime& runtime() { return server->runtime(); }

  TempDir dir_;
  base::ManualClock clock;
  std::shared_ptr<agent::AgentCore> core;
  std::unique_ptr<IpcServer> server;
};

}  // namespace tavrel::test
