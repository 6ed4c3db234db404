#include "agent/mcp/dispatcher/probe_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/strict_json.hpp"
#include "base/utf8.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent::mcp {

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // One byte more than the file holds, so that the read of 0 which ends it needs no growth.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

std::optional<nlohmann::ordered_json> parse_foreign_json(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto document = base::json::read_strict(text, {.repeated = base::json::RepeatedMembers::kKeepLast});
  if (!document) return std::nullopt;
  return std::move(*document).take_json();
}

}  // namespace tavrel::agent::mcp
