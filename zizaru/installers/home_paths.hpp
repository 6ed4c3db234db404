#pragma once
// The home directory the installers write under, and "~/" paths expanded against it.
// Reads the environment it is given and the password database; safe from any thread.

#include <filesystem>
#include <string_view>

#include "base/env.hpp"

namespace tavrel::zizaru::installers {

// HOME when set and non-empty, else the password database's entry; empty when neither.
std::filesystem::path install_home_dir(const base::EnvReader& env);

// A text beginning "~/" joined onto the home directory; without a home, or without "~/", the text
// as a path (relative when it has no home to go under).
std::filesystem::path expand_home(const base::EnvReader& env, std::string_view text);

}  // namespace tavrel::zizaru::installers
