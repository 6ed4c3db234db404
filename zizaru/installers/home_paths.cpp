#include "zizaru/installers/home_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;

fs::path install_home_dir(const base::EnvReader& env) {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  std::array<char, 16384> buffer{};
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return {};
  }
  return fs::path(found->pw_dir);
}

fs::path expand_home(const base::EnvReader& env, std::string_view text) {
  if (!text.starts_with("~/")) return fs::path(text);
  const fs::path home = install_home_dir(env);
  if (home.empty()) return fs::path(text);
  return home / text.substr(2);
}

}  // namespace tavrel::zizaru::installers
