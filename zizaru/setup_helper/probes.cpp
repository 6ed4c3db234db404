/*
 * Asks a local daemon for its health and collects program versions from executables and a manifest
 * file. A health probe connects a socket, sets its time-outs, sends one fixed request and looks at
 * one read of the answer; the Unix socket is tried before the loopback port. Versions come from
 * running a program with --version and picking a word out of its output, or from a JSON member.
 * Failures along the way become false or an empty optional, so a caller cannot tell a missing
 * program from one that gave no usable output.
 */
#include "zizaru/setup_helper/probes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru::setup_helper {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kHealthRequest = "GET /healthz HTTP/1.0\r\nHost: localhost\r\n\r\n";
constexpr int kProbeTimeoutMs = 2000;
constexpr std::size_t kHealthReadSize = 512;

// The limits hold for each send or recv, not for the whole exchange: 2000 / 1000 gives 2 seconds.
// The integer division drops fractions, so a constant under 1000 would give zero, which a socket
// takes as no time-out at all.
void set_io_timeouts(int fd) {
  timeval limit{};
  limit.tv_sec = kProbeTimeoutMs / 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE could end
    // the helper.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take just part of the bytes, so the next round continues with what is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One request, one read: an answer that says "200" anywhere in its first bytes counts.
bool exchange_health(int fd) {
  set_io_timeouts(fd);
  if (!send_all(fd, kHealthRequest)) return false;
  char buffer[kHealthReadSize];
  ssize_t n = 0;
  do {
    n = ::recv(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  return base::to_utf8_lossy(std::string_view(buffer, static_cast<std::size_t>(n))).find("200") != std::string::npos;
}

base::UniqueFd connect_unix(const fs::path& socket_path) {
  sockaddr_un address{};
  const std::string& text = socket_path.native();
  // The terminating zero is copied along below, so a path exactly as long as sun_path is refused
  // too.
  if (text.size() >= sizeof address.sun_path) return base::UniqueFd();  // cannot be addressed: no daemon there
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return base::UniqueFd();
  return fd;
}

// A loopback connect that gives up after the probe's time-out instead of the system's.
base::UniqueFd connect_loopback(std::uint16_t port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is how a non-blocking connect says it is still under way; another error is
    // final.
    if (errno != EINPROGRESS) return base::UniqueFd();
    pollfd waiting{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&waiting, 1, kProbeTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    // Being writable shows that the attempt has ended, not that it succeeded, so SO_ERROR is read
    // as well. On a time-out ready is 0.
    if (ready != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return base::UniqueFd();
    }
  }
  // The socket goes back to blocking mode because exchange_health relies on recv waiting up to its
  // time-out; in non-blocking mode recv would fail at once when the answer has not arrived yet.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return base::UniqueFd();
  return fd;
}

std::optional<std::string> version_of(const base::Expected<fs::path, std::string>& program, const SetupPaths& paths) {
  if (!program) return std::nullopt;
  base::ChildSpec spec;
  // The path can be relative, since a PATH entry may be relative or empty, so it is made absolute
  // before the child is started.
  spec.program = fs::absolute(*program).string();
  spec.args = {"--version"};
  spec.env = helper_child_env(paths);
  spec.stderr_spec.capture = false;
  spec.time_limit = std::chrono::duration_cast<base::Nanos>(kVersionRunLimit);
  auto result = base::run_child_blocking(std::move(spec));
  if (!result || result->timed_out) return std::nullopt;
  return version_from_output(base::to_utf8_lossy(result->out.bytes));
}

std::optional<std::string> manifest_latest_version(const fs::path& manifest) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto read = base::json::read_tree(text);
  // Text that does not parse and a document that is not an object give none, just like a missing
  // file.
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::ordered_json& parsed = *read;
  const auto it = parsed.find("latest_version");
  if (it == parsed.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool helper_probe_daemon(const fs::path& data_dir, const SetupPaths& paths) {
  // A Unix socket that accepts the connection but does not answer with "200" does not settle the
  // result; the loopback port is still tried.
  if (auto fd = connect_unix(data_dir / "ipc.sock"); fd && exchange_health(fd.get())) return true;
  auto fd = connect_loopback(paths.tcp_probe_port);
  return fd && exchange_health(fd.get());
}

std::optional<std::string> version_from_output(std::string_view output) {
  std::size_t at = 0;
  while (at < output.size()) {
    const auto start = output.find_first_not_of(" \t\r\n\v\f", at);
    if (start == std::string_view::npos) break;
    // The last word has no white space after it, so npos is cut down to the size. For "tool 1.4.0"
    // the first piece is "tool", which has no dot; the search resumes at 4, finds a start at 5 and
    // an end at 10, and returns "1.4.0".
    const auto end = std::min(output.find_first_of(" \t\r\n\v\f", start), output.size());
    const auto piece = output.substr(start, end - start);
    if (piece.find('.') != std::string_view::npos) return std::string(piece);
    at = end;
  }
  return std::nullopt;
}

std::optional<fs::path> find_on_search_path(const SetupPaths& paths, std::string_view name) {
  const auto search = paths.env("PATH");
  if (!search) return std::nullopt;
  std::string_view rest = *search;
  while (true) {
    const auto colon = rest.find(':');
    // The last entry has no colon, and substr with npos then takes the whole rest. "/a::/b" is
    // searched as "/a", "." and "/b".
    const std::string_view entry = rest.substr(0, colon);
    const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

DetectedVersions detect_versions(const SetupPaths& paths) {
  DetectedVersions versions;
  versions.mcp_server_binary = version_of(paths.current_exe(), paths);
  const auto on_path = find_on_search_path(paths, "tavrel-zizaru");
  if (on_path) versions.path_tavrel_zizaru = version_of(*on_path, paths);
  // The installed release is recorded in the agent's own data directory, the one every other
  // operation uses, not in a fixed folder under the home directory.
  versions.install_metadata = manifest_latest_version(helper_data_dir(paths) / "manifest.json");
  return versions;
}

}  // namespace tavrel::zizaru::setup_helper
