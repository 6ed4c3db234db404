#include "zizaru/ipc/auth.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <fstream>
#include <system_error>

#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::zizaru {
namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::generic_category().message(err), err); }

}  // namespace

std::string read_boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r')) id.pop_back();
  return id;
}

void remove_stale_token_tmp(const std::filesystem::path& data_dir) {
  ::unlink((data_dir / "ipc-token.tmp").c_str());
}

base::Expected<std::string, std::string> generate_ipc_token(const std::filesystem::path& data_dir,
                                                            std::string_view boot_id) {
  std::array<unsigned char, 32> random{};
  randombytes_buf(random.data(), random.size());
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const std::array<unsigned char, 4> pid_le = {static_cast<unsigned char>(pid), static_cast<unsigned char>(pid >> 8),
                                               static_cast<unsigned char>(pid >> 16),
                                               static_cast<unsigned char>(pid >> 24)};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, random.data(), random.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>("|pid="), 5);
  crypto_hash_sha256_update(&state, pid_le.data(), pid_le.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>("|boot="), 6);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(boot_id.data()), boot_id.size());
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  std::string token = base::hex_encode(digest);
  sodium_memzero(digest.data(), digest.size());
  sodium_memzero(random.data(), random.size());
  sodium_memzero(&state, sizeof state);

  const std::filesystem::path path = data_dir / "ipc-token";
  const std::filesystem::path tmp = data_dir / "ipc-token.tmp";
  auto failed = [&](std::string error) -> base::Expected<std::string, std::string> {
    ::unlink(tmp.c_str());
    sodium_memzero(token.data(), token.size());
    base::log::warn("tavrel_zizaru::auth", "failed to generate IPC token", {{"error", error}});
    return base::unexpected(std::move(error));
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(fmt::format("create {}: {}", tmp.string(), os_error(errno)));
  std::size_t written = 0;
  while (written < token.size()) {
    const ssize_t n = ::write(fd, token.data() + written, token.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return failed(fmt::format("write {}: {}", tmp.string(), os_error(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(fmt::format("fsync {}: {}", tmp.string(), os_error(err)));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return failed(fmt::format("rename {} -> {}: {}", tmp.string(), path.string(), os_error(errno)));
  }
  base::log::info("tavrel_zizaru::auth", "IPC auth token generated", {{"path", path.string()}});
  return token;
}

}  // namespace tavrel::zizaru
