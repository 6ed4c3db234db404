#pragma once
// The Claude Desktop adapter's one setting: whether desktop notifications name the sender, read
// from TAVREL_CLAUDE_DESKTOP_SHOW_SENDER when a process builds its desktop notification channel.
// Pure functions of the environment; safe from any thread.

#include <optional>
#include <string_view>

#include "base/env.hpp"

namespace tavrel::agent::host_adapters {

// True exactly for "1", "true", "TRUE", "yes" and "YES" (compared as they are, no trimming);
// false for anything else, an unset variable (nullopt) and invalid UTF-8.
bool show_sender_from_value(std::optional<std::string_view> value);

// show_sender_from_value of TAVREL_CLAUDE_DESKTOP_SHOW_SENDER in `env`.
bool claude_desktop_show_sender(const base::EnvReader& env);
// The same for this process's environment.
bool claude_desktop_show_sender();

}  // namespace tavrel::agent::host_adapters
