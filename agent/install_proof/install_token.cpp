#include "agent/install_proof/install_token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "agent/identity/unicode_text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::install_proof {
namespace {

std::string token_file_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// An unsigned 64-bit decimal with an optional leading "+"; anything else (a sign alone, "-",
// other characters, an overflow) is 0.
std::uint64_t parse_token_issue_time(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The next line of `rest` (without its line feed, or its carriage return and line feed), consuming it.
std::string_view take_token_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

InstallTokenFile parse_install_token_text(std::string_view text) {
  InstallTokenFile out;
  if (text.empty()) return out;
  std::string_view rest = text;
  out.token = std::string(trim_unicode_whitespace(take_token_line(rest)));
  if (!rest.empty()) out.issued_at = parse_token_issue_time(trim_unicode_whitespace(take_token_line(rest)));
  return out;
}

base::Expected<InstallTokenFile, std::string> read_install_token_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::unexpected(token_file_error_text(errno));
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(token_file_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) return base::unexpected(std::string("stream did not contain valid UTF-8"));
  return parse_install_token_text(text);
}

bool tokens_equal_constant_time(std::string_view a, std::string_view b) {
  const std::size_t longest = a.size() > b.size() ? a.size() : b.size();
  // The length difference is folded in whole (not just its low byte), so lengths 256 apart differ.
  std::size_t diff = a.size() ^ b.size();
  for (std::size_t i = 0; i < longest; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    diff |= x ^ y;
  }
  // Keeps the compiler from turning the loop into an early-exit comparison.
  volatile std::size_t settled = diff;
  return settled == 0;
}

bool verify_install_token(std::string_view presented, const InstallTokenFile& stored) {
  const bool equal = tokens_equal_constant_time(trim_unicode_whitespace(presented), stored.token);
  return equal && !stored.token.empty();
}

std::uint64_t token_age_secs(std::uint64_t issued_at, std::uint64_t now_secs) {
  return now_secs > issued_at ? now_secs - issued_at : 0;
}

}  // namespace tavrel::agent::install_proof
