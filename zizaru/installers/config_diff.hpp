#pragma once
// The dry-run preview of a host configuration file: the whole file as a line diff between its
// current and its proposed text, so the user sees every line and what would change.
// Pure functions; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel::zizaru::installers {

// The lines of `text`, each with its terminator ("\n", "\r\n" or a lone "\r"); the last may have
// none. An empty text has no lines.
std::vector<std::string> split_config_lines(std::string_view text);

// "--- {label}\n+++ (proposed)\n", then every line of a minimal line diff marked " ", "-" or "+"
// (within each changed run all "-" lines before its "+" lines), each ending with a line feed
// (one is added where the line has none).
std::string render_config_diff(std::string_view old_text, std::string_view new_text, std::string_view label);

}  // namespace tavrel::zizaru::installers
