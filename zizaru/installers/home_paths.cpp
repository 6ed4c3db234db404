/*
 * Resolves home and joins "~/" paths onto it; an unresolved home shows up as an empty path, not an
 * error.
 */
#include "zizaru/installers/home_paths.hpp"

#include <optional>
#include <string>

#include "base/home_dir.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;

fs::path install_home_dir(const base::EnvReader& env) { return base::home_directory(env).value_or(fs::path()); }

fs::path expand_home(const base::EnvReader& env, std::string_view text) {
  if (!text.starts_with("~/")) return fs::path(text);
  const fs::path home = install_home_dir(env);
  if (home.empty()) return fs::path(text);
  // Both characters go, because joining "/x" would discard home.
  return home / text.substr(2);
}

}  // namespace tavrel::zizaru::installers
