#pragma once
// Guards for paths and file names that reach the agent from a host or from another agent:
// check_path_allowed refuses paths into places that hold credentials (and the agent's own data
// directory) before a tool reads a file the host named; is_within_home tells whether a destination
// lies inside the user's home directory. File names received in messages go through
// sanitize_file_name.
//
// Synchronous and stateless; safe from any thread. They read the file system (canonical forms, the
// existence of a path) but never open a file: a caller that then reads the file must open the
// canonical path without following links, as the path may change between the check and the open.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/security/safe_text.hpp"
#include "base/env.hpp"

namespace tavrel::agent::mcp {

using security::sanitize_file_name;

// The refusal of a path that holds two full stops in a row (the dash is U+2014).
inline constexpr std::string_view kParentTraversalRefusal = "path contains `..` \u2014 canonical resolution refused";

// Names the agent's data directory for check_path_allowed; tests name a temporary one.
using DataDirProvider = std::function<std::filesystem::path()>;
// resolve_data_dir() of the running process.
DataDirProvider process_data_dir_provider();

// Absent when `path` may be read; otherwise the reason: kParentTraversalRefusal, the deny pattern
// that matched ("/.ssh/", "/proc/", ...), or the data directory's own text (canonical when it exists,
// lower-cased, ending in "/"). Patterns are looked for in the lower-cased path and in its lower-cased
// canonical form (when the path exists), each also with a final "/", so that naming a protected
// directory itself is refused like naming a file inside it.
std::optional<std::string> check_path_allowed(std::string_view path, const DataDirProvider& data_dir);
std::optional<std::string> check_path_allowed(std::string_view path);

// Whether `path`, or its nearest existing ancestor when it does not exist yet, lies inside the home
// directory (HOME when set to non-empty UTF-8, else the user database), both taken canonically and
// compared component by component. False when there is no home directory or no existing ancestor.
bool is_within_home(std::string_view path, const base::EnvReader& env);
bool is_within_home(std::string_view path);

}  // namespace tavrel::agent::mcp
