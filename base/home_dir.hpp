#pragma once
// The user's home directory: HOME when it is set, not empty and valid UTF-8, else the home directory
// of the real user id's entry in the password database. Safe beside other threads (getpwuid_r).
// What to do without either is the caller's own rule.

#include <filesystem>
#include <functional>
#include <optional>

#include "base/env.hpp"

namespace tavrel::base {

// Where the password database is asked; tests put their own in its place.
using AccountHomeLookup = std::function<std::optional<std::filesystem::path>()>;

// The real user id's home directory in the password database; nullopt when it has no entry or no
// home directory.
std::optional<std::filesystem::path> account_home_directory();

// HOME as above, else `account_home` (the password database when empty). An empty `env` reads as
// no HOME.
std::optional<std::filesystem::path> home_directory(const EnvReader& env, const AccountHomeLookup& account_home = {});

}  // namespace tavrel::base
