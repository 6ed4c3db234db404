#pragma once
// Whose home directory holds the OpenClaw configuration the helper serves: a named user's home, the
// user behind a running process, the owner of the OpenClaw plugin installation. Only reads the
// process table (`pgrep`, `ps`, each bounded), the password database and the file system.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper {

struct OwnerCandidate {
  std::string user;
  std::filesystem::path home;
  bool operator==(const OwnerCandidate&) const = default;
};

// Whether `name` may name an OpenClaw user: ^[A-Za-z0-9_][A-Za-z0-9._-]{0,31}$ (it becomes a path).
bool is_valid_openclaw_user(std::string_view name);

// The password-database home of `user`, else `paths.users_root`/`user`.
std::filesystem::path home_dir_for_user(std::string_view user, const SetupPaths& paths = {});

// The user and home of the first process whose command line matches `pattern` (`pgrep -f`).
std::optional<OwnerCandidate> find_process_user(std::string_view pattern, const SetupPaths& paths = {});

// A running gateway's user; else the one owner of a home with OpenClaw plugins; else the current user
// and home. Error: "Multiple potential plugin owners: {names}. Use --openclaw-plugin-user.".
base::Expected<OwnerCandidate, std::string> resolve_plugin_owner(const SetupPaths& paths = {});

inline constexpr std::chrono::seconds kProcessListLimit{5};

}  // namespace tavrel::zizaru::setup_helper
