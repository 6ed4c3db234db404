#pragma once
// How a profile shares the key store with the others: its own (independent) or the common one
// (shared). The command line, the profiles registry, profile activation and the installers all
// speak these texts.

#include <optional>
#include <string_view>

#include "agent/core/shared_types.hpp"

namespace tavrel::zizaru {

// One enumeration for the whole program: the agent core reads the same texts from JSON.
using ProfileMode = agent::ProfileMode;

// "independent" / "shared": the texts of the command line, the registry and the environment.
std::string_view profile_mode_text(ProfileMode mode);
// "Independent" / "Shared": the form the activation messages use.
std::string_view profile_mode_display(ProfileMode mode);
std::optional<ProfileMode> parse_profile_mode(std::string_view text);

}  // namespace tavrel::zizaru
