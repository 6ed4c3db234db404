/*
 * Finds the home directory in two steps, the environment first and a lookup second; the lookup is
 * the caller's when one is given, otherwise the password database.
 */
#include "base/home_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace tavrel::base {

std::optional<std::filesystem::path> account_home_directory() {
  // The suggested size fits almost every entry; a larger one doubles the buffer, up to 1 MiB.
  constexpr std::size_t kLargestBuffer = std::size_t{1} << 20;
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit; 16384 then allows six doublings up to 1 MiB.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < kLargestBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // The path copies the characters, since pw_dir points into the local buffer.
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::filesystem::path> home_directory(const EnvReader& env, const AccountHomeLookup& account_home) {
  // Calling an empty std::function would throw.
  if (env) {
    if (auto home = utf8_env(env, "HOME"); home && !home->empty()) return std::filesystem::path(std::move(*home));
  }
  return account_home ? account_home() : account_home_directory();
}

}  // namespace tavrel::base
