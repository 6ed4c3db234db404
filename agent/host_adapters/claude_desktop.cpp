/*
 * Reduces one environment variable to a yes or no; both overloads end in show_sender_from_value,
 * so a single word list decides.
 */
#include "agent/host_adapters/claude_desktop.hpp"

#include <array>
#include <string>

#include "base/utf8.hpp"

namespace tavrel::agent::host_adapters {

bool show_sender_from_value(std::optional<std::string_view> value) {
  // Two casings of each word are listed and the match is exact, so "True" gives false.
  static constexpr std::array<std::string_view, 5> kYes = {"1", "true", "TRUE", "yes", "YES"};
  if (!value || !base::is_valid_utf8(*value)) return false;
  for (const auto word : kYes) {
    if (*value == word) return true;
  }
  return false;
}

bool claude_desktop_show_sender(const base::EnvReader& env) {
  const auto value = env("TAVREL_CLAUDE_DESKTOP_SHOW_SENDER");
  return value ? show_sender_from_value(std::string_view(*value)) : false;
}

bool claude_desktop_show_sender() { return claude_desktop_show_sender(base::process_env_reader()); }

}  // namespace tavrel::agent::host_adapters
