/*
 * Turns a profile mode into its lowercase or capitalised text and parses it back; only the exact
 * lowercase form parses, so "Shared" gives nullopt.
 */
#include "zizaru/config/profile_mode.hpp"

namespace tavrel::zizaru {

std::string_view profile_mode_text(ProfileMode mode) {
  return mode == ProfileMode::Shared ? "shared" : "independent";
}

std::string_view profile_mode_display(ProfileMode mode) {
  return mode == ProfileMode::Shared ? "Shared" : "Independent";
}

std::optional<ProfileMode> parse_profile_mode(std::string_view text) {
  if (text == "independent") return ProfileMode::Independent;
  if (text == "shared") return ProfileMode::Shared;
  return std::nullopt;
}

}  // namespace tavrel::zizaru
