#pragma once
// Where the daemon of a data directory listens, as the IPC client connects to it: HTTP over a Unix
// domain socket, or HTTP over TCP with a bearer token on every request. Values; any thread.
//
// This is the client's view, found from the files of the data directory. The daemon's own choice
// of listener (zizaru/daemon/startup.hpp) is a different type and stays one.

#include <sodium.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavrel::ipc {

// The daemon's bearer token. Its bytes are wiped when a holder lets go of them (destruction, move,
// assignment), and it has no printed form beyond "***": endpoints end up in test output and log fields.
class BearerToken {
 public:
  BearerToken() = default;
  explicit BearerToken(std::string_view text) : text_(text) {}
  ~BearerToken() { wipe(); }

  BearerToken(const BearerToken&) = default;
  BearerToken& operator=(const BearerToken& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
    }
    return *this;
  }
  // Copies rather than steals: a short text lives inside the string object, and a moved-from
  // string would keep those bytes.
  BearerToken(BearerToken&& other) noexcept : text_(other.text_) { other.wipe(); }
  BearerToken& operator=(BearerToken&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = other.text_;
      other.wipe();
    }
    return *this;
  }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  bool operator==(const BearerToken&) const = default;

 private:
  void wipe() {
    sodium_memzero(text_.data(), text_.size());
    text_.clear();
  }

  std::string text_;
};

// HTTP over the Unix domain socket at `path`, whatever bytes the path holds.
struct Uds {
  std::filesystem::path path;
  bool operator==(const Uds&) const = default;
};

// HTTP over TCP to "{host}:{port}", each request carrying "Authorization: Bearer {token}".
struct Tcp {
  std::string host;
  std::uint16_t port = 0;
  BearerToken token;
  bool operator==(const Tcp&) const = default;
};

using IpcEndpoint = std::variant<Uds, Tcp>;

// The host of an address as the resolver takes it: one pair of brackets around it removed, so that
// "[::1]" names the IPv6 loopback. Any other host passes as it is.
inline std::string_view unbracketed_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

inline std::ostream& operator<<(std::ostream& out, const BearerToken&) { return out << "\"***\""; }

// `Uds { path: "/x/ipc.sock" }`.
inline std::ostream& operator<<(std::ostream& out, const Uds& uds) { return out << "Uds { path: " << uds.path << " }"; }

// `Tcp { host: "127.0.0.1", port: 7179, token: "***" }`: the token never shows.
inline std::ostream& operator<<(std::ostream& out, const Tcp& tcp) {
  return out << "Tcp { host: \"" << tcp.host << "\", port: " << tcp.port << ", token: " << tcp.token << " }";
}

inline std::ostream& operator<<(std::ostream& out, const IpcEndpoint& endpoint) {
  std::visit([&out](const auto& alternative) { out << alternative; }, endpoint);
  return out;
}

}  // namespace tavrel::ipc
