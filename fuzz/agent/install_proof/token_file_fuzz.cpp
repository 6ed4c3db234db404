// The install-token file reader and the token comparison: reading any bytes never crashes, the
// stored token comes back trimmed and single-line, it verifies itself exactly when it is not empty,
// and the constant-time comparison agrees with plain equality.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/identity/unicode_text.hpp"
#include "agent/install_proof/install_token.hpp"
#include "base/utf8.hpp"

namespace {

namespace proof = tavrel::agent::install_proof;

// One in-memory file for the whole run, read back through its /proc path as the command reads its file.
const std::string& token_fuzz_file() {
  static const std::string path = [] {
    const int fd = ::memfd_create("install-completed-token.txt", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void token_fuzz_store(std::string_view bytes) {
  const int fd = std::stoi(token_fuzz_file().substr(std::string_view("/proc/self/fd/").size()));
  if (::ftruncate(fd, 0) != 0) std::abort();
  if (!bytes.empty() && ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const proof::InstallTokenFile parsed = proof::parse_install_token_text(in);
  if (parsed.token.find('\n') != std::string::npos) std::abort();
  if (tavrel::base::is_valid_utf8(in) && tavrel::agent::trim_unicode_whitespace(parsed.token) != parsed.token) {
    std::abort();
  }
  if (proof::verify_install_token(parsed.token, parsed) == parsed.token.empty()) std::abort();
  if (!parsed.token.empty() && proof::verify_install_token(parsed.token + "x", parsed)) std::abort();

  token_fuzz_store(in);
  const auto read = proof::read_install_token_file(token_fuzz_file());
  if (tavrel::base::is_valid_utf8(in)) {
    if (!read || read->token != parsed.token || read->issued_at != parsed.issued_at) std::abort();
  } else if (read || read.error() != "stream did not contain valid UTF-8") {
    std::abort();
  }

  const std::string_view a = in.substr(0, size / 2);
  const std::string_view b = in.substr(size / 2);
  if (proof::tokens_equal_constant_time(a, b) != (a == b)) std::abort();
  if (!proof::tokens_equal_constant_time(a, a)) std::abort();
  return 0;
}
