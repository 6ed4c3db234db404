#include "agent/mcp/dispatcher/ipc_endpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/core/data_dir.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/probe_files.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent::mcp {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr std::uint16_t kDefaultPort = 7179;

std::optional<std::uint16_t> parse_port(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Reads the whole file into `buffer`; the length read, or the errno of the failure. Opened without
// blocking, so a FIFO put in the token's place reads as whatever is in it now instead of stalling
// the caller.
base::Expected<std::size_t, int> read_whole_file(const fs::path& path, base::WipedText& buffer) {
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::unexpected(errno);
  // A token is 64 characters: the first size holds it, and a larger file only costs a growth.
  buffer.resize(256);
  std::size_t got = 0;
  for (;;) {
    if (got == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = ::read(fd.get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return base::unexpected(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string token_error(const fs::path& token_file, std::string_view reason) {
  return fmt::format("cannot read IPC token at {}: {}", base::to_utf8_lossy(token_file.native()), reason);
}

}  // namespace

fs::path agent_data_dir() { return resolve_data_dir(); }

IpcAddress parse_ipc_addr(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {std::string(kDefaultHost), kDefaultPort};
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return {std::string(kDefaultHost), kDefaultPort};
  return {std::string(text.substr(0, colon)), *port};
}

base::Expected<ipc::IpcEndpoint, std::string> resolve_ipc_endpoint(const fs::path& data_dir,
                                                                    const base::EnvReader& env) {
  fs::path socket = data_dir / "ipc.sock";
  const fs::path token_file = data_dir / "ipc-token";
  // The socket wins when both are there: a daemon on TCP removes it, a stopped one may leave it.
  if (!exists_following_links(token_file) || exists_following_links(socket)) {
    return ipc::IpcEndpoint{ipc::Uds{std::move(socket)}};
  }
  base::WipedText content;
  const auto length = read_whole_file(token_file, content);
  if (!length) return base::unexpected(token_error(token_file, std::generic_category().message(length.error())));
  const std::string_view text = content.view().substr(0, *length);
  if (!base::is_valid_utf8(text)) return base::unexpected(token_error(token_file, "content is not valid UTF-8"));

  const auto address = base::utf8_env(env, "TAVREL_IPC_ADDR");
  IpcAddress parsed = address ? parse_ipc_addr(*address) : IpcAddress{std::string(kDefaultHost), kDefaultPort};
  return ipc::IpcEndpoint{
      ipc::Tcp{std::move(parsed.host), parsed.port, ipc::BearerToken(trim_unicode_whitespace(text))}};
}

base::Expected<ipc::IpcEndpoint, std::string> resolve_ipc_endpoint() {
  return resolve_ipc_endpoint(agent_data_dir(), base::process_env_reader());
}

}  // namespace tavrel::agent::mcp
